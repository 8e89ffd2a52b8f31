// The bound on a prompt before rendering: the text measured while a body is parsed agrees with the measure of the
// parsed body, the parse stops at the context, only the members that reach the prompt count, and a body's read takes
// the working memory its prompt may need.
#include "server/prompt_bound.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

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
                  "prompt is " + std::to_string(bytes) + " tokens, the context is " + std::to_string(bytes) +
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
              "prompt is " + std::to_string(fewest) + " tokens, the context is 1000 (mivra serve -c)");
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
              "prompt is 100 tokens, the context is 100 (mivra serve -c)");
}

// A body takes from the read budget, with its bytes, the working memory of the largest prompt it can hold: no more
// text than the body has, nor than the context can take.
TEST(PromptBound, TheReadTakesWhatItsPromptMayNeed) {
    const prompt_room room{128, 2048};
    EXPECT_EQ(prompt_reading_bytes(1000, room), prompt_working_bytes(1000));
    EXPECT_EQ(prompt_reading_bytes(size_t{99} << 20, room), prompt_working_bytes(128 * 2048));
    EXPECT_GT(prompt_working_bytes(128 * 2048), request_body_budget);  // such a body is read and rendered alone
}
