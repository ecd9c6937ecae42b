// Verbs that take the C API a builtin itself runs when the callee or the type is known:
//
//   call_isinstance(f, o, cls)   isinstance(o, cls)   f: what the name `isinstance` resolved to
//   call_hasattr(f, o, "x"_n)    hasattr(o, "x")
//   call_str(f, o)               str(o)
//   split(o, "."_n)              o.split(".")
//   enum_value(member)           member.value         an Enum member's value
//   for (py::handle x : iterate(o))   for x in o
//
// A body still looks the builtin's name up when the statement runs (`a.global(...)`) and
// passes what it found: when that is the interpreter's own builtin, the verb calls the C
// function behind it directly; anything else bound to the name (a replacement in the module
// or in builtins) is called like any other object. Likewise a method of a builtin type takes
// the concrete API only for an exact instance, so that subclasses behave as in Python.
#pragma once

#include <Python.h>

#include <cstring>

#include "runtime/calls.h"

namespace qm {

namespace detail {

// Whether `f` is the builtin function S of the builtins module: a C function by that name
// whose module is "builtins". The one found is held, so that its address cannot be taken by
// another object, which makes the usual check a pointer comparison (a built-in function's C
// function and module cannot change).
template <fixed_string S>
bool is_builtin_function(PyObject *f) {
    static PerInterpreter<Held> known;
    Held &seen = known.get();
    if (f == seen.get()) [[likely]]
        return true;
    if (!PyCFunction_CheckExact(f)) return false;
    auto *c = reinterpret_cast<PyCFunctionObject *>(f);
    if (std::strcmp(c->m_ml->ml_name, S.text) != 0) return false;
    PyObject *module = c->m_module;
    if (!module || !PyUnicode_Check(module) || PyUnicode_CompareWithASCIIString(module, "builtins") != 0) return false;
    Py_XDECREF(seen.exchange(f));
    return true;
}

}  // namespace detail

// isinstance(o, cls) as a condition, with f what the name `isinstance` resolved to.
inline bool call_isinstance(py::handle f, py::handle o, py::handle cls) {
    if (detail::is_builtin_function<"isinstance">(f.ptr())) [[likely]] {
        int r = PyObject_IsInstance(o.ptr(), cls.ptr());
        if (r < 0) throw_python_error();
        return r == 1;
    }
    return truthy(call(f, o, cls));
}

// hasattr(o, name) with a name computed at run time, as a condition, with f what the name
// `hasattr` resolved to: only an AttributeError means "no"; any other error propagates. A
// name that is not a str goes to f, so that the builtin raises its own TypeError.
inline bool call_hasattr(py::handle f, py::handle o, py::handle name) {
    if (PyUnicode_Check(name.ptr()) && detail::is_builtin_function<"hasattr">(f.ptr())) [[likely]] {
        PyObject *value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
        int r = PyObject_GetOptionalAttr(o.ptr(), name.ptr(), &value);
#else
        int r = _PyObject_LookupAttr(o.ptr(), name.ptr(), &value);
#endif
        if (r < 0) throw_python_error();
        Py_XDECREF(value);
        return r == 1;
    }
    return truthy(call(f, o, name));
}
// hasattr(o, "x") with a constant name.
inline bool call_hasattr(py::handle f, py::handle o, const Name &name) {
    return call_hasattr(f, o, py::handle(name.ptr()));
}

// str(o), with f what the name `str` resolved to.
inline py::object call_str(py::handle f, py::handle o) {
    if (f.ptr() == reinterpret_cast<PyObject *>(&PyUnicode_Type)) [[likely]]
        return detail::steal_or_throw(PyObject_Str(o.ptr()));
    return call(f, o);
}

namespace detail {
// o.value, taking the enum module's own Enum.value without its Python frames when that is
// what o's class finds (enum_value.cpp); a new reference, or NULL with an error.
PyObject *enum_member_value(PyObject *o);
}  // namespace detail

// o.value for an Enum member `o`: reads the member's `_value_` directly while the value
// property is the enum module's own, unchanged; anything else is the attribute lookup.
inline py::object enum_value(py::handle o) { return detail::steal_or_throw(detail::enum_member_value(o.ptr())); }

namespace detail {
// str.split(sep) of an exact str (split_memo.cpp): a new list, or NULL with an error.
PyObject *split_exact_str(PyObject *text, PyObject *sep);
}  // namespace detail

// o.split(sep)
inline py::object split(py::handle o, const Name &sep) {
    if (PyUnicode_CheckExact(o.ptr())) [[likely]]
        return detail::steal_or_throw(detail::split_exact_str(o.ptr(), sep.ptr()));
    return call_method(o, "split"_n, sep);
}
inline py::object split(const Name &o, const Name &sep) { return split(py::handle(o.ptr()), sep); }

// `for x in o`: the iterator protocol; an exact list is walked by index as its own iterator
// walks it (the length is read again at every step, so changes during the loop are seen).
// The loop holds the object and the current item.
class iterate {
  public:
    explicit iterate(py::handle o) {
        if (PyList_CheckExact(o.ptr())) {
            list_ = py::reinterpret_borrow<py::object>(o);
        } else {
            iterator_ = detail::steal_or_throw(PyObject_GetIter(o.ptr()));
        }
    }
    struct sentinel {};
    class cursor {
      public:
        explicit cursor(iterate *loop) : loop_(loop) { next(); }
        py::handle operator*() const { return current_; }
        cursor &operator++() {
            next();
            return *this;
        }
        bool operator!=(sentinel) const { return static_cast<bool>(current_); }

      private:
        void next() {
            if (loop_->list_) {
                PyObject *list = loop_->list_.ptr();
                current_ = index_ < PyList_GET_SIZE(list)
                               ? py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list, index_++))
                               : py::object();
                return;
            }
            PyObject *item = PyIter_Next(loop_->iterator_.ptr());
            if (!item && PyErr_Occurred()) throw_python_error();
            current_ = py::reinterpret_steal<py::object>(item);
        }
        iterate *loop_;
        Py_ssize_t index_ = 0;
        py::object current_;
    };
    cursor begin() { return cursor(this); }
    sentinel end() { return {}; }

  private:
    py::object list_;
    py::object iterator_;
};

}  // namespace qm
