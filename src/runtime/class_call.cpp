// Calling a class whose __init__ is a native function.
//
// `I18n()` or `ForbiddenError(msg=...)` goes through type.__call__: the arguments are packed
// into a tuple and a dict, __new__ runs, then the __init__ slot looks __init__ up and calls it
// with the tuple and dict, which the native function unpacks again. For the classes of this
// package the interpreter would create nothing that is not needed, so the class gets a
// vectorcall entry of its own that does what type.__call__ does, in the same order, with the
// caller's argument vector passed straight to the native __init__.
//
// Every call checks that the shortcut still describes the class: __new__ is object's or
// BaseException's (which take the positional arguments and ignore keywords), the __init__
// slot is the interpreter's generic one, and the __init__ found on the class once __new__ has
// run is a native function. Anything else (a replaced __new__, a different slot) goes through
// type.__call__ itself, and an __init__ that is not native through the class's own slot.
#include "runtime/native_function.h"

namespace qm::detail {

namespace {

// The interpreter's generic __init__ slot, which looks __init__ up on the type and calls it.
// Every class whose __init__ is a native function has it; recorded from the first such class.
initproc generic_init_slot = nullptr;

PyObject *init_name() noexcept {
    try {
        return "__init__"_n.ptr();
    } catch (...) {
        return nullptr;  // the error is pending
    }
}

// The last class whose __init__ was looked up, under its guard, and the native function found.
struct InitSeen {
    TypeGuard type;
    Held init;
};
PerInterpreter<InitSeen> init_seen;

// The native __init__ the interpreter's slot would call now for an instance of `type`: a new
// reference, or NULL when it is something else (never with an error set).
NativeFunction *native_init(PyTypeObject *type) noexcept {
    if (type->tp_init != generic_init_slot || !generic_init_slot) return nullptr;
    InitSeen &seen = init_seen.get();
    if (seen.type.holds(type)) [[likely]]
        return reinterpret_cast<NativeFunction *>(Py_NewRef(seen.init.get()));
    PyObject *name = init_name();
    if (!name) {
        PyErr_Clear();
        return nullptr;
    }
    const unsigned int version = version_tag(type);
    PyObject *init = _PyType_Lookup(type, name);  // borrowed; runs no code
    if (!init || Py_TYPE(init) != &NativeFunctionType) return nullptr;
    Py_INCREF(init);
    Released<2> released;
    released.add(seen.type.record(type, version));
    released.add(seen.init.exchange(init));
    return reinterpret_cast<NativeFunction *>(init);
}

// The positional arguments as a tuple.
PyObject *positional_tuple(PyObject *const *args, Py_ssize_t nargs) noexcept {
    PyObject *tuple = PyTuple_New(nargs);
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple, i, args[i]);
    }
    return tuple;
}

// The call's arguments packed as the interpreter packs them for type.__call__: a tuple, and a
// dict of the keywords (NULL when there are none). False with an error set.
bool pack(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **tuple, PyObject **kwargs) noexcept {
    *kwargs = nullptr;
    *tuple = positional_tuple(args, nargs);
    if (!*tuple) return false;
    if (!kwnames || !PyTuple_GET_SIZE(kwnames)) return true;
    *kwargs = PyDict_New();
    bool ok = *kwargs != nullptr;
    for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(kwnames); ++i) {
        ok = PyDict_SetItem(*kwargs, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) == 0;
    }
    if (!ok) {
        Py_CLEAR(*tuple);
        Py_CLEAR(*kwargs);
    }
    return ok;
}

// type.__call__ itself.
[[gnu::noinline]] PyObject *through_type_call(PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
                                              PyObject *kwnames) noexcept {
    PyObject *tuple, *kwargs;
    if (!pack(args, nargs, kwnames, &tuple, &kwargs)) return nullptr;
    PyObject *result = nullptr;
    if (Py_EnterRecursiveCall(" while calling a Python object") == 0) {
        result = PyType_Type.tp_call(cls, tuple, kwargs);
        Py_LeaveRecursiveCall();
    }
    Py_DECREF(tuple);
    Py_XDECREF(kwargs);
    return result;
}

// The rest of type.__call__ for an object __new__ made of another type: initialised through
// its own type's slot when it is an instance of the class, returned as it is otherwise.
[[gnu::cold]] PyObject *init_other(PyTypeObject *type, PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) noexcept {
    if (!PyObject_TypeCheck(self, type) || !Py_TYPE(self)->tp_init) return self;
    PyObject *tuple, *kwargs;
    if (!pack(args, nargs, kwnames, &tuple, &kwargs)) {
        Py_DECREF(self);
        return nullptr;
    }
    const int status = Py_TYPE(self)->tp_init(self, tuple, kwargs);
    Py_DECREF(tuple);
    Py_XDECREF(kwargs);
    if (status < 0) Py_CLEAR(self);
    return self;
}

// Calls the native __init__ (a reference the call takes over, so that the function and its
// defaults stay alive while it runs, whatever the class does meanwhile) with self in front of
// the caller's arguments; the new reference to self, or NULL when __init__ failed or returned
// something other than None.
PyObject *run_init(NativeFunction *init, PyObject *self, PyObject *const *args, size_t nargsf,
                   PyObject *kwnames) noexcept {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    PyObject *result;
    if (nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) {
        // The caller lent the slot before its arguments: self goes there for the call.
        PyObject **slot = const_cast<PyObject **>(args) - 1;
        PyObject *saved = *slot;
        *slot = self;
        result = init->vectorcall(reinterpret_cast<PyObject *>(init), slot, static_cast<size_t>(nargs + 1), kwnames);
        *slot = saved;
    } else {
        constexpr Py_ssize_t kSmall = 8;
        PyObject *small[kSmall];
        PyObject **stack = total + 1 <= kSmall
                               ? small
                               : static_cast<PyObject **>(PyMem_Malloc(static_cast<size_t>(total + 1) * sizeof(PyObject *)));
        if (!stack) {
            Py_DECREF(init);
            Py_DECREF(self);
            PyErr_NoMemory();
            return nullptr;
        }
        stack[0] = self;
        for (Py_ssize_t i = 0; i < total; ++i) stack[i + 1] = args[i];
        result = init->vectorcall(reinterpret_cast<PyObject *>(init), stack, static_cast<size_t>(nargs + 1), kwnames);
        if (stack != small) PyMem_Free(stack);
    }
    Py_DECREF(init);
    if (!result) {
        Py_DECREF(self);
        return nullptr;
    }
    if (result != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(result)->tp_name);
        Py_DECREF(result);
        Py_DECREF(self);
        return nullptr;
    }
    Py_DECREF(result);
    return self;
}

PyObject *class_vectorcall(PyObject *cls, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const newfunc new_ = type->tp_new;
    const bool object_new = new_ == PyBaseObject_Type.tp_new;
    const bool exception_new = new_ == reinterpret_cast<PyTypeObject *>(PyExc_BaseException)->tp_new;
    if (!(object_new || exception_new) || !generic_init_slot || type->tp_init != generic_init_slot)
        return through_type_call(cls, args, nargs, kwnames);

    // __new__ as type.__call__ would call it. object.__new__ only looks at the arguments to
    // refuse them when the class has no __init__ of its own, which is not the case here;
    // BaseException.__new__ keeps the positional ones as `args` and ignores keywords.
    PyObject *positional = exception_new ? positional_tuple(args, nargs) : PyTuple_New(0);
    if (!positional) return nullptr;
    PyObject *self = new_(type, positional, nullptr);
    Py_DECREF(positional);
    if (!self) return nullptr;
    // Both allocate an instance of the class itself; anything else is handled as
    // type.__call__ handles it.
    if (Py_TYPE(self) != type) [[unlikely]]
        return init_other(type, self, args, nargs, kwnames);
    // __init__ is looked up now, after __new__, as the interpreter's slot does: the allocation
    // may have run code (a collector finalizer) that replaced it.
    NativeFunction *init = native_init(type);
    if (!init) [[unlikely]]
        return init_other(type, self, args, nargs, kwnames);
    return run_init(init, self, args, nargsf, kwnames);
}

}  // namespace

void install_class_call(PyObject *cls) noexcept {
    if (!PyType_Check(cls) || Py_TYPE(cls) != &PyType_Type) return;
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    if (type->tp_vectorcall) return;
    PyObject *name = init_name();
    if (!name) {
        PyErr_Clear();
        return;
    }
    PyObject *init = _PyType_Lookup(type, name);
    if (!init || Py_TYPE(init) != &NativeFunctionType) return;
    // The slot a class gets for an __init__ written in its body (or a base's body).
    if (!generic_init_slot) generic_init_slot = type->tp_init;
    if (type->tp_init != generic_init_slot) return;
    type->tp_vectorcall = class_vectorcall;
}

}  // namespace qm::detail
