// Traceback entries and frame objects for native functions, made the way compiled
// extensions make them: one code object per function, a frame over the module's globals.
#pragma once

#include <Python.h>

#include "runtime/native_function.h"

namespace qm::detail {

// Prepends an entry naming `fn` to the traceback of the pending error. Leaves the error
// itself unchanged, even when the entry cannot be made.
[[gnu::cold]] void add_traceback_entry(NativeFunction *fn);

// A new frame object standing for `fn` (not started: f_lasti as a frame that has not run),
// or NULL with an error set.
PyObject *new_function_frame(NativeFunction *fn);

}  // namespace qm::detail
