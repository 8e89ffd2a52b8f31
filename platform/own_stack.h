// Calls that need a deeper stack than the thread they come from may have: each runs on a thread of its own whose
// stack is mapped for the call and unmapped after it, so that what the call touched goes back to the system at once.
// Linux: an anonymous MAP_NORESERVE mapping with a PROT_NONE guard page below it, handed to pthread_create.
// No state of our own; safe from any thread.
#pragma once

#include <cstddef>
#include <functional>

// Runs `fn` on a new thread with a stack of `stack_bytes` (rounded up to whole pages), waits for it and rethrows what
// it threw. Throws std::bad_alloc when the stack cannot be mapped or the thread cannot be started (no memory, or the
// address-space limit).
void run_on_own_stack(size_t stack_bytes, const std::function<void()>& fn);

// As run_on_own_stack, and returns how deep the call went: the bytes of its stack, counted in whole pages from the
// top, that it touched (the thread's own start-up use included).
size_t measure_stack_use(size_t stack_bytes, const std::function<void()>& fn);
