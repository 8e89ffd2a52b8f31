// The budget of bodies being read: holds that grow as their bytes arrive, holds that wait for each other's room,
// other accounts' shares and the lane of the user's small requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "fixtures/wait_for.h"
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

namespace {

budget_taker reading_of(uint64_t account) { return {account, true}; }
budget_taker working_of(uint64_t account) { return {account, false}; }

}  // namespace

// Other accounts' bodies hold room within their shares while they arrive, whatever room the budget has: one account
// its own share, all of them theirs together; the user's requests take the rest. Once whole, another account's body
// may take room for its work as the user's may, alone past the capacity too; a body still arriving never goes alone.
TEST(BodyBudget, OtherAccountsReadWithinTheirShares) {
    body_budget budget(100, 200, {30, 50});
    const struct {
        const char* name;
        std::optional<uint64_t> account;
        bool reading;
        size_t bytes;
        size_t taken;
    } steps[] = {
        {"account 1 within its share", 1, true, 25, 25},
        {"account 1 past its share", 1, true, 10, 0},
        {"account 2 within its share", 2, true, 20, 20},
        {"account 3 past the others' share", 3, true, 10, 0},
        {"account 3 within it", 3, true, 5, 5},
        {"the user takes the rest", std::nullopt, false, 50, 50},
        {"the budget is full for the user", std::nullopt, false, 1, 0},
    };
    std::vector<body_budget_hold> holds;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const budget_taker taker{step.account, step.reading};
        const size_t taken = budget.acquire(step.bytes, milliseconds(0), 0, taker);
        EXPECT_EQ(taken, step.taken);
        if (taken) holds.emplace_back(budget, taken, body_budget_hold::clock::time_point::max(), taker);
    }
    EXPECT_EQ(budget.others_in_use(), 50u);
    EXPECT_EQ(budget.account_in_use(1), 25u);
    holds.clear();
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_EQ(budget.others_in_use(), 0u);
    EXPECT_EQ(budget.account_in_use(1), 0u);

    // Alone: a whole body of another account takes what its work needs, up to the largest hold; one still arriving
    // does not, and its hold keeps what it had.
    body_budget_hold arriving(budget, budget.acquire(10, milliseconds(0), 0, reading_of(1)),
                              body_budget_hold::clock::time_point::max(), reading_of(1));
    EXPECT_FALSE(arriving.grow_to(150, milliseconds(0)));
    EXPECT_EQ(arriving.bytes(), 10u);
    arriving.body_arrived();
    EXPECT_TRUE(arriving.grow_to(150, milliseconds(0)));
    EXPECT_EQ(budget.account_in_use(1), 150u);
}

// The user's requests come first: while one waits for room, another account's request takes none (at once), and one
// that was already waiting gives up, so that it gives back what it holds; the user's request then gets the room.
TEST(BodyBudget, OtherAccountsYieldToAWaitingRequestOfTheUser) {
    body_budget budget(100, 100, {60, 80});
    body_budget_hold other_waiting(budget, budget.acquire(40, milliseconds(0), 0, working_of(1)),
                                   body_budget_hold::clock::now() + std::chrono::minutes(2), working_of(1));
    body_budget_hold users(budget, budget.acquire(40, milliseconds(0)));
    std::atomic<int> other_result{-1};
    std::thread other([&] {
        other_result = other_waiting.resize_holding(70) ? 1 : 0;  // waits for room the user holds
        if (other_result == 0) other_waiting.release();               // refused: its request gives up its room
    });
    // The user's second request waits for room: the other account's wait ends, and its room comes back.
    body_budget_hold second(budget, 0);
    EXPECT_TRUE(second.grow_to(50, std::chrono::minutes(2)));
    other.join();
    EXPECT_EQ(other_result.load(), 0);
    EXPECT_EQ(budget.others_in_use(), 0u);
    // While a request of the user waits, another account gets nothing, not even room that is free.
    std::thread waiter([&] { body_budget_hold(budget, budget.acquire(30, std::chrono::minutes(2))); });
    ASSERT_TRUE(wait_for(std::chrono::minutes(1), [&] { return budget.user_waits(); }));
    EXPECT_EQ(budget.acquire(5, milliseconds(0), 0, working_of(2)), 0u);
    users.release();
    waiter.join();
    EXPECT_FALSE(budget.user_waits());
    EXPECT_EQ(budget.acquire(5, milliseconds(0), 0, working_of(2)), 5u);
}

// A request moves its hold to the lane of the user's small requests once its body is whole, and on to the main budget
// when its prompt needs more; the memory it holds stays counted in one of them all along, and what another account
// holds stays its own.
TEST(BodyBudget, WorkingRoomMovesBetweenTheLaneAndTheBudget) {
    const size_t lane_before = small_request_lane().in_use();
    const size_t main_before = api_body_budget().in_use();
    {
        body_budget_hold users(api_body_budget(), api_body_budget().acquire(1 << 20, milliseconds(0)),
                               body_budget_hold::clock::now() + std::chrono::seconds(30),
                               budget_taker{std::nullopt, true});
        ASSERT_TRUE(hold_working_room(users, 3u << 20));
        EXPECT_EQ(users.budget(), &small_request_lane());
        EXPECT_EQ(small_request_lane().in_use(), lane_before + (3u << 20));
        EXPECT_EQ(api_body_budget().in_use(), main_before);
        ASSERT_TRUE(hold_working_room(users, small_request_bytes + 1));  // its prompt needs more: the main budget
        EXPECT_EQ(users.budget(), &api_body_budget());
        EXPECT_EQ(small_request_lane().in_use(), lane_before);
        EXPECT_EQ(api_body_budget().in_use(), main_before + small_request_bytes + 1);
        ASSERT_TRUE(hold_working_room(users, 1u << 20));  // then less: it stays where its parse is
        EXPECT_EQ(users.budget(), &api_body_budget());
        EXPECT_EQ(api_body_budget().in_use(), main_before + (1u << 20));

        const budget_taker other{7, true};
        body_budget_hold others(api_body_budget(), api_body_budget().acquire(1 << 20, milliseconds(0), 0, other),
                                body_budget_hold::clock::now() + std::chrono::seconds(30), other);
        ASSERT_TRUE(hold_working_room(others, 3u << 20));  // another account's small request: the main budget
        EXPECT_EQ(others.budget(), &api_body_budget());
        EXPECT_EQ(api_body_budget().account_in_use(7), 3u << 20);
    }
    EXPECT_EQ(small_request_lane().in_use(), lane_before);
    EXPECT_EQ(api_body_budget().in_use(), main_before);
    EXPECT_EQ(api_body_budget().account_in_use(7), 0u);
}

// A request whose client has gone stops waiting for room (within a quarter of a second of being asked), and its hold
// keeps what it had for its caller to give back; without that it waited out the whole of its time, holding its body.
TEST(BodyBudget, AWaitEndsWhenItsClientHasGone) {
    body_budget budget(100);
    body_budget_hold busy(budget, budget.acquire(90, milliseconds(0)));
    body_budget_hold waiting(budget, budget.acquire(10, milliseconds(0)),
                             body_budget_hold::clock::now() + std::chrono::minutes(10));
    std::atomic<bool> gone{false};
    waiting.give_up_when([&] { return gone.load(); });
    std::atomic<int> grown{-1};
    std::thread waiter([&] { grown = waiting.resize_holding(50) ? 1 : 0; });
    EXPECT_FALSE(wait_for(milliseconds(300), [&] { return grown.load() >= 0; }));  // it waits while its client is there
    gone = true;
    ASSERT_TRUE(wait_for(std::chrono::minutes(1), [&] { return grown.load() >= 0; }));
    waiter.join();
    EXPECT_EQ(grown.load(), 0);
    EXPECT_EQ(waiting.bytes(), 10u);
}
