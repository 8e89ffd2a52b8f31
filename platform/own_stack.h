// Threads with stacks of a chosen size. Calls that need a deeper stack than the thread they come from may have run on
// a thread of their own whose stack is mapped for the call and unmapped after it, so that what the call touched goes
// back to the system at once; threads that need less than a default thread's 8 MiB reserve only what they need.
// Linux: pthread attributes; a call's own stack is an anonymous MAP_NORESERVE mapping with a PROT_NONE guard page
// below it, handed to pthread_create.
// No state of our own; safe from any thread.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

// Runs `fn` on a new thread with a stack of `stack_bytes` (rounded up to whole pages), waits for it and rethrows what
// it threw. Throws std::bad_alloc when the stack cannot be mapped or the thread cannot be started (no memory, or the
// address-space limit).
void run_on_own_stack(size_t stack_bytes, const std::function<void()>& fn);

// As run_on_own_stack, and returns how deep the call went: the bytes of its stack, counted in whole pages from the
// top, that it touched (the thread's own start-up use included).
size_t measure_stack_use(size_t stack_bytes, const std::function<void()>& fn);

// A thread with a stack of a chosen size, which the C library maps (with a guard page below it) and, unlike the 8 MiB
// of a default thread, reserves no more address space than asked: threads that serve requests need far less, and
// under a limit of the address space each reservation counts in full. Joined by its owner (at the latest by the
// destructor). Not copyable or movable.
class sized_thread {
public:
    // Starts `fn`; throws std::system_error when the thread cannot be started (no room for its stack, or no more
    // threads).
    sized_thread(size_t stack_bytes, std::function<void()> fn);
    ~sized_thread();
    sized_thread(const sized_thread&) = delete;
    sized_thread& operator=(const sized_thread&) = delete;

    // Waits for the thread to end. Once only; the destructor does it when nobody did.
    void join();

private:
    pthread_t thread_;
    bool joined_ = false;
};

// Starts `fn` on a detached thread with a stack of `stack_bytes`; throws std::system_error when it cannot be started.
void start_detached_thread(size_t stack_bytes, std::function<void()> fn);
