// Deep native recursion ends in RecursionError, never in a crash.
//
// A chain of native calls with no interpreter frame in between (a native function called
// through functools.partial by another native function, for instance) uses only the C
// stack. Each call counts against the interpreter's recursion limit, as CPython's own C
// functions do, and also checks the thread's real stack: the interpreter's limit alone may
// allow more native calls than the stack holds (3.12 and later count C calls separately).
#pragma once

#include <Python.h>

#include <cstdint>

namespace qm::detail {

// Lowest usable stack address of the calling thread plus a safety margin; 0 when unknown.
std::uintptr_t stack_floor() noexcept;

class RecursionGuard {
  public:
    RecursionGuard() noexcept {
        static thread_local std::uintptr_t floor = stack_floor();
        char here;
        if (floor && reinterpret_cast<std::uintptr_t>(&here) < floor) {
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
            return;
        }
        entered_ = Py_EnterRecursiveCall(" while calling a Python object") == 0;
    }
    ~RecursionGuard() {
        if (entered_) Py_LeaveRecursiveCall();
    }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
    // False (with RecursionError set) when the call must not go deeper.
    explicit operator bool() const noexcept { return entered_; }

  private:
    bool entered_ = false;
};

}  // namespace qm::detail
