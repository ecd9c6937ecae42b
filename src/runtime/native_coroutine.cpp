// The coroutine returned by an `async` native function. Its body runs when the coroutine is
// first resumed and never suspends, so the object goes straight from "created" to "done".
// Seen through inspect it is created (a frame that has not run), running (cr_running, from
// inside the body) or closed (no frame), like an `async def` coroutine.
#include "runtime/native_function.h"

#include "runtime/binding.h"
#include "runtime/saved_error.h"
#include "runtime/traceback.h"

#if PY_VERSION_HEX < 0x030B0000
#include <frameobject.h>
#endif

namespace qm::detail {

namespace {

enum class State { created, running, done };

struct NativeCoroutine {
    PyObject_VAR_HEAD
    NativeFunction *function;  // NULL once the garbage collector has cleared the coroutine
    PyObject **locals;         // `storage` while the arguments are held; NULL once released
    Py_ssize_t nlocals;
    State state;
    PyObject *frame;  // cr_frame, made when first asked for; released when the coroutine is done
    PyObject *weakreflist;
    PyObject *storage[1];  // the bound arguments, owned: nlocals of them, in the object itself
};

struct CoroutineWrapper {
    PyObject_HEAD
    NativeCoroutine *coroutine;
};

#define CORO(self) reinterpret_cast<NativeCoroutine *>(self)

// The coroutine is finished: its arguments and its frame go.
void finish(NativeCoroutine *coro) {
    coro->state = State::done;
    Py_CLEAR(coro->frame);
    if (!coro->locals) return;
    coro->locals = nullptr;
    for (Py_ssize_t i = 0; i < coro->nlocals; ++i) Py_CLEAR(coro->storage[i]);
}

// A coroutine or function cleared by the garbage collector has nothing left to run.
bool cleared(NativeCoroutine *coro) {
    if (coro->function && coro->function->globals) return false;
    PyErr_SetString(PyExc_RuntimeError, "cannot run a coroutine cleared by the garbage collector");
    return true;
}

// As in a Python coroutine, a StopIteration leaving the coroutine becomes a RuntimeError
// caused by it.
void stop_iteration_to_runtime_error() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    PyObject *stop = take_pending_exception();
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    PyObject *error = take_pending_exception();
    Py_INCREF(stop);
    PyException_SetCause(error, stop);    // steals one reference
    PyException_SetContext(error, stop);  // and the other
    restore_exception(error);
}

// Resumes the coroutine with `arg`; returns the body's result (finished) or NULL with an error.
PyObject *resume(NativeCoroutine *coro, PyObject *arg) {
    if (coro->state == State::running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (cleared(coro)) return nullptr;
    if (coro->state == State::done) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return nullptr;
    }
    if (arg && arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return nullptr;
    }
    coro->state = State::running;
    PyObject *result = run_body(coro->function, coro->locals);
    finish(coro);
    if (!result) stop_iteration_to_runtime_error();
    return result;
}

// Finishing by the iterator protocol: StopIteration carrying the value as an instance
// (a tuple handed to PyErr_SetObject would be unpacked into arguments). A coroutine that
// returns None finishes with a bare StopIteration (no arguments), as the interpreter's do.
void set_stop_iteration(PyObject *value) noexcept {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    PyObject *exc = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (!exc) return;
    PyErr_SetObject(PyExc_StopIteration, exc);
    Py_DECREF(exc);
}

PyObject *coro_send(PyObject *self, PyObject *arg) noexcept {
    PyObject *result = resume(CORO(self), arg);
    if (!result) return nullptr;
    set_stop_iteration(result);
    Py_DECREF(result);
    return nullptr;
}

PySendResult coro_am_send(PyObject *self, PyObject *arg, PyObject **presult) noexcept {
    PyObject *result = resume(CORO(self), arg);
    if (!result) {
        *presult = nullptr;
        return PYGEN_ERROR;
    }
    *presult = result;
    return PYGEN_RETURN;
}

// throw(value), or the older throw(type[, value[, traceback]]).
PyObject *coro_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) noexcept {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
#if PY_VERSION_HEX >= 0x030C0000
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, "
                                  "use the single-arg signature instead.",
                                  1) < 0) {
        return nullptr;
    }
#endif
    auto *coro = CORO(self);
    if (coro->state == State::running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    // The exception is raised at the point where the coroutine would resume; with no
    // suspension point it leaves the coroutine at once and the coroutine is finished.
    PyObject *typ = args[0];
    PyObject *val = nargs > 1 ? args[1] : nullptr;
    PyObject *tb = nargs > 2 && args[2] != Py_None ? args[2] : nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    if (PyExceptionClass_Check(typ)) {
        PyErr_SetObject(typ, val && val != Py_None ? val : nullptr);
    } else if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(typ)), typ);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb) {
        PyObject *exc = take_pending_exception();
        PyException_SetTraceback(exc, tb);
        restore_exception(exc);
    }
    if (coro->state == State::done) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return nullptr;
    }
    // Raised where the body would start: the traceback names the coroutine's function.
    if (coro->function) add_traceback_entry(coro->function);
    finish(coro);
#if PY_VERSION_HEX < 0x030C0000
    // Before 3.12 the interpreter converts a StopIteration thrown into a coroutine that has
    // not started as it does one raised by the body; from 3.12 on it passes through.
    stop_iteration_to_runtime_error();
#endif
    return nullptr;
}

PyObject *coro_close(PyObject *self, PyObject *) noexcept {
    auto *coro = CORO(self);
    if (coro->state == State::running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    finish(coro);
    Py_RETURN_NONE;
}

PyObject *coro_await(PyObject *self) noexcept {
    auto *wrapper = PyObject_GC_New(CoroutineWrapper, &CoroutineWrapperType);
    if (!wrapper) return nullptr;
    Py_INCREF(self);
    wrapper->coroutine = CORO(self);
    PyObject_GC_Track(wrapper);
    return reinterpret_cast<PyObject *>(wrapper);
}

// A coroutine that was never started warns like the interpreter's own.
void coro_finalize(PyObject *self) noexcept {
    auto *coro = CORO(self);
    if (coro->state != State::created || !coro->function || !coro->function->qualname) return;
    SavedError pending;
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", coro->function->qualname) < 0) {
        PyErr_WriteUnraisable(self);
    }
}

int coro_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    auto *coro = CORO(self);
    Py_VISIT(reinterpret_cast<PyObject *>(coro->function));
    Py_VISIT(coro->frame);
    if (coro->locals) {
        for (Py_ssize_t i = 0; i < coro->nlocals; ++i) Py_VISIT(coro->locals[i]);
    }
    return 0;
}

// Leaves a finished coroutine without its function: whatever still reaches it (another
// object of the same garbage cycle) sees a closed coroutine.
int coro_clear(PyObject *self) noexcept {
    auto *coro = CORO(self);
    finish(coro);
    Py_CLEAR(coro->function);
    return 0;
}

// Coroutines of functions with few parameters are kept for reuse once freed: making and
// dropping one per call of an `async def` is the common case, and a kept object spares the
// allocator and the collector's bookkeeping. Only objects whose finalizer never ran are kept
// (the collector marks a finalized object, and a reused one must warn again if never awaited).
constexpr Py_ssize_t kKeptSizes = 4;  // nlocals 0..3
constexpr int kKeptPerSize = 8;
struct KeptCoroutines {
    NativeCoroutine *items[kKeptSizes][kKeptPerSize];
    int count[kKeptSizes];
};
// Objects kept by a finalised interpreter belong to its allocator: they are forgotten.
PerInterpreter<KeptCoroutines> kept_coroutines;

NativeCoroutine *take_kept(Py_ssize_t nlocals) {
    if (nlocals >= kKeptSizes) return nullptr;
    KeptCoroutines &kept = kept_coroutines.get();
    if (!kept.count[nlocals]) return nullptr;
    NativeCoroutine *coro = kept.items[nlocals][--kept.count[nlocals]];
    PyObject_InitVar(reinterpret_cast<PyVarObject *>(coro), &NativeCoroutineType, nlocals);
    return coro;
}

bool keep(NativeCoroutine *coro) {
    const Py_ssize_t n = coro->nlocals;
    if (n >= kKeptSizes || Py_SIZE(coro) != n || PyObject_GC_IsFinalized(reinterpret_cast<PyObject *>(coro))) return false;
    KeptCoroutines &kept = kept_coroutines.get();
    if (kept.count[n] == kKeptPerSize) return false;
    kept.items[n][kept.count[n]++] = coro;
    return true;
}

void coro_dealloc(PyObject *self) noexcept {
    // Only a coroutine never started has anything to finalize (the never-awaited warning).
    if (CORO(self)->state == State::created && PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    if (CORO(self)->weakreflist) PyObject_ClearWeakRefs(self);
    coro_clear(self);
    if (!keep(CORO(self))) PyObject_GC_Del(self);
}

// A field of the coroutine's function, or None once the function (or the coroutine) is cleared.
PyObject *function_field(PyObject *self, PyObject *NativeFunction::*field) noexcept {
    NativeFunction *fn = CORO(self)->function;
    PyObject *value = fn && fn->*field ? fn->*field : Py_None;
    Py_INCREF(value);
    return value;
}

PyObject *coro_repr(PyObject *self) noexcept {
    NativeFunction *fn = CORO(self)->function;
    if (!fn || !fn->qualname) return PyUnicode_FromFormat("<coroutine object at %p>", self);
    return PyUnicode_FromFormat("<coroutine object %U at %p>", fn->qualname, self);
}

PyObject *coro_get_name(PyObject *self, void *) noexcept { return function_field(self, &NativeFunction::name); }
PyObject *coro_get_qualname(PyObject *self, void *) noexcept { return function_field(self, &NativeFunction::qualname); }
PyObject *coro_get_code(PyObject *self, void *) noexcept { return function_field(self, &NativeFunction::code); }
PyObject *coro_get_running(PyObject *self, void *) noexcept { return PyBool_FromLong(CORO(self)->state == State::running); }
#if PY_VERSION_HEX >= 0x030B0000
// The body never suspends.
PyObject *coro_get_suspended(PyObject *, void *) noexcept { Py_RETURN_FALSE; }
#endif
PyObject *coro_get_none(PyObject *, void *) noexcept { Py_RETURN_NONE; }
// A frame while the coroutine is created or running (one that has not run: inspect reads
// "created" from it before 3.11), None once it is done or can no longer run.
PyObject *coro_get_frame(PyObject *self, void *) noexcept {
    auto *coro = CORO(self);
    if (coro->state == State::done || !coro->function || !coro->function->globals) Py_RETURN_NONE;
    if (!coro->frame) {
        coro->frame = new_function_frame(coro->function);
        if (!coro->frame) return nullptr;
#if PY_VERSION_HEX < 0x030B0000
        // A new 3.10 frame links to the frame that made it; a coroutine's frame has no caller
        // until it runs, and must not keep the code that asked for it alive.
        Py_CLEAR(reinterpret_cast<PyFrameObject *>(coro->frame)->f_back);
#endif
    }
    Py_INCREF(coro->frame);
    return coro->frame;
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or raise\nStopIteration."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", coro_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", coro_get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
#if PY_VERSION_HEX >= 0x030B0000
    {"cr_suspended", coro_get_suspended, nullptr, nullptr, nullptr},
#endif
    {"cr_await", coro_get_none, nullptr, nullptr, nullptr},
    {"cr_frame", coro_get_frame, nullptr, nullptr, nullptr},
    {"cr_origin", coro_get_none, nullptr, nullptr, nullptr},
    {"cr_code", coro_get_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyAsyncMethods coro_as_async = [] {
    PyAsyncMethods m{};
    m.am_await = coro_await;
    m.am_send = coro_am_send;
    return m;
}();

// The iterator returned by __await__.

#define WRAP(self) reinterpret_cast<CoroutineWrapper *>(self)

// The wrapped coroutine, or NULL with a RuntimeError once the garbage collector cleared the wrapper.
PyObject *wrapped(PyObject *self) {
    auto *coro = reinterpret_cast<PyObject *>(WRAP(self)->coroutine);
    if (!coro) PyErr_SetString(PyExc_RuntimeError, "cannot run a coroutine cleared by the garbage collector");
    return coro;
}

PyObject *wrapper_iternext(PyObject *self) noexcept {
    PyObject *coro = wrapped(self);
    if (!coro) return nullptr;
    PyObject *result = resume(CORO(coro), nullptr);
    if (!result) return nullptr;
    set_stop_iteration(result);
    Py_DECREF(result);
    return nullptr;
}
PyObject *wrapper_send(PyObject *self, PyObject *arg) noexcept {
    PyObject *coro = wrapped(self);
    return coro ? coro_send(coro, arg) : nullptr;
}
PySendResult wrapper_am_send(PyObject *self, PyObject *arg, PyObject **presult) noexcept {
    PyObject *coro = wrapped(self);
    if (!coro) {
        *presult = nullptr;
        return PYGEN_ERROR;
    }
    return coro_am_send(coro, arg, presult);
}
PyObject *wrapper_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) noexcept {
    PyObject *coro = wrapped(self);
    return coro ? coro_throw(coro, args, nargs) : nullptr;
}
PyObject *wrapper_close(PyObject *self, PyObject *) noexcept {
    PyObject *coro = wrapped(self);
    return coro ? coro_close(coro, nullptr) : nullptr;
}
int wrapper_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(reinterpret_cast<PyObject *>(WRAP(self)->coroutine));
    return 0;
}
int wrapper_clear(PyObject *self) noexcept {
    Py_CLEAR(WRAP(self)->coroutine);
    return 0;
}
void wrapper_dealloc(PyObject *self) noexcept {
    PyObject_GC_UnTrack(self);
    wrapper_clear(self);
    PyObject_GC_Del(self);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper_throw)), METH_FASTCALL, nullptr},
    {"close", wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods wrapper_as_async = [] {
    PyAsyncMethods m{};
    m.am_send = wrapper_am_send;
    return m;
}();

}  // namespace

PyTypeObject NativeCoroutineType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "coroutine";
    t.tp_basicsize = offsetof(NativeCoroutine, storage);
    t.tp_itemsize = sizeof(PyObject *);
    t.tp_dealloc = coro_dealloc;
    t.tp_as_async = &coro_as_async;
    t.tp_repr = coro_repr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = coro_traverse;
    t.tp_clear = coro_clear;
    t.tp_weaklistoffset = offsetof(NativeCoroutine, weakreflist);
    t.tp_methods = coro_methods;
    t.tp_getset = coro_getset;
    t.tp_finalize = coro_finalize;
    return t;
}();

PyTypeObject CoroutineWrapperType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "coroutine_wrapper";
    t.tp_basicsize = sizeof(CoroutineWrapper);
    t.tp_dealloc = wrapper_dealloc;
    t.tp_as_async = &wrapper_as_async;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = wrapper_traverse;
    t.tp_clear = wrapper_clear;
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = wrapper_iternext;
    t.tp_methods = wrapper_methods;
    return t;
}();

PyObject *coroutine_new(NativeFunction *fn, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    NativeCoroutine *coro = take_kept(fn->nlocals);
    if (!coro) coro = PyObject_GC_NewVar(NativeCoroutine, &NativeCoroutineType, fn->nlocals);
    if (!coro) return nullptr;
    Py_INCREF(fn);
    coro->function = fn;
    coro->nlocals = fn->nlocals;
    for (Py_ssize_t i = 0; i < fn->nlocals; ++i) coro->storage[i] = nullptr;
    coro->locals = coro->storage;
    coro->frame = nullptr;
    coro->weakreflist = nullptr;
    // Done until the arguments are bound: a call that does not bind drops the coroutine
    // without the never-awaited warning.
    coro->state = State::done;
    if (!bind(fn, args, nargs, kwnames, coro->storage)) {
        Py_DECREF(coro);
        return nullptr;
    }
    coro->state = State::created;
    PyObject_GC_Track(coro);
    return reinterpret_cast<PyObject *>(coro);
}

}  // namespace qm::detail
