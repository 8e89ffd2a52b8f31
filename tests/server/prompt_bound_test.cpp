// The bound on a prompt before rendering and the body budget that rendering holds its memory in: the text measured
// while a body is parsed agrees with the measure of the parsed body, the parse stops at the context, only the
// members that reach the prompt count, and holders that grow at once never wait for each other.
#include "server/prompt_bound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <functional>
#include <thread>

#include "fixtures/error_of.h"
#include "server/completion_request.h"
#include "server/request_body.h"

using nlohmann::ordered_json;

namespace {

std::string parse_error(const std::string& text, std::initializer_list<const char*> keys, const prompt_room& room) {
    return error_of([&] { parse_request_body(text, keys, &room); });
}

}  // namespace

// At n_ctx = measure + 1 (longest token 1 byte) a body passes; at n_ctx = measure the parse stops with the text.
TEST(PromptBound, TheParseMeasuresAsTheParsedBody) {
    const std::string bodies[] = {
        R"({"messages":[{"role":"user","content":"hello there"}]})",
        R"({"messages":[{"role":"user","content":[{"type":"text","text":"abc"}]}],"tools":[{"type":"function",)"
        R"("function":{"name":"f","description":"d","parameters":{"type":"object","properties":{"n":{"enum":[1,2,)"
        R"(true,null,2.5]}}}}}],"max_tokens":3})",
        R"({"metadata":{"x":"not counted"},"messages":[],"tools":[]})",
        R"({"messages":"text","tools":7})",
    };
    for (const std::string& body : bodies) {
        const size_t bytes = prompt_text_bytes(parse_request_body(body, completion_body_keys));
        ASSERT_GT(bytes, 0u) << body;
        EXPECT_EQ(parse_error(body, completion_body_keys, {1, int32_t(bytes + 1)}), "") << body;
        EXPECT_EQ(parse_error(body, completion_body_keys, {1, int32_t(bytes)}),
                  "prompt is at least " + std::to_string(bytes) + " tokens, the context is " + std::to_string(bytes) +
                      " (mivra serve -c)")
            << body;
    }
}

TEST(PromptBound, OnlyKeptPromptMembersCount) {
    const std::string big(100000, 'a');
    const prompt_room room{4, 1000};  // 4000 bytes at most
    const std::string in_message = R"({"messages":[{"role":"user","content":")" + big + R"("}]})";
    const std::string in_metadata = R"({"messages":[],"metadata":")" + big + R"(","stop":")" + big + R"("})";
    const std::string in_system = R"({"messages":[],"system":")" + big + R"("})";
    const size_t fewest = (prompt_text_bytes(parse_request_body(in_message, completion_body_keys)) + 3) / 4;
    EXPECT_EQ(parse_error(in_message, completion_body_keys, room),
              "prompt is at least " + std::to_string(fewest) + " tokens, the context is 1000 (mivra serve -c)");
    EXPECT_EQ(parse_error(in_metadata, completion_body_keys, room), "");
    // "system" is a prompt member of the Anthropic body only.
    EXPECT_EQ(parse_error(in_system, completion_body_keys, room), "");
    EXPECT_NE(parse_error(in_system, {"messages", "system"}, room), "");
    // Without a room nothing is measured.
    EXPECT_NO_THROW(parse_request_body(in_message, completion_body_keys));
    // The fewest tokens round up; a longest token of 0 counts as 1.
    EXPECT_NO_THROW(check_prompt_can_fit(3996, {4, 1000}));
    EXPECT_THROW(check_prompt_can_fit(3997, {4, 1000}), std::runtime_error);
    EXPECT_THROW(check_prompt_can_fit(1000, {0, 1000}), std::runtime_error);
}

// A large array stops the parse once the measure passes the context: the tree of the rest is never built.
TEST(PromptBound, TheParseStopsAtTheContext) {
    std::string numbers = "[0";
    for (int i = 1; i < 2000000; ++i) numbers += ",0";
    const std::string body = R"({"messages":[],"tools":[{"function":{"parameters":)" + numbers + "]}}]}";
    EXPECT_EQ(parse_error(body, completion_body_keys, {128, 100}),
              "prompt is at least 100 tokens, the context is 100 (mivra serve -c)");
}

// Growing a hold gives its bytes back before it waits, so two holders that grow at once (each then done and gone)
// both get their turn instead of waiting for each other's bytes.
TEST(BodyBudget, HoldersThatGrowAtOnceDoNotWaitForEachOther) {
    body_budget budget(100);
    body_budget_hold a(budget, budget.acquire(60, std::chrono::seconds(1)));
    body_budget_hold b(budget, budget.acquire(30, std::chrono::seconds(1)));
    ASSERT_EQ(budget.in_use(), 90u);
    bool a_grew = false, b_grew = false;
    const auto grow = [&budget](body_budget_hold& hold, size_t bytes, bool& grew) {
        grew = hold.exchange(budget, bytes, std::chrono::seconds(20));
        hold.release();
    };
    std::thread grow_a(grow, std::ref(a), 100, std::ref(a_grew));
    std::thread grow_b(grow, std::ref(b), 80, std::ref(b_grew));
    grow_a.join();
    grow_b.join();
    EXPECT_TRUE(a_grew);
    EXPECT_TRUE(b_grew);
    EXPECT_EQ(budget.in_use(), 0u);
    // No room in time: nothing is held.
    body_budget_hold c(budget, budget.acquire(100, std::chrono::seconds(1)));
    body_budget_hold d;
    EXPECT_FALSE(d.exchange(budget, 10, std::chrono::milliseconds(50)));
    EXPECT_EQ(d.bytes(), 0u);
    EXPECT_EQ(budget.in_use(), 100u);
}
