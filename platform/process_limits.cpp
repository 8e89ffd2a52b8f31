/*
 * Reads the process's soft descriptor and address-space limits with getrlimit and the default
 * thread stack with pthread attributes, and calls limit_heap_arenas(1) only when an address-space
 * limit exists.
 */
#include "platform/process_limits.h"

#include "platform/heap_release.h"

#include <pthread.h>
#include <sys/resource.h>

uint64_t open_files_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    return static_cast<uint64_t>(limit.rlim_cur);
}

uint64_t address_space_limit() {
    rlimit limit{};
    // RLIM_INFINITY and a failed read both become UINT64_MAX, the one value that callers and
    // share_heap_under_address_space_limit test for.
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return static_cast<uint64_t>(limit.rlim_cur);
}

uint64_t thread_stack_bytes() {
    constexpr uint64_t fallback = uint64_t(8) << 20;  // the usual RLIMIT_STACK
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) != 0) return fallback;
    size_t stack = 0, guard = 0;
    const bool read =
        ::pthread_attr_getstacksize(&attr, &stack) == 0 && ::pthread_attr_getguardsize(&attr, &guard) == 0;
    ::pthread_attr_destroy(&attr);
    return read && stack != 0 ? uint64_t(stack) + uint64_t(guard) : fallback;
}

void share_heap_under_address_space_limit() {
    if (address_space_limit() == UINT64_MAX) return;
    limit_heap_arenas(1);
}
