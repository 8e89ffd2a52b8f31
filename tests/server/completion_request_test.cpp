// The chat completion request reader and what both dialects' replies share (server/reply_common.h), in process, on a
// real engine over the qwen3moe fixture pack (real qwen2 vocabulary, real Qwen3 template).
#include <gtest/gtest.h>

#include <memory>

#include "engine/runtime/engine.h"
#include "engine/runtime/lossy_modes.h"
#include "llama.h"
#include "serve_process.h"
#include "server/api_routes.h"
#include "server/chat_completion.h"
#include "server/completion_request.h"
#include "server/openai_reply.h"
#include "server/openai_stream.h"
#include "server/reply_common.h"

using json = nlohmann::json;

namespace {

// Builds one engine, on first call only, and every test in the file shares it. The static
// unique_ptr keeps it alive to the end of the process. The context of 256 tokens is small enough
// that a test can fill it by hand, and kv_disk_mb of 0 gives it no disk cache.
engine& test_engine() {
    static const std::unique_ptr<engine> eng = [] {
        engine_options o;
        o.pack_dir = fixture_pack_dir() + "/";  // a trailing separator must not change the model id
        o.n_threads = 1;
        o.io_threads = 1;
        // The prompt-room tests below depend on this size: they grow a message until the prompt
        // takes n_ctx - 1 tokens, and 256 keeps that to a few hundred words.
        o.n_ctx = 256;
        o.cache_mb = 64;
        o.kv_disk_mb = 0;
        return std::make_unique<engine>(o);
    }();
    return *eng;
}

// Joins the JSON by string concatenation and does not escape `content`, so callers pass text that
// is already valid inside a JSON string (such as the units below, which spell their line breaks
// "\\n"). For example, user_body(R"("stream":true)") gives
// {"messages":[{"role":"user","content":"Hello"}],"stream":true}.
std::string user_body(const std::string& extra_fields, const std::string& content = "Hello") {
    return R"({"messages":[{"role":"user","content":")" + content + "\"}]" +
           (extra_fields.empty() ? "" : "," + extra_fields) + "}";
}

// Every test reads with the OpenAI dialect; only the tool-call id test sets the other flag, by
// hand.
completion_request read(const std::string& body) {
    return read_completion_request(test_engine(), body, api_dialect::openai);
}

// The exception text of reading `body`, or "" when it reads.
std::string read_error(const std::string& body) {
    // Catches any std::exception, so both JSON library errors and the reader's own refusals come
    // back as text. The request that was read is thrown away.
    try {
        read(body);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// The expected values show that any number of trailing "/" or "\" separators are ignored and that
// a bare root or an empty path gives an empty name. Invalid bytes become the replacement character
// EF BF BD: two stray bytes give two of them, and a two-byte lead cut short by "x" gives one. A
// valid multibyte name passes unchanged.
TEST(ServedModelName, LastComponentOfThePackPath) {
    const std::pair<std::string, std::string> cases[] = {
        {"/packs/model-x", "model-x"},  {"/packs/model-x/", "model-x"}, {"/packs/model-x//", "model-x"},
        {"C:\\packs\\model-x", "model-x"}, {"C:\\packs\\model-x\\", "model-x"}, {"model-x", "model-x"},
        {"./big-moe", "big-moe"},        {"/", ""},                       {"", ""},
        {"/packs/big\xff\xfe-moe", "big\xef\xbf\xbd\xef\xbf\xbd-moe"}, {"/packs/\xe2\x82x/", "\xef\xbf\xbdx"},
        {"/packs/\xd0\xbc\xd0\xbe\xd0\xb5", "\xd0\xbc\xd0\xbe\xd0\xb5"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(served_model_name(path), name) << path;
}

// The sampling defaults come from the reader, since the body sets none. The lossy settings fall
// back to those the engine's runner holds.
TEST(CompletionRequest, DefaultsAndRenderedPrompt) {
    const completion_request r = read(user_body(""));
    EXPECT_EQ(r.model, "qwen3moe");
    EXPECT_FLOAT_EQ(r.sampling.temperature, 0.6f);
    EXPECT_FLOAT_EQ(r.sampling.top_p, 0.95f);
    EXPECT_EQ(r.sampling.top_k, 20);
    // The seed read when the body gives none; a "seed" of -1 reads to this same value (see below).
    EXPECT_EQ(r.sampling.seed, 0xFFFFFFFFu);
    EXPECT_FALSE(r.stream);
    const lossy_params engine_default = test_engine().runner->lossy;
    EXPECT_EQ(r.lossy.expert_mass, engine_default.expert_mass);
    EXPECT_EQ(r.lossy.lowbit, engine_default.lowbit);
    // The prompt is the Qwen3 rendering, tokenised with special tokens parsed.
    const std::string& prompt = r.session->prompt().str();
    EXPECT_TRUE(prompt.ends_with("<|im_start|>user\nHello<|im_end|>\n<|im_start|>assistant\n")) << prompt;
    EXPECT_EQ(r.prompt, test_engine().tokenize(prompt));
    // Without max_tokens the whole room of the context is asked for.
    EXPECT_EQ(r.n_predict, test_engine().n_ctx() - int32_t(r.prompt.size()));
}

TEST(CompletionRequest, NumberFieldsConvertAndClamp) {
    // Every length case uses the default "Hello" message, so they all share this prompt size and
    // this room.
    const int32_t room = test_engine().n_ctx() - int32_t(read(user_body("")).prompt.size());
    struct length_case {
        std::string fields;
        int32_t n_predict;
    } lengths[] = {
        {R"("max_tokens":5)", 5},
        {R"("max_tokens":0)", 1},
        {R"("max_tokens":-7)", 1},
        {R"("max_tokens":5.9)", 5},
        {R"("max_tokens":true)", 1},
        {R"("max_tokens":5,"max_completion_tokens":9)", 9},
        {R"("max_tokens":100000)", room},
        {R"("max_tokens":1e30)", room},
        {R"("max_tokens":-1e30)", 1},
        {R"("max_completion_tokens":12345678901)", room},
    };
    // As the cases show, values below 1 (0, -7, -1e30) become 1, fractions are cut toward zero
    // (5.9 gives 5), and true reads as 1. max_completion_tokens wins over max_tokens (9, not 5).
    // Anything past the room is clamped to it, even 1e30 and a value that needs more than 32 bits.
    for (const auto& c : lengths) EXPECT_EQ(read(user_body(c.fields)).n_predict, c.n_predict) << c.fields;

    struct seed_case {
        std::string fields;
        uint32_t seed;
    } seeds[] = {
        {R"("seed":42)", 42}, {R"("seed":42.9)", 42}, {R"("seed":true)", 1}, {R"("seed":-1)", 0xFFFFFFFFu},
        {R"("seed":4294967297)", 1},
    };
    // 4294967297 is 2^32 + 1 and reads as 1, so a large seed keeps only its low 32 bits. 42.9 is
    // cut to 42, and true reads as 1.
    for (const auto& c : seeds) EXPECT_EQ(read(user_body(c.fields)).sampling.seed, c.seed) << c.fields;

    // A temperature of 0 is kept as given, and a fractional top_k is cut (3.7 gives 3).
    const completion_request r = read(user_body(R"("temperature":0,"top_p":1,"top_k":3.7,"stream":true)"));
    EXPECT_FLOAT_EQ(r.sampling.temperature, 0.0f);
    EXPECT_FLOAT_EQ(r.sampling.top_p, 1.0f);
    EXPECT_EQ(r.sampling.top_k, 3);
    EXPECT_TRUE(r.stream);
}

TEST(CompletionRequest, StopStringsFollowTheTemplatesOwn) {
    // The template's own stop strings, which a request without "stop" gets. Any strings the
    // request adds follow after them.
    const std::vector<std::string> own = read(user_body("")).stop;
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {R"("stop":"END")", {"END"}},
        {R"("stop":["a","b"])", {"a", "b"}},
        {R"("stop":{"x":"c"})", {"c"}},
        {R"("stop":null)", {}},
        {R"("stop":[])", {}},
    };
    for (const auto& [fields, added] : cases) {
        std::vector<std::string> want = own;
        want.insert(want.end(), added.begin(), added.end());
        // A single string, an array, or the values of an object each add their strings. null and
        // an empty array add none.
        EXPECT_EQ(read(user_body(fields)).stop, want) << fields;
    }
}

// Thinking is closed only when "enable_thinking" is off. The string "true" is not the JSON value
// true, so it also closes the think block, just as false does.
TEST(CompletionRequest, ThinkingFollowsOnlyAJsonTrue) {
    const auto prompt_of = [](const std::string& fields) { return read(user_body(fields)).session->prompt().str(); };
    const std::string closed_think = "<|im_start|>assistant\n<think>\n\n</think>\n\n";
    EXPECT_FALSE(prompt_of("").ends_with(closed_think));  // the template supports thinking: on by default
    EXPECT_FALSE(prompt_of(R"("chat_template_kwargs":{"enable_thinking":true})").ends_with(closed_think));
    EXPECT_TRUE(prompt_of(R"("chat_template_kwargs":{"enable_thinking":false})").ends_with(closed_think));
    EXPECT_TRUE(prompt_of(R"("chat_template_kwargs":{"enable_thinking":"true"})").ends_with(closed_think));
}

// Up to 256 template arguments each reach the template (enable_thinking among them still decides); past that the
// request is refused before anything renders it. The arguments together hold at most 4096 values at every depth and
// 1 MB of text, however they nest.
TEST(CompletionRequest, TemplateArgumentsAreBounded) {
    // Builds "enable_thinking": false plus members - 1 further objects, so kwargs(256) has exactly
    // 256 members.
    const auto kwargs = [](size_t members) {
        nlohmann::ordered_json args = {{"enable_thinking", false}};
        for (size_t i = 1; i < members; ++i) args["arg" + std::to_string(i)] = {{"n", i}};
        return "\"chat_template_kwargs\":" + args.dump();
    };
    const std::string closed_think = "<|im_start|>assistant\n<think>\n\n</think>\n\n";
    // The closed think block shows that, at the limit, enable_thinking still reaches the template.
    EXPECT_TRUE(read(user_body(kwargs(256))).session->prompt().str().ends_with(closed_think));
    EXPECT_EQ(read_error(user_body(kwargs(257))), "chat_template_kwargs has more than 256 members");

    const auto keys = [](size_t n) {
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        for (size_t i = 0; i < n; ++i) object["k" + std::to_string(i)] = i;
        return object;
    };
    // An array of n copies of the number 7, used to test the bound on values with an array rather
    // than an object.
    const auto numbers = [](size_t n) { return nlohmann::ordered_json(std::vector<size_t>(n, 7)); };
    const std::string too_large = "chat_template_kwargs is larger than 4096 values or 1 MB of text";
    const struct {
        const char* name;
        nlohmann::ordered_json args;
        bool refused;
    } cases[] = {
        {"one member of 100 000 keys", {{"enable_thinking", false}, {"deep", keys(100000)}}, true},
        {"keys one level further down", {{"deep", {{"deeper", keys(5000)}}}}, true},
        {"an array of 5000 numbers", {{"list", numbers(5000)}}, true},
        {"arrays of objects", {{"list", nlohmann::ordered_json::array({keys(2000), keys(2000), keys(200)})}}, true},
        {"a string of 2 MB", {{"text", std::string(2 << 20, 'x')}}, true},
        {"a name of 2 MB", {{"deep", {{std::string(2 << 20, 'x'), true}}}}, true},
        {"documents within the bounds",
         {{"enable_thinking", false},
          {"documents", nlohmann::ordered_json::array({{{"title", "a"}, {"text", std::string(400000, 'a')}},
                                                       {{"title", "b"}, {"text", std::string(400000, 'b')}}})},
          {"flags", keys(4000)}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = user_body("\"chat_template_kwargs\":" + c.args.dump());
        if (c.refused) {
            EXPECT_EQ(read_error(body), too_large);
        } else {
            EXPECT_TRUE(read(body).session->prompt().str().ends_with(closed_think));
        }
    }
}

TEST(CompletionRequest, ModePresetAppliesToThisRequestOnly) {
    // "fast" takes its expert mass from the same preset that parse_lossy_mode gives and turns
    // lowbit on. The next request without "mode" has lowbit off again, so the preset does not
    // change the engine.
    const lossy_params fast = read(user_body(R"("mode":"fast")")).lossy;
    EXPECT_EQ(fast.expert_mass, parse_lossy_mode("fast").expert_mass);
    EXPECT_TRUE(fast.lowbit);
    EXPECT_FALSE(read(user_body("")).lossy.lowbit);
}

TEST(CompletionRequest, Errors) {
    const std::string tools = R"("tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"}}}])";
    // Each expected text is matched as a substring of the error (see the loop below), so only the
    // part that names the fault has to appear. The type texts are the JSON library's own
    // type_error messages.
    const std::pair<std::string, std::string> cases[] = {
        {"not json", "[json.exception.parse_error.101]"},
        {R"({"messages":[]})", "messages is empty"},
        {R"({"model":"x"})", "messages"},  // the chat library's text names the missing key
        {user_body(R"("temperature":"hot")"), "type must be number, but is string"},
        {user_body(R"("max_tokens":null)"), "type must be number, but is null"},
        {user_body(R"("stream":1)"), "type must be boolean, but is number"},
        {user_body(R"("stop":7)"), "type must be string, but is number"},
        {user_body(R"("stop":["a",1])"), "type must be string, but is number"},
        {user_body(R"("tool_choice":{"type":"auto"})"), "type must be string, but is object"},
        {user_body(tools + R"(,"tool_choice":"sometimes")"), "sometimes"},
        {user_body(R"("seed":"7")"), "type must be number, but is string"},
        {user_body(R"("chat_template_kwargs":[1])"), "type must be object, but is array"},
        {user_body(R"("mode":"turbo")"), "mode must be exact, balanced or fast"},
    };
    // Both read_error calls read the body again, so a failure prints the message that was actually
    // thrown.
    for (const auto& [body, text] : cases) EXPECT_NE(read_error(body).find(text), std::string::npos)
        << body << " -> " << read_error(body);
    // Each of "none", "auto" and "required" is a tool choice the chat library knows.
    for (const char* choice : {"none", "auto", "required"})
        EXPECT_EQ(read_error(user_body(tools + R"(,"tool_choice":")" + choice + "\"")), "") << choice;
}

TEST(CompletionRequest, PromptMustLeaveRoomInTheContext) {
    // Grow the message until the prompt takes n_ctx - 1 tokens: it runs with one token to generate.
    const int32_t n_ctx = test_engine().n_ctx();
    std::string content = "x";
    const auto prompt_size = [&] { return int32_t(read(user_body("", content)).prompt.size()); };
    // Adds one " a" for each token still missing, on the expectation that each costs one token.
    // The while loop then tops up if some pieces merged and the prompt came out shorter.
    for (int32_t i = prompt_size(); i < n_ctx - 1; ++i) content += " a";  // one token each
    while (prompt_size() < n_ctx - 1) content += " a";
    ASSERT_EQ(int32_t(read(user_body("", content)).prompt.size()), n_ctx - 1);
    // With one token of room left, asking for 100 is clamped to 1.
    EXPECT_EQ(read(user_body(R"("max_tokens":100)", content)).n_predict, 1);

    const std::string n = std::to_string(n_ctx);
    // One more " a" makes the prompt take the whole context. It is refused, and the message gives
    // the same number twice.
    EXPECT_EQ(read_error(user_body("", content + " a")),
              "prompt is " + n + " tokens, the context is " + n + " (mivra serve -c)");
}

// A prompt far longer than the context is tokenised in pieces and refused with its true count: that of one
// llama_tokenize call over the whole rendered prompt, on prose, code, numbers and CJK with and without line breaks.
TEST(CompletionRequest, APromptPastTheContextIsRefusedWithItsTrueCount) {
    // The short prompt serves as a frame: the long message is put in place of "Hello", whose 5
    // bytes are cut out below.
    const std::string short_prompt = read(user_body("", "Hello")).session->prompt().str();
    const size_t hello = short_prompt.rfind("Hello");
    ASSERT_NE(hello, std::string::npos);
    // These strings hold JSON escapes ("\\n") so they can sit inside the body as written.
    // json::parse turns the same text into real line breaks for the prompt that is tokenised
    // directly.
    const std::string units[] = {
        "The memory of a request is bounded, by its budget. ",
        "for (int i = 0; i < n; i++) {\\n    sum += a[i];\\n}\\n",
        "12345, 678.9; 10 11 12\\n",
        "中文文本的一行，很长的句子。\\n第二行",
    };
    for (const std::string& unit : units) {
        std::string content;
        while (content.size() < 300000) content += unit;
        // The rendered prompt: the short one with the long message in place of "Hello".
        const std::string message = json::parse("\"" + content + "\"").get<std::string>();
        const std::string prompt = short_prompt.substr(0, hello) + message + short_prompt.substr(hello + 5);
        const llama_vocab* vocab = test_engine().vocab;
        // Called with no output buffer, llama_tokenize returns minus the number of tokens it
        // needs, so negating the result gives the count. Special tokens are added and parsed, as
        // the reader does.
        const int32_t whole = -llama_tokenize(vocab, prompt.data(), int32_t(prompt.size()), nullptr, 0, true, true);
        // Makes sure the prompt really is far past the context before the count in the refusal is
        // compared with it.
        ASSERT_GT(whole, 50000) << unit;
        EXPECT_EQ(read_error(user_body("", content)), "prompt is " + std::to_string(whole) +
                                                          " tokens, the context is " +
                                                          std::to_string(test_engine().n_ctx()) + " (mivra serve -c)")
            << unit;
    }
}

TEST(ToolCallIds, StableThroughFeedsAndFinish) {
    const std::string body = user_body(
        R"("tools":[{"type":"function","function":{"name":"get_weather","parameters":{"type":"object","properties":{"city":{"type":"string"}}}}}])");
    const completion_request r = read(body);
    // The ids vector is shared, so an id given during the partial parse is the same one the final
    // parse finds. The two ids show the format "call_7_0" for OpenAI and "toolu_7_0" when the last
    // flag is true.
    const tool_id_state ids{r.session, std::make_shared<std::vector<std::string>>(), "7", false};
    EXPECT_EQ(make_tool_call_id(ids), "call_7_0");
    EXPECT_EQ(make_tool_call_id(tool_id_state{r.session, ids.ids, "7", true}), "toolu_7_0");

    token_text out;
    out.append("<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Pa", 1);
    // The text stops in the middle of the arguments, yet the parse already yields one call, and
    // that call carries its id.
    const common_chat_msg partial = parse_chat_output(ids, out, false);
    ASSERT_EQ(partial.tool_calls.size(), 1u);
    EXPECT_EQ(partial.tool_calls[0].id, "call_7_0");

    token_text rest;
    rest.append("ris\"}}\n</tool_call>\n<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Oslo\"}}\n"
                "</tool_call>", 2);
    // The final parse keeps "call_7_0" for the first call and gives the second call the next
    // index. Both ids end up in the shared vector, in order.
    const common_chat_msg final_msg = parse_chat_output(ids, rest, true);
    ASSERT_EQ(final_msg.tool_calls.size(), 2u);
    EXPECT_EQ(final_msg.tool_calls[0].id, "call_7_0");
    EXPECT_EQ(final_msg.tool_calls[1].id, "call_7_1");
    EXPECT_EQ(*ids.ids, (std::vector<std::string>{"call_7_0", "call_7_1"}));

    const json message = openai_message_json(final_msg);
    EXPECT_EQ(message["role"], "assistant");
    EXPECT_EQ(message["tool_calls"][1]["id"], "call_7_1");
    // The arguments arrive as a JSON string that encodes the object, so the test parses both sides
    // before comparing them.
    EXPECT_EQ(json::parse(message["tool_calls"][0]["function"]["arguments"].get<std::string>()),
              json::parse(R"({"city":"Paris"})"));
    // A message with tool calls finishes as "tool_calls"; the statistics are left at their
    // defaults.
    EXPECT_EQ(openai_finish_reason(final_msg, generation_stats{}), "tool_calls");
}

TEST(OpenaiDelta, OnlyWhatTheDiffCarries) {
    common_chat_msg_diff reasoning;
    reasoning.reasoning_content_delta = "hmm";
    common_chat_msg_diff content;
    content.content_delta = "Hi";
    common_chat_msg_diff new_call;
    new_call.tool_call_index = 0;
    new_call.tool_call_delta = {"get_weather", "", "call_3_0"};
    common_chat_msg_diff arguments;
    arguments.tool_call_index = 1;
    arguments.tool_call_delta.arguments = "{\"ci";
    common_chat_msg_diff bare;
    bare.tool_call_index = 2;
    // Each diff gives only the fields it carries. A new call brings its name, id, index and type.
    // An arguments fragment brings only the text and the index, and a bare index brings just the
    // index. The keys appear sorted, the library's default object order.
    const std::pair<common_chat_msg_diff, std::string> cases[] = {
        {reasoning, R"({"reasoning_content":"hmm"})"},
        {content, R"({"content":"Hi"})"},
        {new_call, R"({"tool_calls":[{"function":{"name":"get_weather"},"id":"call_3_0","index":0,"type":"function"}]})"},
        {arguments, R"({"tool_calls":[{"function":{"arguments":"{\"ci"},"index":1}]})"},
        {bare, R"({"tool_calls":[{"index":2}]})"},
        {common_chat_msg_diff{}, "{}"},
    };
    for (const auto& [diff, text] : cases) EXPECT_EQ(api_json_text(openai_delta(diff)), text);
}

TEST(ApiJson, ErrorBodiesSurviveInvalidUtf8) {
    // Valid UTF-8 in the message passes through unchanged.
    EXPECT_EQ(api_json_text(openai_error_body("caf\xC3\xA9")),
              "{\"error\":{\"message\":\"caf\xC3\xA9\",\"type\":\"invalid_request_error\"}}");
    // Dumping invalid UTF-8 plainly throws. Only the second argument set to true (below) replaces
    // the byte FF with EF BF BD.
    EXPECT_THROW(api_json_text(json("bad \xFF")), json::type_error);
    EXPECT_EQ(api_json_text(openai_error_body("bad \xFF"), true),
              "{\"error\":{\"message\":\"bad \xEF\xBF\xBD\",\"type\":\"invalid_request_error\"}}");
}
