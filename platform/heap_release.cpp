#include "platform/heap_release.h"

#include <malloc.h>

#include <mutex>

namespace {

std::mutex heap_settings;
int arena_limit = 0;  // [heap_settings] the smallest limit set so far; 0: none

}  // namespace

void limit_heap_arenas(int most) {
    const std::lock_guard<std::mutex> lock(heap_settings);
    if (most < 1 || (arena_limit != 0 && arena_limit <= most)) return;
    arena_limit = most;
    mallopt(M_ARENA_MAX, most);
}

void release_free_heap_memory() {
    // One at a time: a second trim would only walk the arenas the first has just walked.
    static std::mutex trimming;
    const std::lock_guard<std::mutex> lock(trimming);
    malloc_trim(0);
}
