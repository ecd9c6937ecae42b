// Verbs for expressions and statements of a body beyond calls and attributes, each one what
// the interpreter's own instruction does:
//
//   fstring("a "_n, x, "!"_n)             f"a {x}!"             constant pieces as they are,
//                                                               values formatted with an empty spec
//   print_text(a, "a "_n, x)              print(f"a {x}")
//   unpack<2>(pair)                       first, second = pair   the interpreter's unpacking errors
//   list_of(".json"_n, x)                 [".json", x]           a new list
//   append(lst, x)                        lst.append(x)          direct for a list
//   tuple_of(1_i, 2_i)                    (1, 2)                 a new tuple
//   add(a, b)                             a + b
//   greater(a, b)                         a > b                  as a condition
//   endswith(s, "."_n), rsplit(s, "."_n, 1_i)                    str methods, direct for a str
//   import_name(a, "os"_n)                import os              the binding `import` makes
//   import_name(a, "m"_n, fromlist<"x">()) from m import x       the module; then
//   import_from(module, "x"_n)                                   ... its x (or the submodule m.x)
//   with_statement(m, [&](py::handle f) { with m as f:           __exit__ however the block
//       ...                                   ...                ends; `with m:` takes a block
//   });                                                          without a parameter
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <type_traits>

#include "runtime/calls.h"
#include "runtime/names.h"
#include "runtime/runtime.h"

namespace qm {

namespace py = pybind11;

namespace detail {

// One piece of an f-string as BUILD_STRING takes it (a new reference): a constant as it is,
// a value as FORMAT_VALUE gives it.
inline PyObject *fstring_piece(const Name &text) { return Py_NewRef(text.ptr()); }
inline PyObject *fstring_piece(py::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return Py_NewRef(value.ptr());
    return PyObject_Format(value.ptr(), nullptr);
}

// Joins `n` str pieces (owned; released here) into one new str; throws on failure.
py::object join_pieces(PyObject **pieces, std::size_t n);

// Unpacks `value` into n new references at `out`, or throws with the interpreter's error.
void unpack_into(PyObject *value, PyObject **out, Py_ssize_t n);

// A tuple of interned names, made once per set of names.
template <fixed_string... S>
PyObject *name_tuple() {
    static PerInterpreter<Held> tuple;
    Held &held = tuple.get();
    if (held.get()) [[likely]]
        return held.get();
    PyObject *t = PyTuple_New(sizeof...(S));
    if (!t) throw_pending();
    [[maybe_unused]] Py_ssize_t i = 0;
    ((PyTuple_SET_ITEM(t, i++, Py_NewRef(literal<S>.ptr()))), ...);
    Py_XDECREF(held.exchange(t));  // kept, like the names themselves
    Py_DECREF(t);
    return t;
}

}  // namespace detail

// f"...": constant pieces ("text"_n) and values, in the order written.
template <class... P>
py::object fstring(const P &...parts) {
    PyObject *pieces[sizeof...(P)];
    std::size_t n = 0;
    auto add_piece = [&](const auto &part) {
        PyObject *p = detail::fstring_piece(part);
        if (!p) {
            for (std::size_t i = 0; i < n; ++i) Py_DECREF(pieces[i]);
            throw_python_error();
        }
        pieces[n++] = p;
    };
    (add_piece(parts), ...);
    return detail::join_pieces(pieces, n);
}

// `a, b, ... = value`: exactly N items, else the interpreter's TypeError or ValueError.
template <std::size_t N>
std::array<py::object, N> unpack(py::handle value) {
    PyObject *items[N];
    detail::unpack_into(value.ptr(), items, static_cast<Py_ssize_t>(N));
    std::array<py::object, N> out;
    for (std::size_t i = 0; i < N; ++i) out[i] = py::reinterpret_steal<py::object>(items[i]);
    return out;
}

// print(f"..."): the built-in print looked up when the statement runs (module, then
// builtins), before the text is formatted, and called with the text alone.
template <class... P>
void print_text(const Args &a, const P &...parts) {
    py::object print_function = a.global("print"_n);
    call(print_function, fstring(parts...));
}

// (items...): a new tuple.
template <class... A>
py::tuple tuple_of(const A &...items) {
    PyObject *tuple = PyTuple_New(sizeof...(A));
    if (!tuple) throw_python_error();
    [[maybe_unused]] Py_ssize_t i = 0;
    ((PyTuple_SET_ITEM(tuple, i++, Py_NewRef(detail::arg_ptr(items)))), ...);
    return py::reinterpret_steal<py::tuple>(tuple);
}

// lst.append(x) as a statement: for an exact list what list.append does (PyList_Append); for
// anything else the method call.
inline void append(py::handle list, py::handle x) {
    if (PyList_CheckExact(list.ptr())) [[likely]] {
        if (PyList_Append(list.ptr(), x.ptr()) < 0) throw_python_error();
        return;
    }
    call_method(list, "append"_n, x);
}
inline void append(py::handle list, const Name &x) { append(list, py::handle(x.ptr())); }

// a + b
inline py::object add(py::handle a, py::handle b) {
    return detail::steal_or_throw(PyNumber_Add(a.ptr(), b.ptr()));
}

// `if a > b:`
inline bool greater(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw_python_error();
    return r == 1;
}
inline bool greater(py::handle a, const Int &b) { return greater(a, py::handle(b.ptr())); }

// `if o.endswith(suffix):` — for an exact str what str.endswith does with one suffix
// (PyUnicode_Tailmatch); for anything else the method call.
inline bool endswith(py::handle o, const Name &suffix) {
    if (PyUnicode_CheckExact(o.ptr())) {
        Py_ssize_t r = PyUnicode_Tailmatch(o.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, +1);
        if (r < 0) throw_python_error();
        return r == 1;
    }
    return truthy(call_method(o, "endswith"_n, suffix));
}

// o.rsplit(sep, maxsplit) — for an exact str what str.rsplit does (PyUnicode_RSplit); for
// anything else the method call.
inline py::object rsplit(py::handle o, const Name &sep, const Int &maxsplit) {
    if (PyUnicode_CheckExact(o.ptr())) {
        Py_ssize_t n = PyLong_AsSsize_t(maxsplit.ptr());
        if (n == -1 && PyErr_Occurred()) throw_python_error();
        return detail::steal_or_throw(PyUnicode_RSplit(o.ptr(), sep.ptr(), n));
    }
    return call_method(o, "rsplit"_n, sep, maxsplit);
}

// The fromlist of `from m import x, y`: fromlist<"x", "y">(), one tuple made once.
template <fixed_string... S>
py::handle fromlist() {
    return detail::name_tuple<S...>();
}

// The module an import statement in a body gets, as IMPORT_NAME does it: the `__import__`
// of the function's builtins, called with the module's globals, locals None, the fromlist
// and the level (the interpreter's import directly while `__import__` is the built-in one).
// `import a.b` binds the result; `from a.b import x` reads x from it with import_from.
// With the built-in `__import__`, `from a.b import x` of a plain module that is imported and
// initialised already (no `__path__`, so nothing to import for x) takes that module from
// sys.modules directly, as the import system would return it.
py::object import_name(const Args &a, const Name &module, py::handle fromlist = py::none(), int level = 0);


// One name of `from module import name`, as IMPORT_FROM does it: the module's attribute,
// else the submodule "<module>.<name>" in sys.modules, else the interpreter's ImportError.
py::object import_from(py::handle module, const Name &name);

namespace detail {

// A `with` statement under way (with_statement.cpp), as the interpreter runs one.
class WithStatement {
  public:
    // Looks __enter__ and then __exit__ up on the manager's type (the interpreter's error when
    // one is missing) and calls __enter__.
    explicit WithStatement(py::handle manager);
    // What __enter__ returned: the value of the `as` target.
    const py::object &value() const { return value_; }
    // The block ended without an exception: __exit__(None, None, None).
    void exit();
    // The block raised (its error is pending): __exit__(type, value, traceback), with the
    // exception as the one being handled; it goes on unless __exit__ returns a true value.
    void exit_raised();

  private:
    py::object exit_;  // __exit__, bound to the manager unless self_ is set
    py::object self_;  // the manager, put in front of the arguments of an unbound __exit__
    py::object value_;
};

}  // namespace detail

// `with manager as x:` (the block takes the value) or `with manager:` (a block without a
// parameter). Whatever leaves the block (a Python error, or any C++ exception, as the boundary
// would turn it into one) goes to __exit__ as the exception in flight.
template <class Block>
void with_statement(py::handle manager, Block &&block) {
    detail::WithStatement with(manager);
    const bool completed = guarded([&]() -> bool {
        if constexpr (std::is_invocable_v<Block &, const py::object &>) {
            block(with.value());
        } else {
            block();
        }
        return true;
    });
    if (completed) {
        with.exit();
    } else {
        with.exit_raised();
    }
}

}  // namespace qm
