// The native function type: a callable that the interpreter's introspection treats like a
// Python function, and its coroutine counterpart.
#pragma once

#include <Python.h>

#include <cstring>

#include "runtime/boundary.h"
#include "runtime/static_type.h"
#include "runtime/runtime.h"

namespace qm::detail {

struct NativeFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Body body;
    bool is_async;
    // Counts as the code object sees them.
    Py_ssize_t argcount;         // positional parameters (positional-only included)
    Py_ssize_t posonlyargcount;
    Py_ssize_t kwonlyargcount;
    bool has_varargs;
    bool has_varkw;
    bool plain_positional;       // no keyword-only, *args or **kwargs parameter
    Py_ssize_t nlocals;          // argcount + kwonlyargcount + varargs + varkw
    PyObject *varnames;          // tuple of interned str, code-object order
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *globals;
    PyObject *builtins;
    PyObject *defaults;          // tuple or NULL
    PyObject *kwdefaults;        // dict or NULL
    PyObject *annotations;       // dict; or (name, value, ...) pairs until first read (get_annotations)
    PyObject *code;
    PyObject *closure;           // tuple of cells or NULL
    PyObject *frame_code;        // code object for traceback entries and frames; made on first use
    PyObject *spare_frame;       // the frame of its last traceback entry, reused once nothing else holds it
    // The body's last super() lookup (call_super) that found a function: type(self) and its
    // version tag then, the defining class, the name, and the function (borrowed: a class in
    // that MRO holds it, and while the tag is unchanged no class in the MRO has changed).
    struct SuperHit {
        PyTypeObject *type;
        unsigned int version;
        PyObject *cls;
        PyObject *name;
        PyObject *function;
    } super_hit;
    // The keyword-only defaults by parameter, as read from `kwdefaults` when it had the version
    // tag kept here (borrowed from that dict; NULL: no default). Functions with more keyword-only
    // parameters than it holds look their defaults up on each call.
    static constexpr Py_ssize_t kCachedKwDefaults = 4;
    struct KwDefaultsSeen {
        PyObject *dict;
        uint64_t version;
        PyObject *values[kCachedKwDefaults];
    } kwdefaults_seen;
    PyObject *dict;
    PyObject *weakreflist;
};

extern PyTypeObject NativeFunctionType;
extern PyTypeObject NativeCoroutineType;
extern PyTypeObject CoroutineWrapperType;

// Ready the types once; returns false with an error set.
bool ready_types();

// The call entry for the function's shape (plain positional, general, async), chosen when
// the function is made.
vectorcallfunc vectorcall_for(const NativeFunction *fn);

// Runs the body over bound locals and converts a C++ exception into the Python error.
PyObject *run_body(NativeFunction *fn, PyObject *const *locals);

// A new coroutine of `fn` over the call's arguments, bound into the coroutine itself; NULL
// with the binding's TypeError when the call does not match.
PyObject *coroutine_new(NativeFunction *fn, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// Gives a class made by a class statement, whose metaclass is `type` and whose __init__ is a
// native function, a call entry that passes the arguments to that __init__ without packing
// them; any other class is left as it is.
void install_class_call(PyObject *cls) noexcept;

}  // namespace qm::detail
