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

// A hold that waits for more keeps what it holds counted: the parsed body of a request waiting for the room its
// prompt needs is still in memory. Given back first, as before, it let others take that room meanwhile.
TEST(BodyBudget, AHoldThatWaitsForMoreKeepsItsBytesCounted) {
    body_budget budget(100);
    body_budget_hold waiting(budget, budget.acquire(30, milliseconds(0)), body_budget::clock::now() + std::chrono::minutes(2));
    body_budget_hold busy(budget, budget.acquire(60, milliseconds(0)));
    std::thread grower([&] { EXPECT_TRUE(waiting.resize_holding(50)); });
    // While it waits, its 30 stay taken: a newcomer finds only 10 free.
    EXPECT_EQ(budget.acquire(20, milliseconds(100)), 0u);
    EXPECT_EQ(budget.in_use(), 90u);
    busy.release();
    grower.join();
    EXPECT_EQ(waiting.bytes(), 50u);
    EXPECT_EQ(budget.in_use(), 50u);
    EXPECT_TRUE(waiting.resize_holding(10));  // shrinking never waits
    EXPECT_EQ(budget.in_use(), 10u);
}

// All the waits of one request share one deadline: a hold whose deadline has passed waiting once does not wait
// again in full when it grows a second time.
TEST(BodyBudget, TheWaitsOfOneHoldShareItsDeadline) {
    body_budget budget(100);
    body_budget_hold busy(budget, budget.acquire(90, milliseconds(0)));
    const auto deadline = body_budget::clock::now() + milliseconds(200);
    body_budget_hold hold(budget, budget.acquire(10, milliseconds(0)), deadline);
    EXPECT_FALSE(hold.resize_holding(40));
    EXPECT_GE(body_budget::clock::now(), deadline);
    const auto second = body_budget::clock::now();
    EXPECT_FALSE(hold.resize_holding(40));
    EXPECT_LT(body_budget::clock::now() - second, std::chrono::seconds(10));  // not another full wait
    EXPECT_EQ(hold.bytes(), 10u);
}

// A holder alone may take up to the largest hold, past the capacity; with another holder it waits for room within
// the capacity. The peak of a hold stays known after it is given back.
TEST(BodyBudget, AHolderAloneTakesUpToTheLargestHold) {
    body_budget budget(100, 200);
    body_budget_hold alone(budget, budget.acquire(10, milliseconds(0)));
    EXPECT_TRUE(alone.grow_to(500, milliseconds(0)));
    EXPECT_EQ(alone.bytes(), 200u);
    EXPECT_EQ(budget.acquire(1, milliseconds(10)), 0u);
    alone.release();
    EXPECT_EQ(alone.peak_bytes(), 200u);
    body_budget_hold other(budget, budget.acquire(10, milliseconds(0)));
    body_budget_hold second(budget, budget.acquire(10, milliseconds(0)));
    EXPECT_FALSE(second.grow_to(150, milliseconds(10)));  // not alone: room within the capacity only
    EXPECT_TRUE(second.grow_to(90, milliseconds(0)));
    EXPECT_EQ(budget.in_use(), 100u);
}
