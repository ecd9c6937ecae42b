// The `with` statement as the interpreter runs it (SETUP_WITH on 3.10, BEFORE_WITH and
// WITH_EXCEPT_START from 3.11 on).
#include "runtime/expressions.h"

namespace qm::detail {

namespace {

// type(manager).<name> as the interpreter looks a special method up: on the type only, bound
// through the attribute's __get__. A method descriptor (a function, for one) is kept unbound
// and *unbound set, for a call with the manager in front: what binding it and calling the
// bound method does, without the bound method. NULL without an error when the type has no
// such attribute; NULL with the error when __get__ fails.
PyObject *special_method(PyObject *manager, PyObject *name, bool *unbound) {
    PyTypeObject *type = Py_TYPE(manager);
    PyObject *found = _PyType_Lookup(type, name);  // borrowed
    if (!found) return nullptr;
    if (PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        *unbound = true;
        return Py_NewRef(found);
    }
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (!get) return Py_NewRef(found);
    Py_INCREF(found);  // __get__ may take it out of the type
    PyObject *bound = get(found, manager, reinterpret_cast<PyObject *>(type));
    Py_DECREF(found);
    return bound;
}

// The interpreter's error for a manager whose type lacks __enter__ (or, with `exit`,
// __exit__), unless the lookup raised one of its own.
[[noreturn]] void missing_method(PyObject *manager, bool exit) {
    if (!PyErr_Occurred()) {
#if PY_VERSION_HEX >= 0x030B0000
        PyErr_Format(PyExc_TypeError,
                     exit ? "'%.200s' object does not support the context manager protocol (missed __exit__ method)"
                          : "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(manager)->tp_name);
#else
        (void)manager;
        PyErr_SetObject(PyExc_AttributeError, exit ? "__exit__"_n.ptr() : "__enter__"_n.ptr());
#endif
    }
    throw_python_error();
}

// f(self, args...) when self is set (f found unbound), else f(args...). `args` has a free
// slot before it, which takes self.
py::object call_special(PyObject *f, PyObject *self, PyObject **args, std::size_t n) {
    if (self) {
        args[-1] = self;
        return steal_or_throw(PyObject_Vectorcall(f, args - 1, n + 1, nullptr));
    }
    return steal_or_throw(PyObject_Vectorcall(f, args, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace

WithStatement::WithStatement(py::handle manager) {
    bool enter_unbound = false, exit_unbound = false;
    auto enter = py::reinterpret_steal<py::object>(special_method(manager.ptr(), "__enter__"_n.ptr(), &enter_unbound));
    if (!enter) missing_method(manager.ptr(), false);
    exit_ = py::reinterpret_steal<py::object>(special_method(manager.ptr(), "__exit__"_n.ptr(), &exit_unbound));
    if (!exit_) missing_method(manager.ptr(), true);
    if (exit_unbound) self_ = py::reinterpret_borrow<py::object>(manager);
    PyObject *stack[1];
    value_ = call_special(enter.ptr(), enter_unbound ? manager.ptr() : nullptr, stack + 1, 0);
}

void WithStatement::exit() {
    PyObject *stack[4] = {nullptr, Py_None, Py_None, Py_None};
    call_special(exit_.ptr(), self_.ptr(), stack + 1, 3);
}

void WithStatement::exit_raised() {
    // The pending error becomes the exception being handled, as in the statement's handler:
    // an error that __exit__ raises gets it as its __context__.
    try {
        throw PythonError{};
    } catch (...) {
        Caught e;
        PyObject *value = e.value().ptr();
        PyObject *tb = PyException_GetTraceback(value);
        py::object trace = tb ? py::reinterpret_steal<py::object>(tb) : py::none();
        PyObject *stack[4] = {nullptr, reinterpret_cast<PyObject *>(Py_TYPE(value)), value, trace.ptr()};
        if (!truthy(call_special(exit_.ptr(), self_.ptr(), stack + 1, 3))) e.reraise();
    }
}

}  // namespace qm::detail
