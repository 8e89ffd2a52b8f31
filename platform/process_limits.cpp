#include "platform/process_limits.h"

#include <sys/resource.h>

uint64_t open_files_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    return static_cast<uint64_t>(limit.rlim_cur);
}
