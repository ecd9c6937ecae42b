// Traceback entries and frame objects for native functions. Everything here runs on the
// error path or for introspection only; a call that succeeds never gets here.
#include "runtime/traceback.h"
#include "runtime/saved_error.h"

#include <frameobject.h>

namespace qm::detail {

namespace {

// The function's code object for frames: its __name__ and __qualname__, and the file and
// first line of its __code__. Made once and kept on the function. Unlike __code__ it has
// no variables or free variables, so a frame over it is complete without any locals.
PyObject *frame_code(NativeFunction *fn) {
    if (fn->frame_code) return fn->frame_code;
    if (!fn->name || !PyUnicode_Check(fn->name)) {
        PyErr_SetString(PyExc_SystemError, "native function without a name");
        return nullptr;
    }
    const char *name = PyUnicode_AsUTF8(fn->name);
    if (!name) return nullptr;
    const char *filename = "<native>";
    int firstlineno = 0;
    if (fn->code && PyCode_Check(fn->code)) {
        auto *code = reinterpret_cast<PyCodeObject *>(fn->code);
        firstlineno = code->co_firstlineno;
        if (PyUnicode_Check(code->co_filename)) {
            filename = PyUnicode_AsUTF8(code->co_filename);
            if (!filename) return nullptr;
        }
    }
    PyObject *code = reinterpret_cast<PyObject *>(PyCode_NewEmpty(filename, name, firstlineno));
    if (!code) return nullptr;
#if PY_VERSION_HEX >= 0x030B0000
    if (fn->qualname && PyUnicode_Check(fn->qualname)) {
        PyObject *replace = PyObject_GetAttrString(code, "replace");
        PyObject *no_args = replace ? PyTuple_New(0) : nullptr;
        PyObject *kwargs = no_args ? Py_BuildValue("{sO}", "co_qualname", fn->qualname) : nullptr;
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

namespace {

// The frame for a traceback entry of `fn`: a new reference, or NULL with an error set.
//
// Every entry's frame of one function is alike: the same code, globals and line, no locals,
// no caller (from 3.11 on a frame made outside the running code has no f_back; in 3.10 it
// takes the running frame as f_back, so each entry needs its own). The function keeps the
// frame of its last entry, and once nothing else holds it (the traceback that had it is
// gone) the next entry takes it again instead of a new one: making and freeing a frame costs
// more than the rest of a raise.
PyObject *entry_frame(NativeFunction *fn) {
#if PY_VERSION_HEX >= 0x030B0000
    if (fn->spare_frame && Py_REFCNT(fn->spare_frame) == 1) return Py_NewRef(fn->spare_frame);
#endif
    PyObject *frame = new_function_frame(fn);
#if PY_VERSION_HEX >= 0x030B0000
    if (frame) Py_XSETREF(fn->spare_frame, Py_NewRef(frame));
#endif
    return frame;
}

}  // namespace

void add_traceback_entry(NativeFunction *fn) {
    if (!PyErr_Occurred()) return;
    // A failure to make the entry must not replace or chain onto the error on its way out:
    // the error is kept aside until the entry is in place.
    SavedError pending;
    PyObject *frame = entry_frame(fn);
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
