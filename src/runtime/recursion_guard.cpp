#include "runtime/recursion_guard.h"

#if defined(__linux__)
#include <pthread.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace qm::detail {

thread_local NativeDepth native_depth [[gnu::tls_model("initial-exec")]] = {0, 0};

namespace {
// What a native body may use between two checks (several library calls deep), with room for
// sanitizer builds, whose frames are larger.
constexpr std::uintptr_t kMargin = 256 * 1024;
}  // namespace

std::uintptr_t stack_floor() noexcept {
#if defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 1;
    void *base = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || !base || size <= 2 * kMargin) return 1;
    return reinterpret_cast<std::uintptr_t>(base) + kMargin;
#elif defined(_WIN32)
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    if (!low || high - low <= 2 * kMargin) return 1;
    return static_cast<std::uintptr_t>(low) + kMargin;
#else
    return 1;
#endif
}

}  // namespace qm::detail
