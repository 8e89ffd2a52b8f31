// Calls on a stack of their own: one that goes far deeper than a thread's 8 MiB runs whole, its depth is measured in
// the pages it touched, what it throws comes back to the caller, a stack that cannot be mapped is std::bad_alloc, and
// the stack's memory goes back to the system when the call returns.
#include "platform/own_stack.h"

#include <gtest/gtest.h>

#include <fstream>
#include <new>
#include <stdexcept>

namespace {

// Descends `levels` frames of about a kilobyte each; every frame is read again after the call below it returns, so
// none can be folded into a loop.
__attribute__((noinline)) size_t descend(size_t levels, volatile char* above = nullptr) {
    volatile char frame[1000];
    frame[0] = char(levels);
    frame[sizeof frame - 1] = above != nullptr ? above[0] : 0;
    if (levels == 0) return 0;
    const size_t below = descend(levels - 1, frame);
    return below + 1 + size_t(frame[sizeof frame - 1] - frame[sizeof frame - 1]);
}

long resident_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

TEST(OwnStack, ACallDeeperThanAThreadsStackRunsWhole) {
    size_t reached = 0;
    run_on_own_stack(size_t{96} << 20, [&] { reached = descend(48 * 1024); });  // about 48 MB of frames
    EXPECT_EQ(reached, 48u * 1024u);
}

TEST(OwnStack, TheDepthIsWhatTheCallTouched) {
    const size_t shallow = measure_stack_use(size_t{64} << 20, [] { descend(1024); });
    const size_t deep = measure_stack_use(size_t{64} << 20, [] { descend(16 * 1024); });
    EXPECT_GE(shallow, size_t{1000} * 1024);
    EXPECT_LT(shallow, size_t{4} << 20);
    EXPECT_GE(deep - shallow, size_t{1000} * 15 * 1024);
    EXPECT_LT(deep, size_t{48} << 20);
}

TEST(OwnStack, FailuresComeBackToTheCaller) {
    EXPECT_THROW(run_on_own_stack(size_t{1} << 20, [] { throw std::runtime_error("from the call"); }),
                 std::runtime_error);
    bool ran = false;
    EXPECT_THROW(run_on_own_stack(size_t{1} << 62, [&] { ran = true; }), std::bad_alloc);
    EXPECT_FALSE(ran);
}

TEST(OwnStack, TheStacksMemoryIsGivenBackWhenTheCallReturns) {
    const long before = resident_kb();
    run_on_own_stack(size_t{256} << 20, [] { descend(200 * 1024); });  // about 200 MB touched
    const long after = resident_kb();
    EXPECT_LT(after - before, 64 * 1024) << "resident before " << before << " kB, after " << after << " kB";
}
