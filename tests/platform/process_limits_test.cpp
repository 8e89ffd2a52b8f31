// The heap and the thread stacks under a limit of the address space, in a child process that sets the limit.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_limits.h"

namespace {

// Where an allocation is kept so that the compiler cannot drop it as unused.
void* volatile kept_block = nullptr;

// VmSize of this process in bytes; 0 when unreadable.
uint64_t mapped_bytes() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmSize:") {
            uint64_t kb = 0;
            in >> kb;
            return kb * 1024;
        }
    }
    return 0;
}

}  // namespace

// Under a limit of the address space, threads that allocate take no heap reservations of their own (64 MiB each in
// the C library's default), only their stacks, each of the size thread_stack_bytes() reports: the address space a
// program's threads take is then what it can count beforehand.
TEST(ProcessLimits, UnderAnAddressSpaceLimitThreadsTakeTheirStacksAndNoHeapOfTheirOwn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's shadow memory cannot be mapped under an address-space limit";
#endif
    constexpr int threads = 8;
    const uint64_t stack = thread_stack_bytes();
    ASSERT_GE(stack, uint64_t(64) << 10);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child's verdict is its exit code: 0 when the growth lies between the stacks and the stacks plus 16 MiB.
        const rlimit limit{uint64_t(2) << 30, RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
        share_heap_under_address_space_limit();
        const uint64_t before = mapped_bytes();
        std::vector<std::thread> running;
        int ready = 0;
        bool go = false;
        std::mutex mutex;
        std::condition_variable cv;
        for (int i = 0; i < threads; ++i) {
            running.emplace_back([&] {
                void* block = std::malloc(1000);
                kept_block = block;
                std::unique_lock<std::mutex> lock(mutex);
                ++ready;
                cv.notify_all();
                cv.wait(lock, [&] { return go; });
                std::free(block);
            });
        }
        uint64_t during = 0;
        {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [&] { return ready == threads; });
            during = mapped_bytes();
            go = true;
        }
        cv.notify_all();
        for (std::thread& t : running) t.join();
        const uint64_t grown = during - before;
        _exit(grown < threads * stack ? 11 : grown > threads * stack + (uint64_t(16) << 20) ? 12 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "11: less than the stacks were mapped, 12: more than the stacks and 16 MiB";
}
