/*
 * Reads the calling thread's CPU clock and returns it as seconds.
 */
#include "platform/thread_cpu_time.h"

#include <time.h>

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}
