// Binding a call's arguments to a native function's parameters.
#pragma once

#include "runtime/native_function.h"

namespace qm::detail {

// The most locals the borrowing binding handles (the caller's stack array holds them).
constexpr Py_ssize_t kInlineLocals = 12;

// Binds positional and keyword arguments into `locals` (fn->nlocals slots, zeroed), taking a
// reference for each, as the interpreter does for a `def`. False with a TypeError set when the
// call does not match.
bool bind(NativeFunction *fn, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **locals);

// Binding for functions with positional parameters only, without taking references: the
// locals borrow from the caller's arguments and the defaults. Gives up (false, no error) on
// anything unusual; the full binding then runs and reports errors.
bool bind_borrowed(NativeFunction *fn, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                   PyObject **locals);

}  // namespace qm::detail
