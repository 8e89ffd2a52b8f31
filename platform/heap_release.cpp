#include "platform/heap_release.h"

#include <malloc.h>

#include <mutex>

void release_free_heap_memory() {
    // One at a time: a second trim would only walk the arenas the first has just walked.
    static std::mutex trimming;
    const std::lock_guard<std::mutex> lock(trimming);
    malloc_trim(0);
}
