// The budget of bodies being read: holds that grow as their bytes arrive, and holds that wait for each other's room.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "server/request_body.h"

using std::chrono::milliseconds;

// Three bodies each partway in, each then needing the whole budget: none can give room back before it has its own,
// so without more they all waited out their time and were refused. The one that finds them all waiting goes on past
// the budget, then gives its room back, and so each in turn; the bytes in use never pass twice the budget.
TEST(BodyBudget, HoldsThatWaitForEachOtherGoOnInTurn) {
    body_budget budget(100);
    std::vector<body_budget_hold> holds;
    for (const size_t bytes : {40, 30, 30}) holds.emplace_back(budget, budget.acquire(bytes, milliseconds(0)));
    ASSERT_EQ(budget.in_use(), 100u);
    std::atomic<int> grown{0};
    std::atomic<size_t> peak{0};
    std::vector<std::thread> bodies;
    for (body_budget_hold& hold : holds) {
        bodies.emplace_back([&] {
            if (hold.grow_to(100, std::chrono::minutes(2))) ++grown;
            size_t seen = peak;
            while (seen < budget.in_use() && !peak.compare_exchange_weak(seen, budget.in_use())) {
            }
            hold.release();
        });
    }
    for (std::thread& t : bodies) t.join();
    EXPECT_EQ(grown, 3);
    EXPECT_LE(peak, 200u);
    EXPECT_EQ(budget.in_use(), 0u);
}

// A hold that needs room while another holder is busy (not waiting) is not stuck: it waits for that one's room, and
// gets it once given back; with none given back in time it is refused and keeps what it had.
TEST(BodyBudget, AHoldWaitsForABusyHolder) {
    body_budget budget(100);
    body_budget_hold busy(budget, budget.acquire(70, milliseconds(0)));
    body_budget_hold growing(budget, budget.acquire(20, milliseconds(0)));
    EXPECT_FALSE(growing.grow_to(50, milliseconds(50)));
    EXPECT_EQ(growing.bytes(), 20u);
    std::thread giver([&] { busy.release(); });
    EXPECT_TRUE(growing.grow_to(50, std::chrono::minutes(2)));
    giver.join();
    EXPECT_EQ(growing.bytes(), 50u);
    EXPECT_EQ(budget.in_use(), 50u);
}
