// The chat layer over llama-common, with the real Qwen3 and gpt-oss templates and the real qwen2 vocabulary, and the
// pool of template sets that lets prompts render on several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "common/small_stack.h"
#include "engine/runtime/chat_session.h"
#include "engine/runtime/chat_template_pool.h"
#include "engine/runtime/engine_test_vocab.h"
#include "fixtures/wait_for.h"
#include "nlohmann/json.hpp"

namespace {

const test_vocab& vocab() {
    static test_vocab v;
    return v;
}

token_text piece(const std::string& text, int32_t token) {
    token_text in;
    in.append(text, token);
    return in;
}

common_chat_templates_inputs user_says(const std::string& text) {
    common_chat_templates_inputs inputs;
    common_chat_msg msg;
    msg.role = "user";
    msg.content = text;
    inputs.messages.push_back(msg);
    return inputs;
}

}  // namespace

// Pieces "ab", "" (a token with no text), "c" + the first byte of "é", the second byte + "d".
TEST(ChatInput, RangesHandOutEveryTokenOnce) {
    token_text in;
    in.append("ab", 1);
    in.append("", 2);
    in.append("c\xC3", 3);
    in.append("\xA9" "d", 4);
    ASSERT_EQ(in.str(), "abc\xC3\xA9" "d");

    for (size_t cut = 0; cut <= in.size(); ++cut) {
        token_text head = in.sub(0, cut), tail = in.sub(cut);
        EXPECT_EQ(head.str() + tail.str(), in.str()) << cut;
        std::vector<int32_t> all = head.tokens();
        all.insert(all.end(), tail.tokens().begin(), tail.tokens().end());
        EXPECT_EQ(all, (std::vector<int32_t>{1, 2, 3, 4})) << cut;
    }
    // A range starting inside token 3's piece holds only the tokens that start after it.
    EXPECT_EQ(in.sub(3, 1).str(), "\xC3");
    EXPECT_TRUE(in.sub(3, 1).tokens().empty());
    EXPECT_EQ(in.sub(3, 10).tokens(), (std::vector<int32_t>{4}));

    token_text cut = in;
    cut.truncate(3);
    EXPECT_EQ(cut.str(), "abc");
    EXPECT_EQ(cut.tokens(), (std::vector<int32_t>{1, 2, 3}));
    cut.truncate(2);
    EXPECT_EQ(cut.tokens(), (std::vector<int32_t>{1}));  // token 2's empty piece starts at 2: gone with "c"

    // Appending an input shifts its offsets: the tail of the joined text holds the appended tokens.
    token_text joined = piece("xy", 7);
    joined.append(in);
    EXPECT_EQ(joined.str(), "xyabc\xC3\xA9" "d");
    EXPECT_EQ(joined.sub(2).tokens(), (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(joined.sub(0, 2).tokens(), (std::vector<int32_t>{7}));
}

TEST(ChatSession, Qwen3StreamsToolCallThatFinishMatches) {
    auto templates = vocab().templates("Qwen-Qwen3-0.6B.jinja");
    common_chat_templates_inputs inputs = user_says("Weather in Paris?");
    inputs.tools.push_back({"get_weather", "Get the weather",
                            R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})"});
    chat_session session(templates.get(), vocab().vocab, inputs, {});

    const std::string& prompt = session.prompt().str();
    EXPECT_NE(prompt.find("<|im_start|>user\nWeather in Paris?<|im_end|>\n"), std::string::npos);
    EXPECT_TRUE(prompt.ends_with("<|im_start|>assistant\n")) << prompt;
    EXPECT_NE(prompt.find("get_weather"), std::string::npos);  // the tool is described to the model
    EXPECT_TRUE(session.message().tool_calls.empty());
    EXPECT_TRUE(session.message().content.empty());

    const std::string output =
        "Let me check.\n<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n</tool_call>";
    // Feed in uneven pieces and rebuild the message from the diffs, as a streaming client would.
    common_chat_msg last = session.message();
    std::string content, arguments, name;
    for (size_t pos = 0, step = 1; pos < output.size(); pos += step, step = step % 5 + 1) {
        common_chat_msg now = session.feed(piece(output.substr(pos, step), int32_t(pos)));
        for (const auto& d : common_chat_msg_diff::compute_diffs(last, now)) {
            content += d.content_delta;
            arguments += d.tool_call_delta.arguments;
            name += d.tool_call_delta.name;
        }
        last = now;
    }
    const common_chat_msg& final = session.finish(token_text());
    EXPECT_EQ(session.output().str(), output);
    ASSERT_EQ(final.tool_calls.size(), 1u);
    EXPECT_EQ(final.tool_calls[0].name, "get_weather");
    EXPECT_EQ(nlohmann::ordered_json::parse(final.tool_calls[0].arguments), nlohmann::ordered_json({{"city", "Paris"}}));
    EXPECT_EQ(name, "get_weather");
    EXPECT_EQ(arguments, final.tool_calls[0].arguments);
    EXPECT_EQ(content, final.content);
    EXPECT_EQ(final.content.rfind("Let me check.", 0), 0u);
}

TEST(ChatSession, MalformedToolCallFailsOnlyAtFinish) {
    auto templates = vocab().templates("Qwen-Qwen3-0.6B.jinja");
    common_chat_templates_inputs inputs = user_says("Weather?");
    inputs.tools.push_back({"get_weather", "", R"({"type":"object","properties":{}})"});
    chat_session session(templates.get(), vocab().vocab, inputs, {});

    EXPECT_NO_THROW(session.feed(piece("<tool_call>\nnot json", 1)));
    EXPECT_THROW(session.finish(piece("</tool_call>", 2)), std::runtime_error);
}

TEST(ChatSession, GptOssSeparatesReasoningWhenAsked) {
    auto templates = vocab().templates("openai-gpt-oss-120b.jinja");
    const std::string output = "<|channel|>analysis<|message|>think<|end|><|start|>assistant<|channel|>final<|message|>Hi";

    common_chat_templates_inputs inputs = user_says("Hello");
    chat_session plain(templates.get(), vocab().vocab, inputs, {});
    EXPECT_TRUE(plain.prompt().str().ends_with("<|start|>user<|message|>Hello<|end|><|start|>assistant"));
    EXPECT_EQ(plain.finish(token_text(output)).reasoning_content, "");

    inputs.reasoning_format = COMMON_REASONING_FORMAT_AUTO;
    chat_session split(templates.get(), vocab().vocab, inputs, {});
    for (size_t pos = 0; pos < output.size(); pos += 7) split.feed(piece(output.substr(pos, 7), 0));
    EXPECT_EQ(split.message().reasoning_content, "think");
    EXPECT_EQ(split.message().content, "Hi");
    const common_chat_msg& final = split.finish(token_text());
    EXPECT_EQ(final.reasoning_content, "think");
    EXPECT_EQ(final.content, "Hi");
}

// The library's output parser descends once per level of a tool call's JSON, some 2 KB of stack a level: a call nested
// 20 000 levels deep, in the gpt-oss, Qwen3 and DeepSeek V3.1 formats, is parsed whole, unfinished and finished, from a
// thread whose own stack of 1 MiB would hold some 500 levels.
TEST(ChatSession, ToolCallsNestedPastTheCallersStackAreParsed) {
    const std::string nest = std::string(20000, '[') + std::string(20000, ']');
    const struct {
        const char* file;
        std::string output;
    } formats[] = {
        {"openai-gpt-oss-120b.jinja",
         "<|channel|>commentary to=functions.f <|constrain|>json<|message|>{\"x\":" + nest + "}<|call|>"},
        {"Qwen-Qwen3-0.6B.jinja", "<tool_call>\n{\"name\": \"f\", \"arguments\": {\"x\": " + nest + "}}\n</tool_call>"},
        {"deepseek-ai-DeepSeek-V3.1.jinja",
         "</think><\xef\xbd\x9ctool\xe2\x96\x81" "calls\xe2\x96\x81" "begin\xef\xbd\x9c><\xef\xbd\x9ctool\xe2\x96\x81"
         "call\xe2\x96\x81" "begin\xef\xbd\x9c>f<\xef\xbd\x9ctool\xe2\x96\x81sep\xef\xbd\x9c>{\"x\":" + nest +
             "}<\xef\xbd\x9ctool\xe2\x96\x81" "call\xe2\x96\x81" "end\xef\xbd\x9c><\xef\xbd\x9ctool\xe2\x96\x81"
             "calls\xe2\x96\x81" "end\xef\xbd\x9c>"},
    };
    const nlohmann::json expected = nlohmann::json::parse("{\"x\":" + nest + "}");
    for (const auto& f : formats) {
        SCOPED_TRACE(f.file);
        auto templates = vocab().templates(f.file);
        common_chat_templates_inputs inputs = user_says("Call f.");
        inputs.tools.push_back({"f", "", R"({"type":"object","properties":{"x":{}}})"});
        chat_session session(templates.get(), vocab().vocab, inputs, {});
        run_with_stack(size_t{1} << 20, [&] {
            session.feed(piece(f.output.substr(0, f.output.size() / 2), 1));
            session.finish(piece(f.output.substr(f.output.size() / 2), 2));
        });
        ASSERT_EQ(session.message().tool_calls.size(), 1u);
        EXPECT_TRUE(nlohmann::json::parse(session.message().tool_calls[0].arguments) == expected);
    }
}

TEST(ChatSession, TemplateErrorReachesTheCaller) {
    auto templates = common_chat_templates_init(
        vocab().model, "{% if messages[0]['role'] == 'user' %}{{ raise_exception('no users here') }}{% endif %}");
    try {
        chat_session session(templates.get(), vocab().vocab, user_says("hi"), {});
        FAIL() << "rendered: " << session.prompt().str();
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("no users here"), std::string::npos) << e.what();
    }
}

// The pool lends each thread a set of its own: two borrowers hold two sets (parsed from the model as the first), a
// third waits for one to come back, and prompts rendered on eight threads at once, each in a borrowed set, are all
// the prompt rendered alone. The template's capabilities are the library's answers for the first set.
TEST(ChatTemplatePool, EachBorrowerRendersInASetOfItsOwn) {
    common_chat_templates_ptr first = common_chat_templates_init(vocab().model, "", "", "");
    const chat_template_pool pool(vocab().model, first.get(), 2);
    EXPECT_EQ(pool.supports_thinking(), common_chat_templates_support_enable_thinking(first.get()));
    EXPECT_EQ(pool.caps(), common_chat_templates_get_caps(first.get()));

    const common_chat_templates_inputs inputs = user_says("hello there");
    const std::string alone = chat_session(first.get(), vocab().vocab, inputs, {}).prompt().str();
    {
        std::optional<chat_template_pool::lease> a(pool.borrow());
        const chat_template_pool::lease b = pool.borrow();
        EXPECT_NE(a->get(), b.get());
        EXPECT_EQ(pool.sets(), 2u);
        EXPECT_EQ(chat_session(b.get(), vocab().vocab, inputs, {}).prompt().str(), alone);
        std::atomic<bool> lent{false};
        std::thread third([&] {
            const chat_template_pool::lease c = pool.borrow();
            lent = true;
        });
        EXPECT_FALSE(wait_for(std::chrono::milliseconds(200), [&] { return lent.load(); }));
        a.reset();
        EXPECT_TRUE(wait_for(std::chrono::seconds(30), [&] { return lent.load(); }));
        third.join();
        EXPECT_EQ(pool.sets(), 2u);
    }

    const chat_template_pool wide(vocab().model, first.get(), 8);
    std::vector<std::string> prompts(8);
    std::vector<std::thread> renderers;
    for (size_t i = 0; i < prompts.size(); ++i) {
        renderers.emplace_back([&, i] {
            for (int round = 0; round < 3; ++round) {
                const chat_template_pool::lease set = wide.borrow();
                prompts[i] = chat_session(set.get(), vocab().vocab, inputs, {}).prompt().str();
            }
        });
    }
    for (std::thread& t : renderers) t.join();
    for (const std::string& prompt : prompts) EXPECT_EQ(prompt, alone);
}
