// Limits the system sets on this process, read for messages and sizes that depend on them, and the one setting of the
// C library's heap that such a limit calls for. No state of our own; safe from any thread.
#pragma once

#include <cstdint>

// The number of descriptors this process may have open (the soft RLIMIT_NOFILE); 0 when it cannot be read.
uint64_t open_files_limit();
// The address space this process may map in all (the soft RLIMIT_AS), in bytes; UINT64_MAX without a limit or when
// it cannot be read. A child never gets more than this: only a privileged process may raise a limit it inherits.
uint64_t address_space_limit();

// The address space the stack of each new thread takes: the process's default thread stack size (RLIMIT_STACK at
// start, or the C library's own default without one) and its guard page. A limit of the address space counts all of
// it, however little of its stack a thread touches.
uint64_t thread_stack_bytes();

// Under a limit of the address space, makes every thread allocate from the process's one main heap. The C library
// otherwise gives each thread that allocates an arena of its own (up to eight per CPU), and each arena reserves
// 64 MiB of address space (128 MiB while it is made) whatever it holds: under such a limit those reservations count
// as memory, so a few threads would take what was found free for the program's real needs and then fail allocations
// that fit many times over. Without a limit nothing changes. Call at program start, before a second thread
// allocates; later calls change nothing for arenas already made.
void share_heap_under_address_space_limit();
