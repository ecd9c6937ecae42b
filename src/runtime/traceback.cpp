// Traceback entries and frame objects for native functions. Everything here runs on the
// error path or for introspection only; a call that succeeds never gets here.
#include "runtime/traceback.h"
#include "runtime/saved_error.h"

#include <frameobject.h>

namespace qm::detail {

namespace {

// The function's code object for frames: the name, qualified name, file and first line of
// its __code__ (which cannot be replaced, so the frames of a function always agree with it, as
// the frames of a Python function agree with its code whatever its __name__ becomes). Made
// once and kept on the function. Unlike __code__ it has no variables or free variables, so a
// frame over it is complete without any locals.
PyObject *frame_code(NativeFunction *fn) {
    if (fn->frame_code) return fn->frame_code;
    if (!fn->code || !PyCode_Check(fn->code)) {
        PyErr_SetString(PyExc_SystemError, "native function without a code object");
        return nullptr;
    }
    auto *function_code = reinterpret_cast<PyCodeObject *>(fn->code);
    const char *name = PyUnicode_Check(function_code->co_name) ? PyUnicode_AsUTF8(function_code->co_name) : nullptr;
    if (!name) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "native function without a name");
        return nullptr;
    }
    const char *filename = "<native>";
    const int firstlineno = function_code->co_firstlineno;
    if (PyUnicode_Check(function_code->co_filename)) {
        filename = PyUnicode_AsUTF8(function_code->co_filename);
        if (!filename) return nullptr;
    }
    PyObject *code = reinterpret_cast<PyObject *>(PyCode_NewEmpty(filename, name, firstlineno));
    if (!code) return nullptr;
#if PY_VERSION_HEX >= 0x030B0000
    if (PyUnicode_Check(function_code->co_qualname)) {
        PyObject *replace = PyObject_GetAttrString(code, "replace");
        PyObject *no_args = replace ? PyTuple_New(0) : nullptr;
        PyObject *kwargs = no_args ? Py_BuildValue("{sO}", "co_qualname", function_code->co_qualname) : nullptr;
        PyObject *renamed = kwargs ? PyObject_Call(replace, no_args, kwargs) : nullptr;
        Py_XDECREF(kwargs);
        Py_XDECREF(no_args);
        Py_XDECREF(replace);
        Py_SETREF(code, renamed);
        if (!code) return nullptr;
    }
#endif
    fn->frame_code = code;
    return code;
}

}  // namespace

PyObject *new_function_frame(NativeFunction *fn) {
    if (!fn->globals || !PyDict_Check(fn->globals)) {
        PyErr_SetString(PyExc_SystemError, "native function without globals");
        return nullptr;
    }
    PyObject *code = frame_code(fn);
    if (!code) return nullptr;
    return reinterpret_cast<PyObject *>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code), fn->globals, nullptr));
}

void add_traceback_entry(NativeFunction *fn) {
    if (!PyErr_Occurred()) return;
    // A failure to make the entry must not replace or chain onto the error on its way out:
    // the error is kept aside until the entry is in place.
    SavedError pending;
    // A new frame for every entry: a frame carries what its user sets on it (f_locals entries,
    // f_trace, f_trace_lines), so one cannot be handed to an unrelated traceback.
    PyObject *frame = new_function_frame(fn);
    if (!frame) {
        PyErr_Clear();
        return;
    }
    PyObject *exc = pending.release();
    Py_INCREF(exc);
    restore_exception(exc);
    if (PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame)) < 0) {
        PyErr_Clear();
        restore_exception(exc);
    } else {
        Py_DECREF(exc);
    }
    Py_DECREF(frame);
}

}  // namespace qm::detail
