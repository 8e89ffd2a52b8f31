/*
 * Runs functions on threads with stacks of a chosen size, either mapped here for one call or sized
 * through pthread attributes. run_mapped maps a stack with a guard page, runs the call on a new
 * thread and joins it. The exception is carried back through a call record, resident pages are
 * optionally counted with mincore, and the mapping is unmapped before anything is rethrown.
 * start_thread hands the new thread a heap copy of the function, which the thread deletes when it
 * ends.
 */
#include "platform/own_stack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

namespace {

size_t page_bytes() {
    // Computed once; 4096 when sysconf gives no size.
    static const size_t page = [] {
        const long n = ::sysconf(_SC_PAGESIZE);
        return n > 0 ? size_t(n) : size_t(4096);
    }();
    return page;
}

// A thread's stack of at least `stack_bytes`: the library's least, in whole pages.
size_t stack_size(size_t stack_bytes) {
    const size_t page = page_bytes();
    // Example with 4096-byte pages and a smaller PTHREAD_STACK_MIN: 100000 bytes round up to 25
    // pages, which is 102400.
    return (std::max(stack_bytes, size_t(PTHREAD_STACK_MIN)) + page - 1) / page * page;
}

// fn points at the caller's function, which outlives the thread because run_mapped joins it before
// returning.
struct call {
    const std::function<void()>* fn;
    std::exception_ptr error;
};

void* run_call(void* arg) {
    auto* c = static_cast<call*>(arg);
    try {
        (*c->fn)();
    } catch (...) {
        c->error = std::current_exception();
    }
    return nullptr;
}

// Runs the call on a mapped stack; `touched`, when given, gets the depth it reached before the stack is unmapped.
void run_mapped(size_t stack_bytes, const std::function<void()>& fn, size_t* touched) {
    const size_t page = page_bytes();
    const size_t stack = stack_size(stack_bytes);
    const size_t mapped = stack + page;  // the guard page below the stack
    // Guards against a size so close to the top of size_t that adding the guard page wraps around.
    if (mapped < stack) throw std::bad_alloc();
    void* base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    // The guard page is the lowest page of the mapping, and the stack starts just above it.
    auto* bottom = static_cast<unsigned char*>(base) + page;
    ::mprotect(base, page, PROT_NONE);

    call c{&fn, nullptr};
    pthread_attr_t attr;
    int rc = ::pthread_attr_init(&attr);
    if (rc == 0) {
        rc = ::pthread_attr_setstack(&attr, bottom, stack);
        pthread_t thread;
        if (rc == 0) rc = ::pthread_create(&thread, &attr, run_call, &c);
        if (rc == 0) ::pthread_join(thread, nullptr);
        ::pthread_attr_destroy(&attr);
    }
    if (rc == 0 && touched != nullptr) {
        std::vector<unsigned char> resident(stack / page);
        *touched = 0;
        // With MAP_NORESERVE, pages become resident only once touched. Everything from the lowest
        // resident page up to the top is counted: of 64 pages, with page 60 the lowest resident, 4
        // pages count, which is 16384 bytes.
        if (::mincore(bottom, stack, resident.data()) == 0) {
            size_t lowest = 0;
            while (lowest < resident.size() && (resident[lowest] & 1) == 0) ++lowest;
            *touched = (resident.size() - lowest) * page;
        }
    }
    ::munmap(base, mapped);
    // These checks come after the munmap, so the mapping is released on every path.
    if (rc != 0) throw std::bad_alloc();
    if (c.error) std::rethrow_exception(c.error);
}

}  // namespace

void run_on_own_stack(size_t stack_bytes, const std::function<void()>& fn) { run_mapped(stack_bytes, fn, nullptr); }

size_t measure_stack_use(size_t stack_bytes, const std::function<void()>& fn) {
    size_t touched = 0;
    run_mapped(stack_bytes, fn, &touched);
    return touched;
}

namespace {

void* run_function(void* arg) {
    // The unique_ptr deletes the function when it returns.
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    (*fn)();
    return nullptr;
}

// Starts `fn` (owned by the new thread from then on) with a stack of `stack_bytes`; the thread is detached or not.
pthread_t start_thread(size_t stack_bytes, std::function<void()> fn, bool detached) {
    pthread_attr_t attr;
    int rc = ::pthread_attr_init(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_attr_init");
    rc = ::pthread_attr_setstacksize(&attr, stack_size(stack_bytes));
    if (rc == 0 && detached) rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // On failure the function is deleted here, because the thread that would own it never started.
    auto* owned = new std::function<void()>(std::move(fn));
    pthread_t thread{};
    if (rc == 0) rc = ::pthread_create(&thread, &attr, run_function, owned);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete owned;
        throw std::system_error(rc, std::generic_category(), "cannot start a thread");
    }
    return thread;
}

}  // namespace

sized_thread::sized_thread(size_t stack_bytes, std::function<void()> fn)
    : thread_(start_thread(stack_bytes, std::move(fn), false)) {}

sized_thread::~sized_thread() { join(); }

void sized_thread::join() {
    // joined_ makes later calls, the destructor's included, do nothing.
    if (joined_) return;
    ::pthread_join(thread_, nullptr);
    joined_ = true;
}

void start_detached_thread(size_t stack_bytes, std::function<void()> fn) {
    start_thread(stack_bytes, std::move(fn), true);
}
