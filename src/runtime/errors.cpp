// Raising and catching Python exceptions from native code.
#include "runtime/calls.h"
#include "runtime/saved_error.h"

namespace qm {

namespace detail {

unsigned long interpreter_generation = 1;

void throw_pending() { throw_python_error(); }

void set_error_from_cxx(const char *what) noexcept {
    PyErr_SetString(PyExc_SystemError, what ? what : "unknown C++ exception in a native function");
}

namespace {

// `raise exc` without the throw: the error is set, nothing unwinds.
void set_raised(PyObject *exc) {
    if (PyExceptionClass_Check(exc)) {
        PyErr_SetNone(exc);
    } else if (PyExceptionInstance_Check(exc)) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
}

PyObject *handled_exception() {
#if PY_VERSION_HEX >= 0x030B0000
    return PyErr_GetHandledException();
#else
    PyObject *type, *value, *tb;
    PyErr_GetExcInfo(&type, &value, &tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// Sets the exception being handled (the one `sys.exception()` reports); steals nothing.
void set_handled_exception(PyObject *exc) {
#if PY_VERSION_HEX >= 0x030B0000
    PyErr_SetHandledException(exc);
#else
    if (!exc || exc == Py_None) {
        PyErr_SetExcInfo(nullptr, nullptr, nullptr);
        return;
    }
    Py_INCREF(Py_TYPE(exc));
    Py_INCREF(exc);
    PyErr_SetExcInfo(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc, PyException_GetTraceback(exc));
#endif
}

}  // namespace

}  // namespace detail

void throw_python_error() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw PythonError{};
}

py::object raise(py::handle exc) {
    detail::set_raised(exc.ptr());
    return py::object();
}

void throw_exception(py::handle exc) {
    detail::set_raised(exc.ptr());
    throw PythonError{};
}

Caught::Caught() {
    // Whichever way the exception travels, it ends up as the pending Python error.
    try {
        throw;
    } catch (const PythonError &) {
    } catch (py::error_already_set &e) {
        e.restore();
    }
    value_ = py::reinterpret_steal<py::object>(detail::take_pending_exception());
    if (!value_) {
        PyErr_SetString(PyExc_SystemError, "no Python exception in flight");
        throw PythonError{};
    }
    previous_ = detail::handled_exception();
    detail::set_handled_exception(value_.ptr());
}

bool Caught::matches(py::handle type) const { return PyErr_GivenExceptionMatches(value_.ptr(), type.ptr()) == 1; }

void Caught::reraise() {
    detail::restore_exception(value_.release().ptr());
    throw PythonError{};
}

Caught::~Caught() {
    // The handled exception goes back to what it was, keeping any error the handler left.
    PyObject *pending = detail::take_pending_exception();
    detail::set_handled_exception(previous_);
    Py_XDECREF(previous_);
    if (pending) detail::restore_exception(pending);
}

}  // namespace qm
