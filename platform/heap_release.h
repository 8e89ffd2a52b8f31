// Giving the heap's free memory back to the system. The C library keeps what a thread frees in that thread's
// arena (one arena per thread that allocates at once, up to eight per processor), for the next allocation of a
// thread on that arena; a block that once passed the mapping threshold raises it, so later blocks of that size come
// from the arenas too. After large requests served on many worker threads the process so keeps, arena by arena,
// the peak of each, although nothing holds it any more.
//
// Safe from any thread; calls at once run one after the other.
#pragma once

// Returns the free memory of every arena to the system (whole free pages, inside the heaps as at their tops).
void release_free_heap_memory();
