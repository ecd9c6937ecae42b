// The verbs a function body uses for attributes, items, calls and exceptions, each one a
// direct C API call with interned names:
//
//   attr(o, "name"_n)                       o.name
//   call(f, x, kw<"msg">(y))                f(x, msg=y)       one vectorcall; the keyword
//                                                             names are one tuple per call site
//   call_method(o, "split"_n, ".")          o.split(".")      no bound method is made
//   raise(exc)                              `raise exc`: sets the error; `return raise(...)`
//
// A failed call throws qm::PythonError with the Python error left pending; the boundary
// around every native function hands it back to the interpreter.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "runtime/boundary.h"
#include "runtime/names.h"

namespace qm {

namespace py = pybind11;

// Throws the pending Python error (PythonError); raises SystemError when none is pending.
[[noreturn]] void throw_python_error();

// A keyword argument at a call site: kw<"msg">(value).
template <fixed_string S>
struct Kw {
    PyObject *value;
};
template <fixed_string S>
Kw<S> kw(py::handle value) {
    return {value.ptr()};
}
template <fixed_string S>
Kw<S> kw(const Name &value) {
    return {value.ptr()};
}
template <fixed_string S>
Kw<S> kw(bool value) {
    return {value ? Py_True : Py_False};
}

// A small constant integer, made once: 500_i.
class Int {
  public:
    constexpr explicit Int(long value) : value_(value) {}
    Int(const Int &) = delete;
    constexpr long value() const { return value_; }
    PyObject *ptr() const {
        detail::Held &held = object_.get();
        if (held.get()) [[likely]]
            return held.get();
        PyObject *v = PyLong_FromLong(value_);
        if (!v) detail::throw_pending();
        Py_XDECREF(held.exchange(v));
        Py_DECREF(v);
        return v;
    }
    operator py::handle() const { return ptr(); }

  private:
    long value_;
    mutable detail::PerInterpreter<detail::Held> object_{};
};

namespace detail {

template <char... Digits>
constexpr long parse_int() {
    long v = 0;
    ((v = v * 10 + (Digits - '0')), ...);
    return v;
}
template <long V>
inline Int int_literal{V};

template <class T>
struct keyword_name {
    static constexpr bool is_keyword = false;
};
template <fixed_string S>
struct keyword_name<Kw<S>> {
    static constexpr bool is_keyword = true;
    static const Name &name() { return literal<S>; }
};

inline PyObject *arg_ptr(py::handle h) { return h.ptr(); }
inline PyObject *arg_ptr(const Name &n) { return n.ptr(); }
inline PyObject *arg_ptr(const Int &n) { return n.ptr(); }
inline PyObject *arg_ptr(bool b) { return b ? Py_True : Py_False; }
template <fixed_string S>
PyObject *arg_ptr(const Kw<S> &k) {
    return k.value;
}

// The keyword names of one call shape, as the tuple vectorcall takes: made once.
template <class... A>
PyObject *keyword_names() {
    static PerInterpreter<Held> names;
    Held &held = names.get();
    if (held.get()) [[likely]]
        return held.get();
    constexpr std::size_t n = (0 + ... + (keyword_name<A>::is_keyword ? 1 : 0));
    PyObject *tuple = PyTuple_New(n);
    if (!tuple) throw_pending();
    std::size_t i = 0;
    [[maybe_unused]] auto add = [&]<class T>(std::type_identity<T>) {
        if constexpr (keyword_name<T>::is_keyword) {
            PyObject *s = keyword_name<T>::name().ptr();
            Py_INCREF(s);
            PyTuple_SET_ITEM(tuple, i++, s);
        }
    };
    (add(std::type_identity<A>{}), ...);
    Py_XDECREF(held.exchange(tuple));  // kept, like the names themselves
    Py_DECREF(tuple);
    return tuple;
}

template <class... A>
constexpr bool keywords_last() {
    bool seen = false, ok = true;
    ((keyword_name<A>::is_keyword ? (seen = true) : (ok = ok && !seen)), ...);
    return ok;
}

inline py::object steal_or_throw(PyObject *result) {
    if (!result) throw_pending();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace detail

template <char... Digits>
const Int &operator""_i() {
    return detail::int_literal<detail::parse_int<Digits...>()>;
}

// f(args...): positional arguments first, then kw<"name">(value) ones.
template <class... A>
py::object call(py::handle f, const A &...args) {
    static_assert(detail::keywords_last<A...>(), "keyword arguments come after the positional ones");
    constexpr std::size_t n = sizeof...(A);
    constexpr std::size_t nkw = (0 + ... + (detail::keyword_name<A>::is_keyword ? 1 : 0));
    PyObject *stack[n + 1] = {nullptr, detail::arg_ptr(args)...};
    PyObject *names = nkw ? detail::keyword_names<A...>() : nullptr;
    return detail::steal_or_throw(
        PyObject_Vectorcall(f.ptr(), stack + 1, (n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, names));
}

// f(*args, **kwargs) with the keywords from a dict: f(args..., **kwargs).
template <class... A>
py::object call_with_kwargs(py::handle f, py::handle kwargs, const A &...args) {
    constexpr std::size_t n = sizeof...(A);
    PyObject *stack[n + 1] = {nullptr, detail::arg_ptr(args)...};
    return detail::steal_or_throw(PyObject_VectorcallDict(f.ptr(), stack + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                          PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr));
}

// o.name(args...), without a bound method object. `o` may be a constant: "{}"_n.
template <class Self, class... A>
py::object call_method(const Self &self, const Name &name, const A &...args) {
    static_assert(detail::keywords_last<A...>(), "keyword arguments come after the positional ones");
    constexpr std::size_t n = sizeof...(A);
    constexpr std::size_t nkw = (0 + ... + (detail::keyword_name<A>::is_keyword ? 1 : 0));
    PyObject *stack[n + 2] = {nullptr, detail::arg_ptr(self), detail::arg_ptr(args)...};
    PyObject *names = nkw ? detail::keyword_names<A...>() : nullptr;
    return detail::steal_or_throw(
        PyObject_VectorcallMethod(name.ptr(), stack + 1, (1 + n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, names));
}

namespace detail {
// Where a property keeps its getter (the `fget` member), or -1 when it cannot be found.
extern Py_ssize_t property_getter_offset;
// The interpreter's attribute slot for a class with __getattr__ and the default
// __getattribute__, or NULL until one has been seen.
extern getattrofunc getattr_hook_slot;
// o.name through PyObject_GetAttr; records the route it takes through type(o) in
// name.attr_hit() when it is one that attr() can take again directly.
PyObject *attr_lookup(PyObject *o, const Name &name);
// o.name for a property's getter: fget(o), with PyObject_GetAttr's treatment of an
// AttributeError it raises.
PyObject *call_property_getter(PyObject *property, PyObject *getter, PyObject *o, const Name &name);
// o.name for a class with __getattr__ and the default __getattribute__: the instance lookup,
// then getattr(o, name) when it finds nothing, as the interpreter's slot for such a class does.
// `absent`: the class has no attribute of that name, so the instance lookup is o.__dict__[name].
PyObject *attr_then_getattr(PyObject *o, PyObject *getattr, const Name &name, bool absent);
// o.name for a generic class that has no attribute of that name: o.__dict__[name], or the
// generic lookup's AttributeError.
PyObject *instance_attr(PyObject *o, const Name &name);

// qm::attr() below, without the throw: a new reference, or NULL with an error.
inline PyObject *attr_ref(PyObject *self, const Name &name) {
    PyTypeObject *tp = Py_TYPE(self);
    const Name::AttrHit &hit = name.attr_hit();
    if (hit.type.holds(tp)) [[likely]] {
        switch (hit.route) {
            case Name::Route::property:
                if (tp->tp_getattro == PyObject_GenericGetAttr) {
                    PyObject *property = hit.descriptor.get();
                    PyObject *getter =
                        *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(property) + property_getter_offset);
                    if (getter) return call_property_getter(property, getter, self, name);
                }
                break;
            case Name::Route::getattr:
                if (tp->tp_getattro == getattr_hook_slot)
                    return attr_then_getattr(self, hit.descriptor.get(), name, hit.absent);
                break;
            case Name::Route::generic:
                if (tp->tp_getattro == PyObject_GenericGetAttr) {
                    if (hit.absent) return instance_attr(self, name);
                    return PyObject_GetAttr(self, name.ptr());
                }
                break;
            case Name::Route::none:
                break;
        }
    }
    return attr_lookup(self, name);
}
}  // namespace detail

// o.name. While type(o) is unchanged since the name's previous read, that read's route is
// taken again directly:
// - a property found on the type is read by calling its getter: what the generic attribute
//   lookup does for a data descriptor (it wins over the instance's __dict__), without the
//   type lookup and the descriptor call;
// - on a class with __getattr__, the generic lookup runs first and __getattr__ after it, as
//   the interpreter's slot does, without the slot looking both hooks up on every read (and,
//   for a name the class does not have, reading the instance's __dict__ directly);
// - anything else the generic lookup finds is read through it, without first looking the
//   type up for a property; a name the class does not have at all is read from the
//   instance's __dict__ directly.
inline py::object attr(py::handle o, const Name &name) { return detail::steal_or_throw(detail::attr_ref(o.ptr(), name)); }
// o.name = value. PyObject_SetAttr interns the name and calls the type's tp_setattro; a
// Name is interned already, so the slot is called directly.
inline void set_attr(py::handle o, const Name &name, py::handle value) {
    setattrofunc set = Py_TYPE(o.ptr())->tp_setattro;
    if ((set ? set(o.ptr(), name.ptr(), value.ptr()) : PyObject_SetAttr(o.ptr(), name.ptr(), value.ptr())) < 0)
        throw_python_error();
}
// o[key]; an exact dict is looked up directly (a subclass may define __missing__ or
// __getitem__), with the KeyError its subscript raises.
inline py::object item(py::handle o, py::handle key) {
    if (PyDict_CheckExact(o.ptr())) {
        PyObject *v = PyDict_GetItemWithError(o.ptr(), key.ptr());
        if (v) [[likely]]
            return py::reinterpret_borrow<py::object>(v);
        if (!PyErr_Occurred()) {
            PyObject *args = PyTuple_Pack(1, key.ptr());
            if (args) {
                PyErr_SetObject(PyExc_KeyError, args);
                Py_DECREF(args);
            }
        }
        throw_python_error();
    }
    return detail::steal_or_throw(PyObject_GetItem(o.ptr(), key.ptr()));
}
inline py::object item(py::handle o, const Name &key) { return item(o, py::handle(key.ptr())); }
// o[i] with a constant index: an exact list or tuple hands over the item itself when the
// index is in range (anything else, an IndexError included, goes through o[i]).
inline py::object item(py::handle o, const Int &key) {
    PyObject *p = o.ptr();
    const long i = key.value();
    if (PyList_CheckExact(p) && i >= 0 && i < PyList_GET_SIZE(p))
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(p, i));
    if (PyTuple_CheckExact(p) && i >= 0 && i < PyTuple_GET_SIZE(p))
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(p, i));
    return item(o, py::handle(key.ptr()));
}
// o[key] = value
inline void set_item(py::handle o, py::handle key, py::handle value) {
    // An exact dict stores directly: what its __setitem__ does.
    const int status = PyDict_CheckExact(o.ptr()) ? PyDict_SetItem(o.ptr(), key.ptr(), value.ptr())
                                                  : PyObject_SetItem(o.ptr(), key.ptr(), value.ptr());
    if (status < 0) throw_python_error();
}
inline void set_item(py::handle o, const Name &key, py::handle value) { set_item(o, py::handle(key.ptr()), value); }
inline void set_item(py::handle o, const Name &key, const Name &value) {
    set_item(o, py::handle(key.ptr()), py::handle(value.ptr()));
}
inline void set_item(py::handle o, const Name &key, bool value) {
    set_item(o, py::handle(key.ptr()), py::handle(value ? Py_True : Py_False));
}
// len(o)
inline Py_ssize_t len(py::handle o) {
    Py_ssize_t n = PyObject_Size(o.ptr());
    if (n < 0) throw_python_error();
    return n;
}
// item in container, with the interpreter's fallbacks (__contains__, then iteration).
inline bool contains(py::handle container, py::handle item) {
    int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw_python_error();
    return found == 1;
}
inline bool contains(py::handle container, const Name &item) { return contains(container, py::handle(item.ptr())); }
// `key in o` and then `o[key]`: the value, or the empty object when `key in o` is false.
// An exact dict asked for an exact str is looked up once: the str's hash and equality are
// the built-in ones, so both lookups would find the same entry (only a stored key of another
// type whose own __eq__ is Python code, with a colliding hash, could tell one comparison
// from two).
inline py::object item_if_contained(py::handle o, py::handle key) {
    if (PyDict_CheckExact(o.ptr()) && PyUnicode_CheckExact(key.ptr())) [[likely]] {
        PyObject *v = PyDict_GetItemWithError(o.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw_python_error();
        return py::reinterpret_borrow<py::object>(v);
    }
    if (!contains(o, key)) return py::object();
    return item(o, key);
}
// o.get(key): for an exact dict the lookup itself (what dict.get does), for anything else
// its own get method.
inline py::object get(py::handle o, py::handle key) {
    if (PyDict_CheckExact(o.ptr())) {
        PyObject *v = PyDict_GetItemWithError(o.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw_python_error();
        return py::reinterpret_borrow<py::object>(v ? v : Py_None);
    }
    return call_method(o, "get"_n, key);
}
inline py::object get(py::handle o, const Name &key) { return get(o, py::handle(key.ptr())); }
// [x, y, ...]: a new list of the items.
template <class... A>
py::list list_of(const A &...items) {
    constexpr std::size_t n = sizeof...(A);
    PyObject *values[n + 1] = {detail::arg_ptr(items)...};
    PyObject *list = PyList_New(n);
    if (!list) throw_python_error();
    for (std::size_t i = 0; i < n; ++i) PyList_SET_ITEM(list, i, Py_NewRef(values[i]));
    return py::reinterpret_steal<py::list>(list);
}
// {k1: v1, k2: v2, ...}: a new dict of the pairs, in order.
template <class... A>
py::dict dict_of(const A &...pairs) {
    static_assert(sizeof...(A) % 2 == 0, "keys and values come in pairs");
    PyObject *items[sizeof...(A) + 1] = {detail::arg_ptr(pairs)...};
    py::dict d = py::reinterpret_steal<py::dict>(PyDict_New());
    if (!d) throw_python_error();
    for (std::size_t i = 0; i < sizeof...(A); i += 2) {
        if (PyDict_SetItem(d.ptr(), items[i], items[i + 1]) < 0) throw_python_error();
    }
    return d;
}
// A constant as an object: "text"_n or 5_i where a py::object is wanted.
inline py::object object(const Name &n) { return py::reinterpret_borrow<py::object>(n.ptr()); }
inline py::object object(const Int &n) { return py::reinterpret_borrow<py::object>(n.ptr()); }
// bool(o)
inline bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw_python_error();
    return r == 1;
}
namespace detail {
// a == b for two exact str, as str.__eq__ compares them: length, kind, then the code points.
inline bool str_equal(PyObject *a, PyObject *b) {
    if (a == b) return true;
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(a) < 0 || PyUnicode_READY(b) < 0) throw_python_error();
#endif
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (PyUnicode_GET_LENGTH(b) != n || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
}
}  // namespace detail

// a == b
inline bool equals(py::handle a, py::handle b) {
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr())) return detail::str_equal(a.ptr(), b.ptr());
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw_python_error();
    return r == 1;
}
inline bool equals(py::handle a, const Name &b) { return equals(a, py::handle(b.ptr())); }
// a != b (the `!=` operator, which need not be the negation of `==`)
inline bool not_equals(py::handle a, py::handle b) {
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr())) return !detail::str_equal(a.ptr(), b.ptr());
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
    if (r < 0) throw_python_error();
    return r == 1;
}
inline bool not_equals(py::handle a, const Name &b) { return not_equals(a, py::handle(b.ptr())); }

// `raise exc` inside a body: an exception instance, or a class to instantiate with no
// arguments. Sets the error and returns the empty object: `return raise(exc);`.
py::object raise(py::handle exc);
// The same for a helper that is not itself the body's return: throws after setting it.
[[noreturn]] void throw_exception(py::handle exc);
// The body's return after an error is pending: `return error();`.
inline py::object error() { return py::object(); }

// `except` inside `catch (...)`: takes the exception in flight as the one being handled
// (the pending error is cleared), so that an exception raised by the handler gets it as its
// __context__, as in an `except` block. A C++ exception that is not a Python one goes on.
//
//     catch (...) {
//         Caught e;
//         if (!e.matches(a.global("KeyError"_n))) e.reraise();
//         ...
class Caught {
  public:
    Caught();
    ~Caught();
    Caught(const Caught &) = delete;
    Caught &operator=(const Caught &) = delete;
    py::handle value() const { return value_; }
    // isinstance(exc, type); `type` may be a tuple of classes.
    bool matches(py::handle type) const;
    // `raise` inside the handler: the caught exception goes on as it is.
    [[noreturn]] void reraise();

  private:
    py::object value_;
    PyObject *previous_ = nullptr;  // the exception handled before this one
};

}  // namespace qm
