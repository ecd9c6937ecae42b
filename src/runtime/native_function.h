// The native function type: a callable that the interpreter's introspection treats like a
// Python function, and its coroutine counterpart.
#pragma once

#include <Python.h>

#include <cstring>

#include "runtime/boundary.h"
#include "runtime/static_type.h"
#include "runtime/runtime.h"

namespace qm::detail {

// The fields of a native function, listed once: the struct, its traverse and clear slots and
// the copy a def statement run makes (def_statement.cpp) all come from these lists, so that a
// new field cannot be left out of one of them.
//
// Plain values, copied from the definition by a def statement run.
#define QM_NATIVE_FUNCTION_SCALARS(X)                                                          \
    X(vectorcallfunc, vectorcall)                                                              \
    X(Body, body)                                                                              \
    X(bool, is_async)                                                                          \
    X(Py_ssize_t, argcount)        /* positional parameters (positional-only included) */      \
    X(Py_ssize_t, posonlyargcount)                                                             \
    X(Py_ssize_t, kwonlyargcount)                                                              \
    X(bool, has_varargs)                                                                       \
    X(bool, has_varkw)                                                                         \
    X(bool, plain_positional)      /* no keyword-only, *args or **kwargs parameter */          \
    X(Py_ssize_t, nlocals)         /* argcount + kwonlyargcount + varargs + varkw */

// Owned references, with what a def statement run gives the new function:
//   shared    the definition's object
//   per_run   what the run evaluates or reads from the module (set by the run)
//   own       nothing: made or set later for this function alone
#define QM_NATIVE_FUNCTION_OBJECTS(X)                                                          \
    X(varnames, shared)     /* tuple of interned str, code-object order */                     \
    X(name, shared)                                                                            \
    X(qualname, shared)                                                                        \
    X(doc, shared)                                                                             \
    X(code, shared)                                                                            \
    X(globals, shared)                                                                         \
    X(defaults, shared)     /* tuple or NULL */                                                \
    X(kwdefaults, shared)   /* dict or NULL */                                                 \
    X(closure, shared)      /* tuple of cells or NULL */                                       \
    X(module, per_run)                                                                         \
    X(builtins, per_run)                                                                       \
    X(annotations, per_run) /* dict; or (name, value, ...) pairs until first read */           \
    X(frame_code, own)      /* code object for traceback entries and frames; made on first use */ \
    X(dict, own)

// The function's caches, each with visit() and clear(); a new function starts with them empty.
#define QM_NATIVE_FUNCTION_CACHES(X) X(super_hit) X(kwdefaults_seen)

enum class FieldCopy { shared, per_run, own };

struct NativeFunction {
    PyObject_HEAD
#define QM_DECLARE_SCALAR(type, field) type field;
    QM_NATIVE_FUNCTION_SCALARS(QM_DECLARE_SCALAR)
#undef QM_DECLARE_SCALAR
#define QM_DECLARE_OBJECT(field, copy) PyObject *field;
    QM_NATIVE_FUNCTION_OBJECTS(QM_DECLARE_OBJECT)
#undef QM_DECLARE_OBJECT
    // The body's last super() lookup (call_super) that found a function: type(self) under its
    // guard, the defining class, the name, and the function found.
    struct SuperHit {
        TypeGuard type;
        Held cls;
        Held name;
        Held function;
        int visit(visitproc visit, void *arg) const {
            int r = type.visit(visit, arg);
            if (!r) r = cls.visit(visit, arg);
            if (!r) r = name.visit(visit, arg);
            if (!r) r = function.visit(visit, arg);
            return r;
        }
        void clear() {
            type.clear();
            cls.clear();
            name.clear();
            function.clear();
        }
    } super_hit;
    // The keyword-only defaults by parameter (NULL: no default), as read from `kwdefaults`
    // under the dict's guard. Functions with more keyword-only parameters than it holds look
    // their defaults up on each call.
    static constexpr Py_ssize_t kCachedKwDefaults = 4;
    struct KwDefaultsSeen {
        DictGuard dict;
        Held values[kCachedKwDefaults];
        int visit(visitproc visit, void *arg) const {
            int r = dict.visit(visit, arg);
            for (const Held &v : values) {
                if (!r) r = v.visit(visit, arg);
            }
            return r;
        }
        void clear() {
            dict.clear();
            for (Held &v : values) v.clear();
        }
    } kwdefaults_seen;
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
