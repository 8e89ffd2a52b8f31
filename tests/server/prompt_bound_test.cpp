// The working memory of a prompt before rendering: the measure taken while a body is parsed agrees with the measure
// of the parsed body, only the members that reach the prompt count, the parse stops with the 413 refusal once the
// measure passes the read budget, the measure depends on the text alone (never on a context), and the read of a
// body takes at least what its prompt may need.
#include "server/prompt_bound.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures/error_of.h"
#include "server/completion_request.h"
#include "server/request_body.h"

using nlohmann::ordered_json;

namespace {

const prompt_room words{true};
const prompt_room fragments{false};

// The meter's measure after parsing `text` with it.
size_t parsed_measure(const std::string& text, std::initializer_list<const char*> keys, const prompt_room& room) {
    prompt_meter meter(room);
    parse_request_body(text, keys, &meter);
    return meter.working_bytes();
}

std::string text_of(size_t bytes, const std::string& unit) {
    std::string text;
    while (text.size() < bytes) text += unit;
    text.resize(bytes);
    return text;
}

}  // namespace

TEST(PromptBound, TheParseMeasuresAsTheParsedBody) {
    const std::string bodies[] = {
        R"({"messages":[{"role":"user","content":"hello there"}]})",
        R"({"messages":[{"role":"user","content":[{"type":"text","text":"abc"}]}],"tools":[{"type":"function",)"
        R"("function":{"name":"f","description":"d","parameters":{"type":"object","properties":{"n":{"enum":[1,2,)"
        R"(true,null,2.5]}}}}}],"max_tokens":3})",
        R"({"metadata":{"x":"not counted"},"messages":[],"tools":[]})",
        R"({"messages":"text 0123456789 )" + std::string(100, 'z') + R"(","tools":7})",
    };
    for (const std::string& body : bodies) {
        for (const prompt_room& room : {words, fragments}) {
            const size_t walked = prompt_working_bytes(parse_request_body(body, completion_body_keys), room);
            EXPECT_EQ(parsed_measure(body, completion_body_keys, room), walked) << body;
            EXPECT_LE(walked, prompt_reading_bytes(body.size())) << body;
        }
    }
}

TEST(PromptBound, OnlyKeptPromptMembersCount) {
    const std::string big(100000, 'a');
    const size_t empty = parsed_measure(R"({"messages":[]})", completion_body_keys, words);
    const std::string in_metadata = R"({"messages":[],"metadata":")" + big + R"(","stop":")" + big + R"("})";
    const std::string in_system = R"({"messages":[],"system":")" + big + R"("})";
    EXPECT_EQ(parsed_measure(in_metadata, completion_body_keys, words), empty);
    // "system" is a prompt member of the Anthropic body only.
    EXPECT_EQ(parsed_measure(in_system, completion_body_keys, words), empty);
    EXPECT_GT(parsed_measure(in_system, {"messages", "system"}, words), empty + big.size());
}

// What a byte costs follows what the tokenizer does with it: words of ordinary length cheapest, digits and runs
// without a blank (one long word to merge) dearer, and a vocabulary that merges whole fragments dearer still.
TEST(PromptBound, TheCostFollowsTheText) {
    const auto cost = [](const std::string& text, const prompt_room& room) {
        prompt_meter meter(room);
        meter.add_text(text);
        return meter.working_bytes();
    };
    const size_t n = 100000;
    const std::string prose = text_of(n, "the memory of a request is bounded by its budget. ");
    const std::string digits = text_of(n, "0123456789 ");
    const std::string one_word(n, 'a');
    const std::string blanks(n, ' ');
    EXPECT_LT(cost(prose, words), cost(digits, words));
    EXPECT_LT(cost(digits, words), cost(one_word, words));
    EXPECT_EQ(cost(blanks, words), cost(one_word, words));
    EXPECT_LT(cost(prose, words), cost(prose, fragments));
    // About 40 bytes per byte of prose, so a message of 1.5 MB fits the budget; a long word of 400 KB does not.
    EXPECT_LT(cost(text_of(1500000, "the memory of a request is bounded by its budget. "), words), request_body_budget);
    EXPECT_GT(cost(std::string(400000, 'a'), words), request_body_budget);
}

// A large array stops the parse once the measure passes the budget, with the 413 refusal: the tree of the rest is
// never built. A body just under it is parsed whole.
TEST(PromptBound, TheParseStopsAtTheBudget) {
    std::string numbers = "[0";
    for (int i = 1; i < 2000000; ++i) numbers += ",0";
    const std::string body = R"({"messages":[],"tools":[{"function":{"parameters":)" + numbers + "]}}]}";
    prompt_meter meter(words);
    EXPECT_THROW(parse_request_body(body, completion_body_keys, &meter), prompt_too_large);
    EXPECT_GT(meter.working_bytes(), request_body_budget);
    EXPECT_LT(meter.working_bytes(), request_body_budget + 4096);
    EXPECT_EQ(prompt_too_large().what(), std::string("the messages and tools of this request need more than 64 MB of "
                                                     "memory to render and count; send less text"));
    const std::string fits = R"({"messages":[{"role":"user","content":")" + text_of(1000000, "a word ") + R"("}]})";
    EXPECT_LT(parsed_measure(fits, completion_body_keys, words), request_body_budget);
}

// The read takes, with a body's bytes, the most its prompt may need: at least the measure of any body of that size
// (values of two bytes each, a long word), and the same whatever the context.
TEST(PromptBound, TheReadTakesWhatItsPromptMayNeed) {
    std::string zeros = "[0";
    for (int i = 1; i < 5000; ++i) zeros += ",0";
    const std::string values = R"({"messages":)" + zeros + "]}";
    const std::string word = R"({"messages":")" + std::string(10000, 'a') + R"("})";
    const std::string nested = R"({"messages":)" + std::string(100, '[') + std::string(100, ']') + "}";
    for (const std::string& body : {values, word, nested}) {
        for (const prompt_room& room : {words, fragments})
            EXPECT_LE(parsed_measure(body, completion_body_keys, room), prompt_reading_bytes(body.size()));
    }
}
