// /v1/messages and /v1/messages/count_tokens on a real `serve` (mivra-test-server, scripted output; qwen3moe fixture
// pack with the Qwen3 template): replies and named event streams with their block indices and stop reasons, errors
// before and during a stream, token counts, keep-alive pings and clients that go away.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/runtime/engine_test_vocab.h"
#include "fixtures/test_support.h"
#include "serve_process.h"

using json = nlohmann::json;

namespace {

// One event as read back from a stream: the name from its "event:" line and the parsed JSON of its
// "data:" line.
struct sse_event {
    std::string name;
    json data;
};

// Splits a stream into its events; every event must be framed "event: NAME\ndata: JSON\n\n".
std::vector<sse_event> named_events(const std::string& stream) {
    std::vector<sse_event> events;
    size_t at = 0;
    // Each pass takes the text up to the next blank line as one event, and `at` then moves past
    // the two newlines, so after a fully framed stream it equals the stream's size.
    for (size_t end; (end = stream.find("\n\n", at)) != std::string::npos; at = end + 2) {
        const std::string e = stream.substr(at, end - at);
        const size_t data_at = e.find("\ndata: ");
        EXPECT_TRUE(e.starts_with("event: ") && data_at != std::string::npos) << e;
        if (data_at == std::string::npos) continue;
        // Both prefixes are seven bytes long: for "event: ping\ndata: {...}" data_at is 11, so the
        // name is the four bytes from offset 7 and the JSON starts at offset 18.
        events.push_back({e.substr(7, data_at - 7), json::parse(e.substr(data_at + 7))});
        // Every data object must repeat its event name in "type", so the data line can be read on
        // its own.
        EXPECT_EQ(events.back().data.at("type"), events.back().name) << e;
    }
    // Bytes after the last blank line leave `at` short of the end, so a stream cut off in the
    // middle of an event is caught here.
    EXPECT_EQ(at, stream.size()) << "unterminated event";
    return events;
}

// "name", "name index" or "content_block_start index type" per event, pings left out; a run of deltas to one block
// is one entry, as their number depends on the tokeniser.
std::vector<std::string> event_outline(const std::vector<sse_event>& events) {
    std::vector<std::string> outline;
    for (const sse_event& e : events) {
        // Pings are skipped before the run check below, so a ping between two deltas does not
        // split their run.
        if (e.name == "ping") continue;
        std::string s = e.name;
        // The index is written as JSON, so index 0 gives "content_block_delta 0".
        if (e.data.contains("index")) s += " " + e.data["index"].dump();
        if (e.name == "content_block_start") s += " " + e.data["content_block"]["type"].get<std::string>();
        // A delta equal to the entry before it continues the same block's run; a delta to another
        // index, or one that follows a start, still adds an entry.
        if (e.name == "content_block_delta" && !outline.empty() && outline.back() == s) continue;
        outline.push_back(s);
    }
    return outline;
}

// What a client makes of a stream: the content blocks put together from their deltas.
json accumulated_content(const std::vector<sse_event>& events) {
    // `content` holds one block per started index, and `partial` holds the input_json fragments of
    // the block at the same position until that block stops.
    json content = json::array();
    std::vector<std::string> partial;
    for (const sse_event& e : events) {
        if (e.name == "content_block_start") {
            // Block indices must start at 0 and rise by one with each start, which the block's
            // position in `content` checks.
            EXPECT_EQ(e.data["index"], content.size());
            content.push_back(e.data["content_block"]);
            partial.emplace_back();
        } else if (e.name == "content_block_delta") {
            const size_t i = e.data["index"];
            const json& d = e.data["delta"];
            // Deltas may only go to the newest block, so blocks never interleave.
            EXPECT_EQ(i + 1, content.size()) << "delta for a block that is not the last opened";
            // Text and thinking deltas are appended to the field of the same name in the block
            // that content_block_start gave.
            for (const char* kind : {"text", "thinking"})
                if (d["type"] == std::string(kind) + "_delta")
                    content[i][kind] = content[i][kind].get<std::string>() + d[kind].get<std::string>();
            // Tool input arrives as fragments of JSON text that only parse once all of them are
            // in.
            if (d["type"] == "input_json_delta") partial[i] += d["partial_json"].get<std::string>();
        } else if (e.name == "content_block_stop") {
            const size_t i = e.data["index"];
            // A tool block that got no fragments keeps the input its start event carried.
            if (content[i]["type"] == "tool_use" && !partial[i].empty()) content[i]["input"] = json::parse(partial[i]);
        }
    }
    return content;
}

// Builds a single user message onto `extra`, which may carry any other request keys; any
// "messages" already in it is replaced.
json messages_body(const std::string& user_text, json extra = json::object()) {
    extra["messages"] = json::array({{{"role", "user"}, {"content", user_text}}});
    // Defaults to 200 tokens unless the caller set its own limit, as the cut-off case below does
    // with 6.
    if (!extra.contains("max_tokens")) extra["max_tokens"] = 200;
    return extra;
}

// Posts the body as raw text, so malformed JSON can be sent as well.
httplib::Result post(const serve_process& server, const std::string& path, const std::string& body) {
    return server.client()->Post(path, body, "application/json");
}

// Posts a non-streamed request and checks its status and JSON content type. When the server gave
// no response at all, it returns null once that failure has been recorded.
json post_json(const serve_process& server, const json& body, int status = 200) {
    auto res = post(server, "/v1/messages", body.dump());
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, status) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    return json::parse(res->body);
}

// The body is taken by value, so setting "stream" here leaves the caller's body unchanged for a
// later non-streamed post. The whole stream is received before it is split into events.
std::vector<sse_event> post_stream(const serve_process& server, json body) {
    body["stream"] = true;
    auto res = post(server, "/v1/messages", body.dump());
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
    return named_events(res->body);
}

// A tool in the Messages shape with an input_schema that has one required string argument, city.
const json weather_tool = {{"name", "get_weather"},
                           {"description", "Weather of a city"},
                           {"input_schema",
                            {{"type", "object"},
                             {"properties", {{"city", {{"type", "string"}}}}},
                             {"required", json::array({"city"})}}}};

// Scripted model output holding a think section, plain text and one get_weather call, in that
// order; the template's parser turns these into the three kinds of block.
const std::string thinking_text_tool =
    "[[script:<think>\nThe user wants weather.\n</think>\n\nLet me look.\n<tool_call>\n"
    "{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n</tool_call>]]";

// In an ASan build, asks the live server to look for leaked memory (the streams that failed or were cut off must
// have freed their state).
void expect_no_leaks(serve_process& server) {
#if defined(__SANITIZE_ADDRESS__)
    // Compares the server's whole answer to its leak check, so any count other than 0 fails the
    // test and prints the server's stderr.
    EXPECT_EQ(server.leak_check(), "leak-check 0\n") << server.err();
#else
    (void)server;
#endif
}

// Server options for the tests that end with expect_no_leaks; only stdin_pipe differs from the
// defaults.
serve_options leak_checked() {
    serve_options o;
    o.stdin_pipe = true;
    return o;
}

// The exact error body the server sends for a refused request. nlohmann::json keeps object keys
// sorted, so the dump reads {"error":{"message":...,"type":...},"type":"error"} and can be
// compared byte for byte.
std::string anthropic_error(const std::string& message) {
    return json({{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", message}}}}).dump();
}

}  // namespace

// Ids count the requests the server accepted: the plain reply is msg_1 and the stream is msg_2. A
// tool call id is toolu_ followed by the request number and the call's position, so toolu_1_0
// becomes toolu_2_0 in the stream.
TEST(AnthropicHttp, RepliesAndStreamsWithTheirBlocks) {
    serve_process server(serve_options{});
    const json body = messages_body("Weather in Paris? " + thinking_text_tool,
                                    {{"model", "claude-test"}, {"tools", json::array({weather_tool})}});

    const json reply = post_json(server, body);
    EXPECT_EQ(reply["id"], "msg_1");
    EXPECT_EQ(reply["type"], "message");
    EXPECT_EQ(reply["role"], "assistant");
    EXPECT_EQ(reply["model"], "claude-test");
    // A tool call in the output makes tool_use the stop reason.
    EXPECT_EQ(reply["stop_reason"], "tool_use");
    EXPECT_TRUE(reply["stop_sequence"].is_null());
    // The thinking keeps its trailing newline, and the text keeps the newline that came before
    // <tool_call>. Outside a stream, the thinking block carries an empty signature.
    EXPECT_EQ(reply["content"],
              json::parse(R"([{"signature":"","thinking":"The user wants weather.\n","type":"thinking"},
                              {"text":"Let me look.\n","type":"text"},
                              {"id":"toolu_1_0","input":{"city":"Paris"},"name":"get_weather","type":"tool_use"}])"));
    EXPECT_GT(reply["usage"]["input_tokens"], 0);
    EXPECT_GT(reply["usage"]["output_tokens"], 0);

    const std::vector<sse_event> events = post_stream(server, body);
    EXPECT_EQ(event_outline(events),
              (std::vector<std::string>{"message_start", "content_block_start 0 thinking", "content_block_delta 0",
                                        "content_block_stop 0", "content_block_start 1 text", "content_block_delta 1",
                                        "content_block_stop 1", "content_block_start 2 tool_use",
                                        "content_block_delta 2", "content_block_stop 2", "message_delta",
                                        "message_stop"}));
    // Guards events.front() and the second-last event, which are read below.
    ASSERT_GE(events.size(), 3u);
    // message_start already reports the prompt's token count, which equals the plain reply's
    // because the prompt is the same. It has no output tokens yet and no content.
    EXPECT_EQ(events.front().data["message"],
              json({{"content", json::array()}, {"id", "msg_2"}, {"model", "claude-test"}, {"role", "assistant"},
                    {"stop_reason", nullptr}, {"stop_sequence", nullptr}, {"type", "message"},
                    {"usage", {{"input_tokens", reply["usage"]["input_tokens"]}, {"output_tokens", 0}}}}));
    json expected_content = reply["content"];
    expected_content[0].erase("signature");  // a streamed thinking block has none
    expected_content[2]["id"] = "toolu_2_0";
    EXPECT_EQ(accumulated_content(events), expected_content);
    // The outline ends with message_delta and then message_stop, so the second-last event carries
    // the stop reason and the final output token count.
    const sse_event& delta = events[events.size() - 2];
    EXPECT_EQ(delta.data, json({{"type", "message_delta"},
                                {"delta", {{"stop_reason", "tool_use"}, {"stop_sequence", nullptr}}},
                                {"usage", {{"output_tokens", reply["usage"]["output_tokens"]}}}}));
    // Once the streamed request is done, the server's stderr gets a line keyed by its message id.
    EXPECT_TRUE(server.wait_for_err("request msg_2: "));

    // Cut by max_tokens; a stop sequence ends the turn; the stop sequence itself is never reported.
    const json cut = post_json(server, messages_body("[[loop:tick ]]", {{"max_tokens", 6}}));
    EXPECT_EQ(cut["stop_reason"], "max_tokens");
    // A max_tokens of 6 ends the endless loop after exactly six output tokens.
    EXPECT_EQ(cut["usage"]["output_tokens"], 6);
    const std::vector<sse_event> cut_stream = post_stream(server, messages_body("[[loop:tick ]]", {{"max_tokens", 6}}));
    EXPECT_EQ(event_outline(cut_stream).front(), "message_start");
    // The streamed blocks, rebuilt from their deltas, must equal the plain reply's content for the
    // same scripted output.
    EXPECT_EQ(accumulated_content(cut_stream), cut["content"]);
    // The stream reports the same stop reason in its message_delta.
    EXPECT_EQ(cut_stream[cut_stream.size() - 2].data["delta"]["stop_reason"], "max_tokens");

    const json stopped =
        post_json(server, messages_body("[[script:one two three]]", {{"stop_sequences", json::array({" two"})}}));
    // Output stops before " two", including its leading blank, so only "one" is left.
    EXPECT_EQ(stopped["content"], json::parse(R"([{"text":"one","type":"text"}])"));
    EXPECT_EQ(stopped["stop_reason"], "end_turn");
    EXPECT_TRUE(stopped["stop_sequence"].is_null());

    // An empty answer: no content, and no block at all in the stream.
    const json empty = post_json(server, messages_body("[[script:<|im_end|>]]"));
    EXPECT_EQ(empty["content"], json::array());
    EXPECT_EQ(empty["stop_reason"], "end_turn");
    // With no text at all, no content_block_start is sent, and message_start goes straight to
    // message_delta.
    EXPECT_EQ(event_outline(post_stream(server, messages_body("[[script:<|im_end|>]]"))),
              (std::vector<std::string>{"message_start", "message_delta", "message_stop"}));
}

TEST(AnthropicHttp, ErrorsBeforeAndDuringTheStream) {
    serve_process server(leak_checked());
    // Each refused body must give a 400 with a JSON error of type invalid_request_error whose
    // message contains `text`. An ASSERT_TRUE inside the lambda leaves only the lambda.
    const auto refused = [&](const std::string& body, const std::string& text) {
        auto res = post(server, "/v1/messages", body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << body;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        const json error = json::parse(res->body);
        EXPECT_EQ(error["type"], "error");
        EXPECT_EQ(error["error"]["type"], "invalid_request_error");
        EXPECT_NE(error["error"]["message"].get<std::string>().find(text), std::string::npos) << res->body;
    };
    // The JSON library's own message text reaches the client, as parse_error does here.
    refused("{\"messages\": [", "parse_error");
    refused(R"({"model":"m"})", "key 'messages' not found");
    // A content block that is a number is read as an object, and the library refuses that.
    refused(R"({"messages":[{"role":"user","content":[5]}]})", "cannot use value() with number");
    refused(R"({"messages":[]})", "messages is empty");
    // Values of "mode" other than the three listed are refused before any generation starts.
    refused(messages_body("hi", {{"mode", "turbo"}}).dump(), "mode must be exact, balanced or fast");
    // A tool's input_schema nested 100000 arrays deep is refused by the nesting limit.
    refused(R"({"messages":[{"role":"user","content":"hi"}],"tools":[{"name":"f","input_schema":)" +
                std::string(100000, '[') + std::string(100000, ']') + "}]}",
            "request body nested deeper than 128 levels");
    {
        // Tool input far deeper than anything a template can walk: refused, and the server stays up.
        std::string input;
        // Builds {"a":{"a":...1...}} 100000 objects deep, used as the input of an earlier tool
        // call.
        for (int i = 0; i < 100000; ++i) input += "{\"a\":";
        input += "1" + std::string(100000, '}');
        refused(R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"f","input":)" +
                    input + R"(}]},{"role":"user","content":"hi"}]})",
                "request body nested deeper than 128 levels");
    }
    // The same empty-messages refusal, compared byte for byte with the body that anthropic_error
    // builds.
    auto exact = post(server, "/v1/messages", R"({"messages":[]})");
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->body, anthropic_error("messages is empty"));

    // Output that the template's parser refuses, once the stream has begun: an error event ends it.
    const std::vector<sse_event> events = post_stream(
        server, messages_body("[[script:<tool_call>\n{\"name\": \"get_weather\", oops}\n</tool_call>]]",
                              {{"tools", json::array({weather_tool})}}));
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().name, "message_start");
    EXPECT_EQ(events.front().data["message"]["id"], "msg_1");  // refused requests took no number
    EXPECT_EQ(events.back().name, "error");
    EXPECT_EQ(events.back().data["error"]["type"], "invalid_request_error");
    EXPECT_FALSE(events.back().data["error"]["message"].get<std::string>().empty());
    // The error event takes the place of message_stop: the stream must not get both.
    for (const sse_event& e : events) EXPECT_NE(e.name, "message_stop");
    // The same output without streaming is a 400 after the generation.
    const std::string malformed = "[[script:<tool_call>\n{\"name\": \"get_weather\", oops}\n</tool_call>]]";
    // Without a stream, the same output fails before any reply is sent, so it can still be a 400.
    // This request takes msg_2.
    const json plain = post_json(server, messages_body(malformed, {{"tools", json::array({weather_tool})}}), 400);
    EXPECT_EQ(plain["type"], "error");

    const json ok = post_json(server, messages_body("[[script:fine]]"));
    // msg_1 went to the failed stream and msg_2 to the failed plain request, so this third
    // accepted request is msg_3.
    EXPECT_EQ(ok["id"], "msg_3");
    EXPECT_EQ(ok["content"][0]["text"], "fine");
    EXPECT_EQ(count_of(server.err(), "request msg_1: "), 0);  // the failed stream prints no statistics line
    expect_no_leaks(server);
}

TEST(AnthropicHttp, CountTokensMatchesThePromptOfTheReply) {
    serve_process server(serve_options{});  // one slot
    // The conversation covers a system prompt given as text blocks with a billing header, an
    // assistant turn with a tool call, and a user turn with its tool result. Counting therefore
    // meets every kind of block a reply does, and the scripted text makes every reply "Sunny.".
    const json conversation = json::parse(R"({
        "system": [{"type": "text", "text": "x-anthropic-billing-header: v=1; cch=ab12c; rest"},
                   {"type": "text", "text": " Be brief."}],
        "messages": [
            {"role": "user", "content": "Weather in Paris?"},
            {"role": "assistant", "content": [{"type": "text", "text": "Let me look."},
                {"type": "tool_use", "id": "t1", "name": "get_weather", "input": {"city": "Paris"}}]},
            {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "t1", "content": "sunny"},
                {"type": "text", "text": "Thanks. [[script:Sunny.]]"}]}]})");
    json with_tools = conversation;
    with_tools["tools"] = json::array({weather_tool});

    // The rendered prompts differ with and without tools, and each count must match its own reply.
    for (const json& body : {conversation, with_tools}) {
        auto counted = post(server, "/v1/messages/count_tokens", body.dump());
        ASSERT_TRUE(counted);
        ASSERT_EQ(counted->status, 200) << counted->body;
        EXPECT_EQ(counted->get_header_value("Content-Type"), "application/json");
        const json count = json::parse(counted->body);
        // The count is an object whose only key is input_tokens.
        ASSERT_EQ(count.size(), 1u) << counted->body;
        json request = body;
        // The counted body carries no max_tokens; only the reply request gets one.
        request["max_tokens"] = 20;
        const json reply = post_json(server, request);
        // Equal counts show that counting renders and tokenises exactly the prompt the reply is
        // generated from.
        EXPECT_EQ(count["input_tokens"], reply["usage"]["input_tokens"]) << body.dump();
        EXPECT_EQ(reply["content"][0]["text"], "Sunny.");
    }

    // Counting never waits for the engine: it answers while the only slot is generating, and the stream is then
    // still running (it hangs up once the count is in, long before its 1500 tokens).
    std::atomic<bool> streaming{false}, counted{false}, stream_ended{false};
    // Streams a 1500-token loop on the only slot. The receiver is called with each new piece and
    // checks all bytes received so far.
    std::thread busy([&] {
        std::string received;
        server.client()->Post("/v1/messages", {},
                              messages_body("[[loop:tick ]]", {{"max_tokens", 1500}, {"stream", true}}).dump(),
                              "application/json", [&](const char* data, size_t size) {
                                  received.append(data, size);
                                  if (received.find("content_block_delta") != std::string::npos) streaming = true;
                                  if (received.find("message_stop") != std::string::npos) stream_ended = true;
                                  // Returning false once the count is in makes httplib cancel the
                                  // request, which hangs up the stream.
                                  return !counted.load();
                              });
    });
    // Waits up to 60 seconds, polling every 5 ms, for the first delta; a stream that has already
    // ended also ends the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!streaming && !stream_ended && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(streaming) << "the stream did not start";
    auto during = post(server, "/v1/messages/count_tokens", conversation.dump());
    // Set only after the count has come back, so the stream stays open for the whole count.
    counted = true;
    busy.join();
    ASSERT_TRUE(during);
    EXPECT_EQ(during->status, 200);
    // Had the count waited for the slot, the 1500 tokens would have run through to message_stop
    // first.
    EXPECT_FALSE(stream_ended) << "the count waited for the generation";

    auto missing = post(server, "/v1/messages/count_tokens", R"({"model":"m"})");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 400);
    EXPECT_NE(missing->body.find("key 'messages' not found"), std::string::npos) << missing->body;
    // Empty messages reach the token count unchecked here, so either answer is accepted as long as
    // the body matches the status.
    auto none = post(server, "/v1/messages/count_tokens", R"({"messages":[]})");  // not refused by us
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->status == 200 || none->status == 400) << none->body;
    EXPECT_TRUE(json::parse(none->body).contains(none->status == 200 ? "input_tokens" : "error")) << none->body;
}

// Long paragraphs of other scripts on one line (some 670 KB each: Russian, Chinese without spaces, Thai and Arabic
// words) are counted with exactly the tokens that libllama gives the rendered prompt in one call, and a completion
// of the same is refused with that true count; the server grows by little while it counts them.
TEST(AnthropicHttp, LongParagraphsOfOtherScriptsAreCountedExactly) {
    // Repeats the words in the order (i * 7 + i / 5) % n until the text reaches 670000 bytes; with
    // eight words, i = 0, 1, 2 and 5 pick words 0, 7, 6 and 4.
    const auto paragraph = [](const std::vector<std::string>& words, const std::string& space) {
        std::string text;
        for (size_t i = 0; text.size() < 670000; ++i) text += words[(i * 7 + i / 5) % words.size()] + space;
        return text;
    };
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"Russian", paragraph({"Длинный", "абзац", "русского", "текста,", "без", "переносов", "строк.", "Ещё"}, " ")},
        {"Chinese", paragraph({"中文文本", "很长的句子，", "没有空格的", "一段话。", "服务器", "内存、"}, "")},
        {"Thai", paragraph({"ภาษาไทย", "ข้อความยาว", "ประโยคที่สอง", "สวัสดีครับ", "ความจำ"}, " ")},
        {"Arabic", paragraph({"اللغة", "العربية", "نص", "طويل،", "كَتَبَ", "الوَلَدُ", "الدَّرْسَ."}, " ")},
    };
    // Runs the named program instead of the default. The refusal expected below names a context of
    // 2048 tokens.
    serve_options o;
    o.program = "mivra";
    serve_process server(o);
    // The fixture pack's vocabulary, loaded in the test so it can count tokens on its own.
    const test_vocab vocab(fixture_pack_dir() + "/core.gguf");
    // Peak resident memory before any request, used as the baseline for the growth check.
    const long base = peak_resident_mb(server.pid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The prompt as the chat template renders one user message with no system turn, followed
        // by an open assistant turn.
        const std::string prompt = "<|im_start|>user\n" + c.text + "<|im_end|>\n<|im_start|>assistant\n";
        // With no output buffer and a size of 0, llama_tokenize returns the negative of the number
        // of tokens it needs, so negating that gives the count. add_special and parse_special are
        // both on, so the template markers are read as special tokens.
        const int32_t expected =
            -llama_tokenize(vocab.vocab, prompt.data(), int32_t(prompt.size()), nullptr, 0, true, true);
        auto counted = post(server, "/v1/messages/count_tokens", messages_body(c.text).dump());
        ASSERT_TRUE(counted);
        ASSERT_EQ(counted->status, 200) << counted->body.substr(0, 300);
        // The count endpoint must give that exact number from a single request.
        EXPECT_EQ(json::parse(counted->body)["input_tokens"], expected);
        const json completion = {{"messages", {{{"role", "user"}, {"content", c.text}}}}, {"max_tokens", 4}};
        // The same text sent as a chat completion far exceeds the context, and the refusal must
        // name the exact count.
        auto refused = post(server, "/v1/chat/completions", completion.dump());
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400);
        EXPECT_EQ(json::parse(refused->body)["error"]["message"],
                  "prompt is " + std::to_string(expected) + " tokens, the context is 2048 (mivra serve -c)");
    }
    const long peak = peak_resident_mb(server.pid());
    std::printf("[other scripts] peak resident memory %ld MB (%ld MB at the start)\n", peak, base);
    // The growth is checked only where memory_is_the_programs holds; elsewhere the figures are
    // only printed.
    if (memory_is_the_programs) {
        EXPECT_LT(peak - base, 150);
    }
}

TEST(AnthropicHttp, PingsDuringPrefillAndClientsThatGoAway) {
    serve_process server(leak_checked());
    // A prompt of several 512-token chunks: a ping between chunks, before any block.
    std::string long_text;
    // 300 words such as "word17 " come to more than 512 tokens, so the prompt is processed in more
    // than one chunk.
    for (int i = 0; i < 300; ++i) long_text += "word" + std::to_string(i) + " ";
    const std::vector<sse_event> events = post_stream(server, messages_body(long_text + "[[script:Hi]]"));
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].name, "message_start");
    EXPECT_GT(events[0].data["message"]["usage"]["input_tokens"], 512);
    // The ping must come right after message_start, while the prompt is still being processed and
    // before any block starts.
    EXPECT_EQ(events[1].name, "ping");
    EXPECT_EQ(events[1].data, json({{"type", "ping"}}));
    EXPECT_EQ(events.back().name, "message_stop");

    // A client that hangs up after a few deltas ends its generation early; the statistics line still comes.
    std::string received;
    // `deltas` counts occurrences in all bytes received so far, so it does not depend on how
    // httplib splits the stream.
    int deltas = 0;
    const json body = messages_body("[[loop:tick ]]", {{"max_tokens", 1500}, {"stream", true}});
    server.client()->Post("/v1/messages", {}, body.dump(), "application/json", [&](const char* data, size_t size) {
        received.append(data, size);
        deltas = count_of(received, "event: content_block_delta");
        // Returning false after the third delta makes the client hang up while the generation is
        // still far from its 1500 tokens.
        return deltas < 3;
    });
    EXPECT_GE(deltas, 3);
    // This is the test's second accepted request, so its statistics line is keyed msg_2.
    ASSERT_TRUE(server.wait_for_err("request msg_2: "));
    const std::string err = server.err();
    const size_t line = err.find("request msg_2: ");
    // Takes the statistics line alone, from its key up to the newline.
    const std::string stats = err.substr(line, err.find('\n', line) - line);
    const size_t generated_end = stats.find(" generated");
    // The count is the word just before " generated". In "... 17 generated", rfind from the
    // character before that blank finds the blank ahead of 17, and stoi reads 17 and stops at the
    // next blank.
    const int generated = std::stoi(stats.substr(stats.rfind(' ', generated_end - 1) + 1));
    // A count below 1500 shows the hang-up stopped the generation before it ran out.
    EXPECT_LT(generated, 1500) << stats;
    expect_no_leaks(server);
}
