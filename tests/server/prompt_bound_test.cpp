// The working memory of a prompt before rendering: only the members that reach the prompt count, the measure
// follows what the chat library and the tokenizer were measured to take (text, values, messages, tools and the
// squares of tools and of schema properties, the tokenizer's longest piece), never the context, the parse stops with
// the 413 refusal once the measure passes the working limit (twice the body budget: a prompt past the budget is read
// alone), and the rendered prompt is refused when its pieces could not be tokenised within that limit.
#include "server/prompt_bound.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/runtime/engine_test_vocab.h"
#include "server/completion_request.h"
#include "server/request_body.h"

using nlohmann::ordered_json;

namespace {

const prompt_room words{piece_cuts::words, {}};
const prompt_room whole{piece_cuts::none, {}};

// The meter's measure after parsing `text` with it.
size_t parsed_measure(const std::string& text, std::initializer_list<const char*> keys = completion_body_keys,
                      const prompt_room& room = words) {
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

const std::string prose_unit = "The memory of a request is bounded by its budget, and its text is cut into pieces. ";

std::string message_body(const std::string& content) {
    return ordered_json{{"messages", {{{"role", "user"}, {"content", content}}}}}.dump();
}

// A body with `count` tools, each with a schema of `properties` properties, nested `depth` objects deep.
std::string tools_body(size_t count, size_t properties, int depth = 0) {
    ordered_json props = ordered_json::object();
    for (size_t i = 0; i < properties; ++i) props["p" + std::to_string(i)] = {{"type", "string"}};
    ordered_json schema = {{"type", "object"}, {"properties", props}};
    for (int d = 0; d < depth; ++d) schema = {{"type", "object"}, {"properties", {{"inner", schema}}}};
    ordered_json tools = ordered_json::array();
    for (size_t i = 0; i < count; ++i)
        tools.push_back(
            {{"type", "function"}, {"function", {{"name", "f" + std::to_string(i)}, {"parameters", schema}}}});
    return ordered_json{{"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"tools", tools}}.dump();
}

}  // namespace

TEST(PromptBound, OnlyKeptPromptMembersCount) {
    const std::string big(100000, 'a');
    const size_t empty = parsed_measure(R"({"messages":[]})");
    const std::string in_metadata = R"({"messages":[],"metadata":")" + big + R"(","stop":")" + big + R"("})";
    const std::string in_system = R"({"messages":[],"system":")" + big + R"("})";
    EXPECT_EQ(parsed_measure(in_metadata), empty);
    // "system" is a prompt member of the Anthropic body only.
    EXPECT_EQ(parsed_measure(in_system), empty);
    EXPECT_GT(parsed_measure(in_system, {"messages", "system"}), empty + 16 * big.size());
}

// What the measure admits, by the costs measured on the chat library with the templates of the pinned tree: the
// text (about 13 to 16 bytes per byte over three renderings), the messages and their values, the tools' parsers
// (per tool and the square of the tools) and each schema's choice of properties (the square of its properties, in
// nested schemas too), and the tokenizer's longest piece (a word of 1.2 MB is one piece; a text of a vocabulary that
// is tokenised whole is one piece too).
TEST(PromptBound, TheMeasureAdmitsWhatFitsTheWorkingLimit) {
    const size_t mb = size_t{1} << 20;
    const struct {
        const char* name;
        std::string body;
        prompt_room room;
        bool fits;
    } cases[] = {
        {"3 MB of prose", message_body(text_of(3 * mb, prose_unit)), words, true},
        {"4.5 MB of prose", message_body(text_of(9 * mb / 2, prose_unit)), words, true},
        {"9 MB of prose", message_body(text_of(9 * mb, prose_unit)), words, false},
        {"3 MB of code", message_body(text_of(3 * mb, "for (i = 0; i < n; i++) {\n    sum += a[i];\n}\n")), words,
         true},
        {"3 MB of digits", message_body(text_of(3 * mb, "0123456789 ")), words, true},
        {"a word of 100 KB", message_body(std::string(100000, 'a')), words, true},
        {"a word of 600 KB", message_body(std::string(600000, 'a')), words, true},
        {"a word of 1.2 MB", message_body(std::string(1200000, 'a')), words, false},
        {"1.2 MB of blanks", message_body(std::string(1200000, ' ')), words, false},
        {"300 KB of prose tokenised whole", message_body(text_of(300000, prose_unit)), whole, true},
        {"1 MB of prose tokenised whole", message_body(text_of(mb, prose_unit)), whole, false},
        {"3000 messages", ordered_json{{"messages", std::vector<ordered_json>(3000, {{"role", "user"},
                                                                                   {"content", "a word"}})}}
                              .dump(),
         words, true},
        {"20000 messages", ordered_json{{"messages", std::vector<ordered_json>(20000, {{"role", "user"},
                                                                                    {"content", "a word"}})}}
                               .dump(),
         words, false},
        {"100 tools", tools_body(100, 3), words, true},
        {"1000 tools", tools_body(1000, 1), words, true},
        {"2000 tools", tools_body(2000, 1), words, false},
        {"a schema of 500 properties", tools_body(1, 500), words, true},
        {"a schema of 1500 properties", tools_body(1, 1500), words, true},
        {"a schema of 2000 properties", tools_body(1, 2000), words, false},
        {"a nested schema of 2000 properties", tools_body(1, 2000, 3), words, false},
        {"a million numbers in a tool's parameters",
         R"({"messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":{"junk":[)" +
             text_of(1999999, "0,") + "0]}}}]}",
         words, false},
    };
    for (const auto& c : cases) {
        prompt_meter meter(c.room);
        bool refused = false;
        try {
            parse_request_body(c.body, completion_body_keys, &meter);
        } catch (const prompt_too_large&) {
            refused = true;
        }
        // A large body may be refused by the floor of its measure, before the meter has seen it.
        const size_t floor = prompt_measure_floor(c.body, completion_body_keys);
        EXPECT_EQ(!refused, c.fits) << c.name << ": " << (meter.working_bytes() >> 20) << " MB";
        EXPECT_EQ(std::max(meter.working_bytes(), floor) <= prompt_working_limit, c.fits) << c.name;
        if (!refused) {
            EXPECT_LE(floor, meter.working_bytes()) << c.name;
        }
    }
}

// The properties of each schema count by their own square, however the schemas nest, and only in the tools.
TEST(PromptBound, PropertiesCountPerSchema) {
    // `schemas` sibling schemas of `each` properties, as the properties of a tool's parameters.
    const auto nested = [](size_t schemas, size_t each) {
        ordered_json outer = ordered_json::object();
        for (size_t s = 0; s < schemas; ++s) {
            ordered_json inner = ordered_json::object();
            for (size_t i = 0; i < each; ++i) inner["p" + std::to_string(i)] = {{"type", "string"}};
            outer["s" + std::to_string(s)] = {{"type", "object"}, {"properties", inner}};
        }
        ordered_json parameters = {{"type", "object"}, {"properties", outer}};
        const ordered_json tool = {{"type", "function"}, {"function", {{"name", "f"}, {"parameters", parameters}}}};
        return ordered_json{{"messages", ordered_json::array()}, {"tools", ordered_json::array({tool})}}.dump();
    };
    const size_t square = 48 * 400 * 400;
    const size_t one = parsed_measure(nested(1, 400));
    const size_t two = parsed_measure(nested(2, 400));
    const size_t flat = parsed_measure(nested(1, 800));
    EXPECT_GT(two - one, square);
    EXPECT_LT(two - one, square + square / 4);  // and the 400 more properties' values
    EXPECT_GT(flat - one, 3 * square);
    // A member named "properties" in a message is a value like any other.
    ordered_json in_message = {
        {"messages", {{{"role", "user"}, {"content", "hi"}, {"properties", ordered_json::object()}}}}};
    for (int i = 0; i < 800; ++i) in_message["messages"][0]["properties"]["p" + std::to_string(i)] = 1;
    EXPECT_LT(parsed_measure(in_message.dump()), flat / 4);
}

// A large array stops the parse once the measure passes the working limit, with the 413 refusal: the tree of the
// rest is never built. A body of a megabyte or more whose floor is past the limit is refused before its parse even
// begins. The refusal names the limit.
TEST(PromptBound, TheParseStopsAtTheWorkingLimit) {
    const auto numbers_body = [](int count) {
        std::string numbers = "[0";
        for (int i = 1; i < count; ++i) numbers += ",0";
        return R"({"messages":[],"tools":[{"function":{"parameters":)" + numbers + "]}}]}";
    };
    prompt_meter meter(words);
    EXPECT_THROW(parse_request_body(numbers_body(400000), completion_body_keys, &meter), prompt_too_large);
    EXPECT_GT(meter.working_bytes(), prompt_working_limit);
    EXPECT_LT(meter.working_bytes(), prompt_working_limit + 4096);
    prompt_meter unused(words);
    EXPECT_THROW(parse_request_body(numbers_body(2000000), completion_body_keys, &unused), prompt_too_large);
    EXPECT_EQ(unused.working_bytes(), prompt_meter(words).working_bytes());  // nothing of it was parsed
    EXPECT_EQ(prompt_too_large().what(), std::string("the messages and tools of this request need more than 128 MB of "
                                                     "memory to render and count; send less text"));
}

// The rendered prompt is measured by its real pieces: prose of 3 MB is cut into small ones, a word of 1.2 MB is one
// piece too large to tokenise within the working limit, and so is prose of a vocabulary tokenised whole past 1 MB.
TEST(PromptBound, TheRenderedPromptIsMeasuredByItsPieces) {
    const test_vocab qwen2;
    const test_vocab spm("ggml-vocab-llama-spm.gguf");
    const piecewise_tokenizer words_tokenizer(qwen2.model, qwen2.vocab);
    const piecewise_tokenizer whole_tokenizer(spm.model, spm.vocab);
    const std::string prose = text_of(3u << 20, prose_unit);
    EXPECT_NO_THROW(check_prompt_tokenizing(prose, words_tokenizer));
    EXPECT_LT(prompt_tokenizing_bytes(prose, words_tokenizer), 48u << 20);
    EXPECT_THROW(check_prompt_tokenizing(prose.substr(0, 200000) + std::string(1200000, 'a'), words_tokenizer),
                 prompt_too_large);
    EXPECT_NO_THROW(check_prompt_tokenizing(prose.substr(0, 300000), whole_tokenizer));
    EXPECT_NO_THROW(check_prompt_tokenizing(prose.substr(0, 600000), whole_tokenizer));
    EXPECT_THROW(check_prompt_tokenizing(prose.substr(0, 1200000), whole_tokenizer), prompt_too_large);
}

// A hold grows to what the parsed prompt needs when the read took less, and shrinks when it took more.
TEST(PromptBound, TheHoldFollowsTheMeasure) {
    body_budget budget(100);
    body_budget_hold hold(budget, budget.acquire(10, std::chrono::milliseconds(0)));
    ASSERT_TRUE(hold.resize_to(60, std::chrono::milliseconds(0)));
    EXPECT_EQ(budget.in_use(), 60u);
    ASSERT_TRUE(hold.resize_to(20, std::chrono::milliseconds(0)));
    EXPECT_EQ(budget.in_use(), 20u);
    body_budget_hold other(budget, budget.acquire(70, std::chrono::milliseconds(0)));
    EXPECT_FALSE(hold.resize_to(40, std::chrono::milliseconds(10)));  // no room: nothing held then
    EXPECT_EQ(budget.in_use(), 70u);
    other.release();
    body_budget_hold none;
    EXPECT_TRUE(none.resize_to(40, std::chrono::milliseconds(0)));
    EXPECT_EQ(budget.in_use(), 0u);
}
