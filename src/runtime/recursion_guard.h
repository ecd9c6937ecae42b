// Deep native recursion ends in RecursionError, never in a crash.
//
// A chain of native calls with no interpreter frame in between (a native function called
// through functools.partial by another native function, for instance) uses only the C
// stack. Each thread counts its nested native calls. Past a shallow depth every further
// call also counts against the interpreter's recursion limit (Py_EnterRecursiveCall, as
// CPython's own C functions do), and every call checks the thread's real stack, since the
// interpreter's limit alone may allow more native calls than the stack holds (3.12 and later
// count C calls separately). The shallow calls, nearly all of them, pay for a thread-local
// counter only.
#pragma once

#include <Python.h>

#include <cstdint>

namespace qm::detail {

// Lowest usable stack address of the calling thread plus a safety margin; 1 when unknown.
std::uintptr_t stack_floor() noexcept;

struct NativeDepth {
    unsigned depth;
    std::uintptr_t floor;  // 0 until first used on the thread
};

// initial-exec: one load from the thread pointer, with no call into the dynamic loader.
extern thread_local NativeDepth native_depth [[gnu::tls_model("initial-exec")]];

class RecursionGuard {
  public:
    // Native calls nested less deeply than this leave the interpreter's counter alone.
    static constexpr unsigned kShallow = 32;

    RecursionGuard() noexcept {
        NativeDepth &d = native_depth;
        if (!d.floor) [[unlikely]]
            d.floor = stack_floor();
        char here;
        if (reinterpret_cast<std::uintptr_t>(&here) < d.floor) [[unlikely]] {
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
            return;
        }
        if (d.depth >= kShallow) [[unlikely]] {
            if (Py_EnterRecursiveCall(" while calling a Python object") != 0) return;
            counted_ = true;
        }
        ++d.depth;
        entered_ = true;
    }
    ~RecursionGuard() {
        if (!entered_) return;
        --native_depth.depth;
        if (counted_) Py_LeaveRecursiveCall();
    }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
    // False (with RecursionError set) when the call must not go deeper.
    explicit operator bool() const noexcept { return entered_; }

  private:
    bool entered_ = false;
    bool counted_ = false;
};

}  // namespace qm::detail
