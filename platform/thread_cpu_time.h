// The processor time the calling thread has used: what measures a piece of work on a busy machine, where the time
// on the clock also counts the other programs that ran meanwhile.
// Linux: clock_gettime(CLOCK_THREAD_CPUTIME_ID). No state; safe from any thread.
#pragma once

// Seconds of processor time (user and system) the calling thread has used since it started.
double thread_cpu_seconds();
