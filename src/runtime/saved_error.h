// The pending Python error as one exception object: taken out, and put back. SavedError is
// the RAII form: the error is taken out when the holder is made and put back when it goes
// (unless released), so that code which must run with no error pending (clean-up, a
// warning, an attribute set on the exception) can run in between.
#pragma once

#include <Python.h>

namespace qm {

namespace detail {

// The pending error as an exception instance with its traceback (a new reference), or
// NULL when none is pending; no error is pending afterwards.
inline PyObject *take_pending_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// Makes `exc` (stolen) the pending error, replacing any other.
inline void restore_exception(PyObject *exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
#endif
}

}  // namespace detail

class SavedError {
  public:
    SavedError() noexcept : exc_(detail::take_pending_exception()) {}
    ~SavedError() { restore(); }
    SavedError(const SavedError &) = delete;
    SavedError &operator=(const SavedError &) = delete;

    // The exception instance (borrowed), or NULL when none was pending.
    PyObject *value() const noexcept { return exc_; }
    // Puts the error back now; any error raised meanwhile is replaced.
    void restore() noexcept {
        if (!exc_) return;
        detail::restore_exception(exc_);
        exc_ = nullptr;
    }
    // Hands the exception over (a new reference); nothing is put back.
    PyObject *release() noexcept {
        PyObject *e = exc_;
        exc_ = nullptr;
        return e;
    }

  private:
    PyObject *exc_;
};

}  // namespace qm
