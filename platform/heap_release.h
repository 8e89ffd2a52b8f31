// How the C library's heap gives memory back to the system. It keeps what a thread frees in that thread's arena
// (one arena per thread that allocates at once, up to eight per processor), for the next allocation on that arena;
// the free space at the top of an arena that is not the main one goes back only once it passes a threshold that
// large blocks raise to twice their size. After large requests served on many worker threads, a server so keeps the
// peak of each arena, although nothing holds it any more: fewer arenas share what one thread frees with the others,
// and a trim gives the free pages inside every arena back.
//
// Safe from any thread; calls at once run one after the other.
#pragma once

// Lets at most `most` arenas serve the process's threads from now on (never more than an earlier call allowed).
// Threads that already have an arena keep it; call it before the threads that allocate much are started.
void limit_heap_arenas(int most);

// Returns the free memory of every arena to the system (whole free pages inside the heaps, and the main heap's top).
void release_free_heap_memory();
