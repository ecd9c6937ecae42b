// The one place where C++ exceptions become the pending Python error. Code that may throw
// (pybind11 calls, the runtime's verbs) runs inside `guarded`, which hands the interpreter
// the C API's error convention instead: NULL for an object result, false or -1 for a status.
#pragma once

#include <pybind11/pybind11.h>

#include <new>
#include <type_traits>

namespace qm {

// Thrown with the Python error left pending: nothing to fetch or restore on the way out.
struct PythonError {};

namespace detail {
// Sets the Python error for a C++ exception that is not a Python error.
void set_error_from_cxx(const char *what) noexcept;
}  // namespace detail

template <typename F>
auto guarded(F &&f) noexcept -> decltype(f()) {
    using Result = decltype(f());
    try {
        return f();
    } catch (const PythonError &) {
        // The error is pending already.
    } catch (pybind11::error_already_set &e) {
        e.restore();
    } catch (pybind11::builtin_exception &e) {
        e.set_error();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        detail::set_error_from_cxx(e.what());
    } catch (...) {
        detail::set_error_from_cxx(nullptr);
    }
    if constexpr (std::is_pointer_v<Result>) {
        return nullptr;
    } else if constexpr (std::is_same_v<Result, bool>) {
        return false;
    } else {
        return -1;
    }
}

}  // namespace qm
