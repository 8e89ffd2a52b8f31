// Text without a blank for a long way, on vocabularies whose pre-tokenizer libllama runs with std::regex (which
// recurses once per character of a word, so that a word of some 26 000 characters overflows a thread's stack): on every
// pre-tokenizer the pinned libllama knows, runs of every kind are counted exactly as one call of libllama counts them
// or refused with the 413; on a real `serve`, runs sent to every route are counted and answered and serve goes on
// answering; replies the model writes with long runs, and tool calls nested far deeper than a thread's stack could
// parse, reach their clients whole.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/small_stack.h"
#include "engine/runtime/engine_test_vocab.h"
#include "engine/runtime/piecewise_tokenizer.h"
#include "engine/runtime/tokenizing_time.h"
#include "fixtures/pre_tokenizer_vocabs.h"
#include "fixtures/test_support.h"
#include "fixtures/tokenizing_time_skip.h"
#include "llama.h"
#include "platform/own_stack.h"
#include "raw_connection.h"
#include "serve_process.h"
#include "server/completion_request.h"
#include "server/prompt_bound.h"
#include "server/request_body.h"

using json = nlohmann::json;

namespace {

std::string text_of(size_t bytes, const std::string& unit) {
    std::string text;
    while (text.size() < bytes) text += unit;
    text.resize(bytes);
    return text;
}

std::string message_body(const std::string& content) {
    return json{{"messages", {{{"role", "user"}, {"content", content}}}}}.dump();
}

size_t parsed_measure(const std::string& text, const prompt_room& room) {
    prompt_meter meter(room);
    parse_request_body(text, completion_body_keys, &meter);
    return meter.working_bytes();
}

}  // namespace

namespace {

// One call of libllama over the whole text (special tokens added and their text parsed), on a stack deep enough for
// any run.
size_t whole_text_count(const llama_vocab* vocab, const std::string& text) {
    int32_t n = 0;
    run_on_own_stack(size_t{2} << 30, [&] {
        n = -llama_tokenize(vocab, text.data(), int32_t(text.size()), nullptr, 0, true, true);
    });
    return size_t(n);
}

// The runs without a blank that a user pastes: a DNA sequence, CJK without punctuation, an identifier, numbers, a
// row of punctuation. Each between the turns of a chat as a template writes them.
const struct {
    const char* kind;
    const char* unit;
} run_kinds[] = {
    {"one letter", "a"},
    {"letters", "abcdefghijklmnopqrstuvwxyz"},
    {"ACGT", "ACGT"},
    {"ideographs", "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\xe7\xac\xa6"},
    {"digits", "0123456789"},
    {"punctuation", "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"},
};

std::string chat_prompt(const std::string& run) {
    return "<|im_start|>user\n" + run + "<|im_end|>\n<|im_start|>assistant\n";
}

// What serve makes of `prompt` (the rendered prompt's measure, then its tokens in pieces) on a thread with a stack of
// 1 MiB: the count, or the refusal's text when it is refused with the 413 (for its memory or its time).
struct served_count {
    std::optional<size_t> count;
    std::string refusal;
};

served_count serve_count(const piecewise_tokenizer& tokenizer, const std::string& prompt) {
    served_count out;
    run_with_stack(size_t{1} << 20, [&] {
        try {
            check_prompt_tokenizing(prompt, tokenizer);
            out.count = tokenizer.tokenize_up_to(prompt, 0).count;
        } catch (const prompt_too_large& e) {
            out.refusal = e.what();
        } catch (const tokenizing_too_slow& e) {
            out.refusal = e.what();
        }
    });
    return out;
}

class LongRuns : public testing::TestWithParam<std::string> {};

}  // namespace

// On every pre-tokenizer the pinned libllama knows, and every vocabulary file of its models folder, runs without a blank
// of 30 KB are counted exactly as one call of libllama counts them, whether its expressions recurse once per character
// or not, from a thread whose own stack could not hold such a run; only superbpe's digits, whose look-ahead takes time
// with the square of the run, may be refused for their time instead; runs of 1 MB are refused with the 413 before
// anything tokenises them.
TEST_P(LongRuns, AreCountedAsLibllamaCountsThemOrRefused) {
    const test_vocab v(vocabulary_file(GetParam()).string());
    const piecewise_tokenizer tokenizer(v.model, v.vocab);
    for (const auto& run : run_kinds) {
        SCOPED_TRACE(run.kind);
        const std::string prompt = chat_prompt(text_of(30u << 10, run.unit));
        const served_count counted = serve_count(tokenizer, prompt);
        if (!counted.count && GetParam() == "superbpe" && std::string(run.kind) == "digits") {
            EXPECT_TRUE(counted.refusal.starts_with("the text has a run of 30720 digits without a blank; tokenising "
                                                    "it would take about "))
                << counted.refusal;
        } else {
            ASSERT_TRUE(counted.count.has_value()) << counted.refusal;
            EXPECT_EQ(*counted.count, whole_text_count(v.vocab, prompt));
        }
        EXPECT_FALSE(serve_count(tokenizer, chat_prompt(text_of(1u << 20, run.unit))).count.has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(EveryPreTokenizer, LongRuns, testing::ValuesIn(pinned_pre_tokenizers()),
                         [](const auto& info) { return vocabulary_test_name(info.param); });
INSTANTIATE_TEST_SUITE_P(ModelFiles, LongRuns, testing::ValuesIn(pinned_vocabulary_files()),
                         [](const auto& info) { return vocabulary_test_name(info.param); });

// Where the stack decides: on the recursing gpt-4o and deepseek-llm expressions a run of 150 KB is counted on a stack
// of some 50 MB; one of 400 KB would need more than the working limit with its stack and is refused, though its
// other working memory alone would fit.
TEST(LongRuns, TheStackOfARunCountsInItsWorkingMemory) {
    for (const char* name : {"gpt-4o", "deepseek-llm"}) {
        SCOPED_TRACE(name);
        const test_vocab v(pre_tokenizer_vocab(name).string());
        const piecewise_tokenizer tokenizer(v.model, v.vocab);
        ASSERT_GT(tokenizer.guard().stack_bytes_per_code_point, 200u);
        const std::string accepted = chat_prompt(text_of(150u << 10, "ACGT"));
        EXPECT_GT(prompt_tokenizing_bytes(accepted, tokenizer), tokenizing_stack_bytes(tokenizer.guard(), accepted));
        const std::optional<size_t> count = serve_count(tokenizer, accepted).count;
        ASSERT_TRUE(count.has_value());
        EXPECT_EQ(*count, whole_text_count(v.vocab, accepted));

        const std::string refused = chat_prompt(text_of(400u << 10, "ACGT"));
        EXPECT_LT(prompt_tokenizing_bytes(refused, tokenizer) - tokenizing_stack_bytes(tokenizer.guard(), refused),
                  prompt_working_limit);
        EXPECT_FALSE(serve_count(tokenizer, refused).count.has_value());

        // The body's measure, before anything renders it, counts the same stack.
        const size_t with_stack =
            parsed_measure(message_body(text_of(150u << 10, "ACGT")), prompt_room{tokenizer.cuts(), tokenizer.guard()});
        const size_t without = parsed_measure(message_body(text_of(150u << 10, "ACGT")), prompt_room{tokenizer.cuts(), {}});
        EXPECT_GE(with_stack - without, tokenizing_stack_bytes(tokenizer.guard(), text_of(150u << 10, "ACGT")));
    }
}

namespace {

httplib::Result post(const serve_process& server, const std::string& path, const json& body) {
    auto client = server.client();
    client->set_read_timeout(std::chrono::seconds(300));
    client->set_write_timeout(std::chrono::seconds(300));
    return client->Post(path, body.dump(), "application/json");
}

json user_turn(const json& content) { return {{"role", "user"}, {"content", content}}; }

// The events of a stream of either dialect, each "data: " payload parsed (the end marker and comments left out).
std::vector<json> stream_events(const std::string& body) {
    std::vector<json> events;
    for (const std::string& e : sse_events(body)) {
        const size_t data = e.find("data: ");
        if (e == "[DONE]" || e.starts_with(":")) continue;
        events.push_back(json::parse(data == std::string::npos || data == 0 ? e : e.substr(data + 6)));
    }
    return events;
}

// A qwen3moe fixture (Qwen3 template) whose vocabulary names the pre-tokenizer `pre`.
std::string pack_with_pre_tokenizer(const std::string& pre) {
    return fixture_pack_dir_made_with("qwen3moe-" + pre, {"--arch", "qwen3moe", "--seed", "1", "--pre", pre});
}

}  // namespace

// Serve on vocabularies whose expressions recurse (gpt-4o, as gpt-oss models name theirs, and deepseek-llm): a DNA
// sequence, a line of ideographs, a long identifier and a row of digits in a tool result reach every route, plain and
// streamed, each longer than a thread's stack could match; they are counted with exactly libllama's tokens of the
// rendered prompt and answered; a run of 1 MB is refused with the 413; serve answers a small chat afterwards.
TEST(LongRuns, ServeCountsAndAnswersRunsWithoutBlanks) {
    for (const char* pre : {"gpt-4o", "deepseek-llm"}) {
        SCOPED_TRACE(pre);
        serve_options o;
        o.program = "mivra";
        o.pack = pack_with_pre_tokenizer(pre);
        o.n_ctx = 32768;
        serve_process server(o);
        const test_vocab vocab(o.pack + "/core.gguf");
        const auto expected_count = [&](const std::string& text) {
            const std::string prompt = "<|im_start|>user\n" + text + "<|im_end|>\n<|im_start|>assistant\n";
            int32_t n = 0;
            run_on_own_stack(size_t{1} << 30, [&] {
                n = -llama_tokenize(vocab.vocab, prompt.data(), int32_t(prompt.size()), nullptr, 0, true, true);
            });
            return n;
        };

        for (const std::string& run : {text_of(40000, "ACGT"), text_of(30000 * 3, "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97")}) {
            auto counted = post(server, "/v1/messages/count_tokens", {{"messages", {user_turn(run)}}});
            ASSERT_TRUE(counted) << server.err();
            ASSERT_EQ(counted->status, 200) << counted->body.substr(0, 300);
            EXPECT_EQ(json::parse(counted->body)["input_tokens"], expected_count(run));
        }

        const std::string identifier = text_of(40000, "abcdefghijklmnopqrstuvwxyz");
        auto plain = post(server, "/v1/chat/completions", {{"messages", {user_turn(identifier)}}, {"max_tokens", 2}});
        ASSERT_TRUE(plain) << server.err();
        ASSERT_EQ(plain->status, 200) << plain->body.substr(0, 300);
        EXPECT_EQ(json::parse(plain->body)["usage"]["prompt_tokens"], expected_count(identifier));

        auto streamed = post(server, "/v1/chat/completions",
                             {{"messages", {user_turn(text_of(40000, "a"))}}, {"max_tokens", 2}, {"stream", true}});
        ASSERT_TRUE(streamed) << server.err();
        ASSERT_EQ(streamed->status, 200);
        EXPECT_EQ(sse_events(streamed->body).back(), "[DONE]");

        // A tool's result of 30 000 digits in an Anthropic stream.
        const json tool_turns = {
            user_turn("Read the meter."),
            {{"role", "assistant"},
             {"content", {{{"type", "tool_use"}, {"id", "t1"}, {"name", "read"}, {"input", json::object()}}}}},
            user_turn({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", text_of(30000, "0123456789")}}})};
        auto anthropic = post(server, "/v1/messages",
                              {{"model", "m"}, {"messages", tool_turns}, {"max_tokens", 2}, {"stream", true},
                               {"tools", {{{"name", "read"}, {"input_schema", {{"type", "object"}}}}}}});
        ASSERT_TRUE(anthropic) << server.err();
        ASSERT_EQ(anthropic->status, 200);
        EXPECT_EQ(stream_events(anthropic->body).back()["type"], "message_stop");

        auto refused = post(server, "/v1/messages/count_tokens", {{"messages", {user_turn(text_of(1u << 20, "a"))}}});
        ASSERT_TRUE(refused) << server.err();
        EXPECT_EQ(refused->status, 413);
        EXPECT_EQ(json::parse(refused->body)["error"]["message"],
                  "the messages and tools of this request need more than 128 MB of memory to render and count; "
                  "send less text");

        auto small = post(server, "/v1/chat/completions", {{"messages", {user_turn("Hello there")}}, {"max_tokens", 2}});
        ASSERT_TRUE(small) << server.err();
        EXPECT_EQ(small->status, 200);
    }
}

// A vocabulary whose "whitespace" pre-tokenizer would end the process on a space beside another blank: such a message
// is refused with the tokenizer's error, and serve answers the next chat.
TEST(LongRuns, ServeRefusesWhatItsTokenizerCannotTake) {
    serve_options o;
    o.program = "mivra";
    o.pack = pack_with_pre_tokenizer("whitespace");
    serve_process server(o);
    for (const char* path : {"/v1/chat/completions", "/v1/messages/count_tokens"}) {
        auto refused = post(server, path, {{"messages", {user_turn("two  spaces")}}, {"max_tokens", 2}});
        ASSERT_TRUE(refused) << server.err();
        EXPECT_EQ(refused->status, 400) << path;
        EXPECT_NE(refused->body.find("cannot take a space next to another space, tab or line break"),
                  std::string::npos)
            << refused->body;
    }
    auto small = post(server, "/v1/chat/completions", {{"messages", {user_turn("one space")}}, {"max_tokens", 2}});
    ASSERT_TRUE(small) << server.err();
    EXPECT_EQ(small->status, 200) << small->body;
}

namespace {

// The processor time a process has used so far, in seconds (utime and stime of /proc/<pid>/stat).
double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> field{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    // After the name: the state (field 3), ... utime (14) and stime (15).
    return (std::stod(field.at(11)) + std::stod(field.at(12))) / double(sysconf(_SC_CLK_TCK));
}

// libllama's one-call count of the prompt the Qwen3 template renders for one user message `text`.
size_t rendered_count(const test_vocab& vocab, const std::string& text) {
    return whole_text_count(vocab.vocab, chat_prompt(text));
}

const std::string too_long_tail = " s, more than the 10 s one request may take; send less text";

}  // namespace

// superbpe's look-ahead takes time with the square of a run of digits: a run of 100 000 digits (some minutes of
// tokenising) is refused with the 413 that says so, in a chat of either dialect, plain or streamed, a count, a tool's
// result and a system text, before anything tokenises it (serve's processor time shows none of those minutes); a run
// of 2 000 digits is counted exactly as libllama counts it, and answered.
TEST(LongRuns, ServeRefusesARunThatWouldTakeTooLongBeforeTokenisingIt) {
    SKIP_TOKENIZING_TIME_UNDER_A_SANITIZER();
    serve_options o;
    o.program = "mivra";
    o.pack = pack_with_pre_tokenizer("superbpe");
    o.n_ctx = 8192;
    serve_process server(o);
    const std::string digits = text_of(100000, "0123456789");
    const json tool_turns = {
        user_turn("Read the meter."),
        {{"role", "assistant"},
         {"content", {{{"type", "tool_use"}, {"id", "t1"}, {"name", "read"}, {"input", json::object()}}}}},
        user_turn({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", digits}}})};
    const json read_tool = json::array({{{"name", "read"}, {"input_schema", {{"type", "object"}}}}});
    const struct {
        const char* name;
        const char* path;
        json body;
    } refused[] = {
        {"a chat", "/v1/chat/completions", {{"messages", {user_turn(digits)}}, {"max_tokens", 2}}},
        {"a streamed chat", "/v1/chat/completions",
         {{"messages", {user_turn(digits)}}, {"max_tokens", 2}, {"stream", true}}},
        {"a message", "/v1/messages", {{"model", "m"}, {"messages", {user_turn(digits)}}, {"max_tokens", 2}}},
        {"a count", "/v1/messages/count_tokens", {{"messages", {user_turn(digits)}}}},
        {"a tool's result", "/v1/messages/count_tokens", {{"messages", tool_turns}, {"tools", read_tool}}},
        {"a system text", "/v1/messages",
         {{"model", "m"}, {"system", digits}, {"messages", {user_turn("Hi")}}, {"max_tokens", 2}, {"stream", true}}},
    };
    const double cpu_before = process_cpu_seconds(server.pid());
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        auto res = post(server, r.path, r.body);
        ASSERT_TRUE(res) << server.err();
        EXPECT_EQ(res->status, 413);
        const std::string message = json::parse(res->body)["error"]["message"];
        EXPECT_TRUE(message.starts_with("the text has a run of 100000 digits without a blank; tokenising it would "
                                        "take about ") &&
                    message.ends_with(too_long_tail))
            << message;
    }
    EXPECT_LT(process_cpu_seconds(server.pid()) - cpu_before, 10.0);

    const test_vocab vocab(o.pack + "/core.gguf");
    const std::string shorter = text_of(2000, "0123456789");
    auto counted = post(server, "/v1/messages/count_tokens", {{"messages", {user_turn(shorter)}}});
    ASSERT_TRUE(counted) << server.err();
    ASSERT_EQ(counted->status, 200) << counted->body;
    EXPECT_EQ(json::parse(counted->body)["input_tokens"], rendered_count(vocab, shorter));
    auto chat = post(server, "/v1/chat/completions", {{"messages", {user_turn(shorter)}}, {"max_tokens", 2}});
    ASSERT_TRUE(chat) << server.err();
    ASSERT_EQ(chat->status, 200) << chat->body;
    EXPECT_EQ(json::parse(chat->body)["usage"]["prompt_tokens"], rendered_count(vocab, shorter));
}

// `run -p` and `imatrix` tokenise their text through the same bound: such a run ends them with the refusal's text
// as their error.
TEST(LongRuns, RunAndImatrixRefuseARunThatWouldTakeTooLong) {
    SKIP_TOKENIZING_TIME_UNDER_A_SANITIZER();
    const std::string pack = pack_with_pre_tokenizer("superbpe");
    const std::string digits = text_of(100000, "0123456789");
    const std::string folder = make_temp_dir("long-digits");
    {
        std::ofstream out(folder + "/digits.txt");
        out << "Readings: " << digits << "\n";
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"run", pack, "-p", digits, "-n", "1"},
          std::vector<std::string>{"imatrix", pack, folder + "/digits.txt"}}) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> argv = {program_path("mivra")};
        argv.insert(argv.end(), args.begin(), args.end());
        const child_result r = run_child(argv);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_TRUE(r.err.find("error: the text has a run of 100000 digits without a blank; tokenising it would take "
                               "about ") != std::string::npos &&
                    r.err.find(too_long_tail) != std::string::npos)
            << r.err.substr(0, 2000);
    }
    std::filesystem::remove_all(folder);
}

// A client that sends a request whose prompt takes seconds to tokenise (deepseek-llm's blank runs before a digit take
// time with their square; pieces of prose between them) and leaves at once: the request stops at the next piece of
// its prompt, says so in the log and gives its room back, on the count route and the chat route; serve's processor
// time shows far less than the whole prompt's tokenising, and serve answers the next chat.
TEST(LongRuns, ARequestWhoseClientLeavesStopsAtTheNextPiece) {
    SKIP_TOKENIZING_TIME_UNDER_A_SANITIZER();
    serve_options o;
    o.program = "mivra";
    o.pack = pack_with_pre_tokenizer("deepseek-llm");
    serve_process server(o);
    const test_vocab vocab(o.pack + "/core.gguf");
    const piecewise_tokenizer tokenizer(vocab.model, vocab.vocab);
    ASSERT_GT(tokenizer.guard().time.seconds_per_square[size_t(run_kind::blanks_before_digit)], 0);

    // Pieces of some 64 KB, each with one costly blank run, as many as make half the bound by this process's own
    // measure (serve measures its own, within the bound too).
    std::string piece = "a" + std::string(2000, ' ') + "1\n";
    while (piece.size() < piecewise_tokenizer::default_piece_bytes) piece += "The quick brown fox jumps over the dog.\n";
    std::string text;
    double estimate = 0;
    while (estimate < tokenizing_seconds_limit / 2) {
        text += piece;
        estimate = estimated_tokenizing_seconds(tokenizer.guard().time, tokenizer.runs_of(chat_prompt(text)));
    }
    ASSERT_GT(tokenizer.longest_piece(chat_prompt(text)), 0u);

    int stopped = 0;
    for (const char* path : {"/v1/messages/count_tokens", "/v1/chat/completions"}) {
        SCOPED_TRACE(path);
        const std::string body = json{{"messages", {user_turn(text)}}, {"max_tokens", 2}}.dump();
        const double cpu_before = process_cpu_seconds(server.pid());
        {
            raw_connection client(server.port());
            ASSERT_TRUE(client.connected());
            ASSERT_TRUE(client.send_text(std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                         "Content-Type: application/json\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body));
        }
        ASSERT_TRUE(server.wait_for_err("request dropped while its prompt was tokenised, the client has gone",
                                        ++stopped, std::chrono::seconds(120)))
            << server.err();
        EXPECT_LT(process_cpu_seconds(server.pid()) - cpu_before, estimate / 2) << "estimated " << estimate << " s";
    }
    auto small = post(server, "/v1/chat/completions", {{"messages", {user_turn("Hello there")}}, {"max_tokens", 2}});
    ASSERT_TRUE(small) << server.err();
    EXPECT_EQ(small->status, 200);
}

namespace {

// A tool whose one argument may hold any JSON.
const json any_argument_tool = {
    {"type", "function"},
    {"function", {{"name", "f"}, {"parameters", {{"type", "object"}, {"properties", {{"x", json::object()}}}}}}}};

// Arrays nested `levels` deep around a number. The closing brackets stand apart: the test server's script ends at the
// first "]]".
std::string nested_arrays(size_t levels) {
    std::string text(levels, '[');
    text += "1";
    for (size_t i = 0; i < levels; ++i) text += " ]";
    return text;
}

// The reply of the test server's scripted engine to `script` (OpenAI dialect, or Anthropic's message), or {"error"}.
json scripted_reply(const serve_process& server, const std::string& script, bool stream, bool anthropic = false) {
    json body = {{"messages", {user_turn("[[script:" + script + "]]")}}, {"max_tokens", 60000}, {"stream", stream}};
    body["tools"] = anthropic ? json::array({{{"name", "f"}, {"input_schema", any_argument_tool["function"]["parameters"]}}})
                              : json::array({any_argument_tool});
    auto res = post(server, anthropic ? "/v1/messages" : "/v1/chat/completions", body);
    if (!res) return {{"error", httplib::to_string(res.error()) + ": " + server.err()}};
    if (res->status != 200) return {{"error", res->body.substr(0, 300)}};
    if (anthropic) return json::parse(res->body);
    if (!stream) return json::parse(res->body)["choices"][0]["message"];
    // The message the deltas of the stream add up to.
    std::string content;
    for (const json& e : stream_events(res->body)) {
        const json& delta = e["choices"][0]["delta"];
        if (delta.contains("content") && delta["content"].is_string()) content += delta["content"].get<std::string>();
    }
    return {{"content", content}};
}

}  // namespace

// What the model writes is parsed by the chat library, whose parser descends once per level of a tool call's JSON (the
// engine's chat session parses it on a stack that holds it): a reply that is a run of 30 000 letters, plain and
// streamed, and a tool call nested 4500 levels deep (past what a thread's 8 MiB stack holds) in the gpt-oss and
// DeepSeek V3.1 formats, in both dialects, reach the client whole, and serve goes on answering. (The chat session's
// own test parses such calls in the Qwen3 format too, and streamed.)
TEST(LongRuns, RepliesWithLongRunsAndDeepToolCallsReachTheirClientsWhole) {
    const std::string templates = std::string(MIVRA_LLAMA_MODELS_DIR) + "/templates/";
    const std::string nest = nested_arrays(4500);
    const json expected_arguments = json::parse("{\"x\":" + nest + "}");
    const struct {
        const char* name;
        std::vector<std::string> make_model_args;
        std::string run_reply;   // the script of a reply whose content is RUN
        std::string tool_call;   // the script of a call of f whose argument x is X
    } formats[] = {
        {"gpt-oss", {"--arch", "gpt-oss"}, "<|channel|>final<|message|>RUN<|return|>",
         "<|channel|>commentary to=functions.f <|constrain|>json<|message|>{\"x\":X}<|call|>"},
        // The template opens a thinking block; the reply closes it first.
        {"deepseek-v3.1", {"--arch", "qwen3moe", "--chat-template", templates + "deepseek-ai-DeepSeek-V3.1.jinja"},
         "</think>RUN", "</think><\xef\xbd\x9ctool\xe2\x96\x81" "calls\xe2\x96\x81" "begin\xef\xbd\x9c><\xef\xbd\x9ctool\xe2\x96\x81"
         "call\xe2\x96\x81" "begin\xef\xbd\x9c>f<\xef\xbd\x9ctool\xe2\x96\x81sep\xef\xbd\x9c>{\"x\":X}<\xef\xbd\x9ctool"
         "\xe2\x96\x81" "call\xe2\x96\x81" "end\xef\xbd\x9c><\xef\xbd\x9ctool\xe2\x96\x81" "calls\xe2\x96\x81"
         "end\xef\xbd\x9c>"},
    };
    const std::string run = text_of(30000, "a");
    for (const auto& f : formats) {
        SCOPED_TRACE(f.name);
        serve_options o;
        o.pack = fixture_pack_dir_made_with(std::string("scripted-") + f.name, f.make_model_args);
        o.n_ctx = 32768;
        serve_process server(o);
        const auto script = [&](std::string text, const char* marker, const std::string& value) {
            return text.replace(text.find(marker), std::string(marker).size(), value);
        };

        for (const bool stream : {false, true}) {
            const json reply = scripted_reply(server, script(f.run_reply, "RUN", run), stream);
            ASSERT_FALSE(reply.contains("error")) << reply.dump().substr(0, 400);
            EXPECT_TRUE(reply["content"] == run) << "stream " << stream << ": " << reply.dump().substr(0, 400);
        }
        const json call = scripted_reply(server, script(f.tool_call, "X", nest), false);
        ASSERT_TRUE(call.contains("tool_calls") && call["tool_calls"].size() == 1u) << call.dump().substr(0, 400);
        EXPECT_TRUE(json::parse(call["tool_calls"][0]["function"]["arguments"].get<std::string>()) ==
                    expected_arguments);
        const json anthropic = scripted_reply(server, script(f.tool_call, "X", nest), false, true);
        ASSERT_FALSE(anthropic.contains("error")) << anthropic.dump().substr(0, 400);
        EXPECT_EQ(anthropic["stop_reason"], "tool_use");
        EXPECT_TRUE(anthropic["content"].back()["input"] == expected_arguments);

        const json small = scripted_reply(server, script(f.run_reply, "RUN", "ok"), false);
        EXPECT_EQ(small.value("content", ""), "ok") << small.dump().substr(0, 400);
    }
}
