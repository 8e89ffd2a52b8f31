// serve under a limit of its address space (RLIMIT_AS, set by prlimit) with many clients at once: every reply is
// whole, or a JSON refusal sent before anything else of it, never a stream cut after its "200" or an empty 500; the
// refusals for want of memory are 503s that say so and are logged, and serve goes on answering.
#include "fixtures/test_support.h"
#include "fixtures/wait_for.h"
#include "serve_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_A_SANITIZER() \
    GTEST_SKIP() << "the sanitizer maps terabytes of shadow memory at start: no server starts under RLIMIT_AS"
#else
#define SKIP_UNDER_A_SANITIZER() (void)0
#endif

// The address space a process has mapped now, in KiB (VmSize of /proc/<pid>/status).
uint64_t virtual_memory_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmSize:")) return std::stoull(line.substr(7));
    return 0;
}

const std::string no_memory_text = "the server has no memory for this request now; try again later";
const std::string busy_text = "the server is busy reading other large requests; try again later";

// `mivra serve` of the fixture pack under an address-space limit of `kib` KiB, with the thread counts set (the
// defaults follow the machine's cores).
serve_options limited_serve(uint64_t kib, const std::string& pack = "") {
    serve_options o;
    o.program = "mivra";
    o.pack = pack;
    o.n_ctx = 4096;
    o.launcher = under_limits({"--as=" + std::to_string(kib << 10)});
    o.extra_args = {"-t", "4", "--io-threads", "4", "--cache-mb", "0", "--kv-disk-mb", "0"};
    return o;
}

// What a reply was, as a client sees it.
struct reply {
    int status = -1;  // -1: no reply at all
    std::string body;
};

reply post(const serve_process& server, const std::string& path, const std::string& body) {
    auto client = server.client();
    client->set_read_timeout(std::chrono::seconds(300));
    client->set_write_timeout(std::chrono::seconds(300));
    const auto res = client->Post(path, body, "application/json");
    if (!res) return {};
    return {res->status, res->body};
}

// The message of an error reply's JSON body (either dialect), or "" when the body is not one.
std::string error_message(const std::string& body) {
    const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("error") || !j["error"].is_object()) return "";
    return j["error"].value("message", "");
}

std::string chat_body(bool stream) {
    return nlohmann::json{{"max_tokens", 3},
                          {"stream", stream},
                          {"messages", {{{"role", "user"}, {"content", "Hello there"}}}}}
        .dump();
}

// A plain reply whole, or a stream whose events end with [DONE].
bool whole_chat(const reply& r, bool stream) {
    if (r.status != 200) return false;
    if (!stream) return nlohmann::json::parse(r.body, nullptr, false).contains("choices");
    const std::vector<std::string> events = sse_events(r.body);
    return !events.empty() && events.back() == "[DONE]";
}

// 20 plain and 20 streamed chats at once.
std::vector<std::pair<bool, reply>> forty_chats(const serve_process& server) {
    std::vector<std::pair<bool, reply>> replies(40);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < replies.size(); ++i) {
        const bool stream = i % 2 == 1;
        clients.emplace_back(
            [&, i, stream] { replies[i] = {stream, post(server, "/v1/chat/completions", chat_body(stream))}; });
    }
    for (std::thread& t : clients) t.join();
    return replies;
}

// serve under `limited_serve(kib)`, or nothing when its memory check refused to start there (a machine with little
// RAM free): the limits the tests use are low enough for that.
std::unique_ptr<serve_process> start_limited(uint64_t kib, const std::string& pack = "") {
    try {
        return std::make_unique<serve_process>(limited_serve(kib, pack));
    } catch (const std::runtime_error& e) {
        const std::string said = e.what();
        EXPECT_NE(said.find("error: cannot allocate KV cache: "), std::string::npos) << said;
        return nullptr;
    }
}

// Whether serve answers again once its clients are served: a refusal for want of memory is retried (the threads of
// the connections just served end a few seconds after their last request).
bool answers_again(const serve_process& server, const std::string& path, const std::string& body, bool stream) {
    reply last;
    const bool answered = wait_for(std::chrono::seconds(60), [&] {
        last = post(server, path, body);
        return last.status != 503 && last.status != -1;
    });
    EXPECT_TRUE(answered) << last.status << " " << last.body << server.err();
    if (path.ends_with("count_tokens")) return last.status == 200;
    return whole_chat(last, stream);
}

// The replies of a run by kind: none may be "wrong: ...", and every 503 for want of memory is logged.
void expect_only_answers_and_logged_refusals(std::map<std::string, int>& kinds, const serve_process& server) {
    std::string seen;
    for (const auto& [kind, n] : kinds) seen += std::to_string(n) + " " + kind + "\n";
    for (const auto& [kind, n] : kinds) EXPECT_FALSE(kind.starts_with("wrong")) << seen << server.err();
    EXPECT_EQ(count_of(server.err(), "request refused for want of memory: "), kinds["refused: " + no_memory_text])
        << seen;
}

// A pack whose pre-tokenizer is gpt-4o's (gpt-oss models name it: its expressions recurse once per character of a
// word), and the longest run without a blank that serve accepts on it: 265 000 letters.
std::string gpt4o_pack() {
    return fixture_pack_dir_made_with("qwen3moe-gpt-4o", {"--arch", "qwen3moe", "--seed", "1", "--pre", "gpt-4o"});
}
std::string longest_letter_run() {
    std::string run;
    while (run.size() < 265000) run += "abcdefghijklmnopqrstuvwxyz";
    run.resize(265000);
    return run;
}

}  // namespace

// Each stream's generation runs on a thread of its own; under the limit such threads once took 8 MiB of address
// space each, and a stream whose thread could not start was cut after its "200". Where the threads fit, every
// reply is whole; where they do not, a stream is refused with a 503 before its head, and serve says so in its log.
TEST(MemoryLimit, ChatsAtOnceAreWholeOrRefusedBeforeTheirReplies) {
    SKIP_UNDER_A_SANITIZER();
    for (const uint64_t kib : {500000u, 300000u}) {
        SCOPED_TRACE(std::to_string(kib) + " KiB of address space");
        const auto started = start_limited(kib);
        if (!started) continue;
        const serve_process& server = *started;
        const auto replies = forty_chats(server);
        int refused = 0;
        for (const auto& [stream, r] : replies) {
            SCOPED_TRACE(std::string(stream ? "stream: " : "plain: ") + std::to_string(r.status) + " " +
                         r.body.substr(0, 300));
            if (whole_chat(r, stream)) continue;
            ++refused;
            EXPECT_EQ(r.status, 503);
            EXPECT_EQ(error_message(r.body), no_memory_text);
        }
        if (kib == 500000) {
            EXPECT_EQ(refused, 0) << server.err();
        }
        EXPECT_EQ(count_of(server.err(), "request refused for want of memory: "), refused) << server.err();
        // serve is still there, and answers.
        EXPECT_TRUE(answers_again(server, "/v1/chat/completions", chat_body(true), true)) << server.err();
        EXPECT_EQ(started->stop(), 0) << server.err();
    }
}

// Large prompts from many clients in turn, where their parsing and rendering cannot all have the memory: each reply
// is an answer, the prompt's own refusal (longer than the context), or a 503 JSON refusal; never an empty 500 or a
// 400 that names an allocation.
TEST(MemoryLimit, LargePromptsAtOnceAreAnsweredOrRefusedInJson) {
    SKIP_UNDER_A_SANITIZER();
    std::string text;
    while (text.size() < (size_t{1} << 20)) text += "word ";
    const std::string count_body =
        nlohmann::json{{"model", "m"}, {"messages", {{{"role", "user"}, {"content", text}}}}}.dump();
    std::string big_text;
    while (big_text.size() < (size_t{5} << 20)) big_text += text;
    const std::string chat =
        nlohmann::json{{"max_tokens", 3}, {"messages", {{{"role", "user"}, {"content", big_text}}}}}.dump();

    for (const uint64_t kib : {450000u, 330000u}) {
        SCOPED_TRACE(std::to_string(kib) + " KiB of address space");
        const auto started = start_limited(kib);
        if (!started) continue;
        const serve_process& server = *started;
        std::mutex mutex;
        std::map<std::string, int> kinds;  // what came back, by kind
        const auto judge = [&](const reply& r, bool counting) {
            std::string kind;
            const std::string message = error_message(r.body);
            if (r.status == 200) {
                kind = "answered";
                if (counting) {
                    EXPECT_TRUE(nlohmann::json::parse(r.body, nullptr, false).contains("input_tokens"));
                }
            } else if (r.status == 400 && !counting && message.starts_with("prompt is ")) {
                kind = "longer than the context";
            } else if (r.status == 503 && (message == no_memory_text || message == busy_text)) {
                kind = "refused: " + message;
            } else {
                kind = "wrong: " + std::to_string(r.status) + " " + r.body.substr(0, 200);
            }
            std::lock_guard<std::mutex> lock(mutex);
            ++kinds[kind];
        };
        std::vector<std::thread> clients;
        for (int i = 0; i < 16; ++i)
            clients.emplace_back([&] {
                for (int round = 0; round < 4; ++round)
                    judge(post(server, "/v1/messages/count_tokens", count_body), true);
            });
        for (int i = 0; i < 4; ++i)
            clients.emplace_back([&] {
                for (int round = 0; round < 3; ++round) judge(post(server, "/v1/chat/completions", chat), false);
            });
        for (std::thread& t : clients) t.join();
        expect_only_answers_and_logged_refusals(kinds, server);
        EXPECT_TRUE(answers_again(server, "/v1/messages/count_tokens", count_body, false)) << server.err();
        EXPECT_EQ(started->stop(), 0) << server.err();
    }
}

// gpt-4o's expressions (gpt-oss models name them) recurse once per character of a word, so the longest run accepted,
// 265 000 letters, is tokenised on a stack of some 90 MB of its own. Many counts of it at once under a limit of the
// address space: each is answered, waits for the budget or is refused with the logged 503 for want of memory (the
// stack that does not fit the memory free now), never with a 400 that blames the client, and serve answers after.
TEST(MemoryLimit, RunsWhoseStackDoesNotFitNowAreRefusedForWantOfMemory) {
    SKIP_UNDER_A_SANITIZER();
    const std::string pack = gpt4o_pack();
    const std::string run = longest_letter_run();
    const std::string body =
        nlohmann::json{{"messages", {{{"role", "user"}, {"content", run}}}}}.dump();
    const auto started = start_limited(400000, pack);
    if (!started) return;
    const serve_process& server = *started;
    std::mutex mutex;
    std::map<std::string, int> kinds;
    std::vector<std::thread> clients;
    for (int i = 0; i < 12; ++i)
        clients.emplace_back([&] {
            for (int round = 0; round < 2; ++round) {
                const reply r = post(server, "/v1/messages/count_tokens", body);
                const std::string message = error_message(r.body);
                std::string kind = "wrong: " + std::to_string(r.status) + " " + r.body.substr(0, 300);
                if (r.status == 200 && nlohmann::json::parse(r.body, nullptr, false).contains("input_tokens"))
                    kind = "answered";
                else if (r.status == 503 && (message == no_memory_text || message == busy_text))
                    kind = "refused: " + message;
                std::lock_guard<std::mutex> lock(mutex);
                ++kinds[kind];
            }
        });
    for (std::thread& t : clients) t.join();
    expect_only_answers_and_logged_refusals(kinds, server);
    EXPECT_TRUE(answers_again(server, "/v1/chat/completions", chat_body(false), false)) << server.err();
    EXPECT_EQ(started->stop(), 0) << server.err();
}

// A run whose stack is larger than the memory free at that moment, in a request alone: the limit of serve's address
// space is lowered once it runs, to 40 MB over what it has mapped, and a count of 265 000 letters (some 90 MB of stack)
// is the logged 503 that names the stack, while a small count is answered. `imatrix`, which tokenises its file in one
// call, stops with the same text as its error.
TEST(MemoryLimit, AStackLargerThanTheMemoryFreeIsAWantOfMemory) {
    SKIP_UNDER_A_SANITIZER();
    const std::string pack = gpt4o_pack();
    const std::string run = longest_letter_run();
    serve_options o;
    o.program = "mivra";
    o.pack = pack;
    o.extra_args = {"-t", "4", "--io-threads", "4"};
    serve_process server(o);
    const rlimit lowered{virtual_memory_kib(server.pid()) * 1024 + (40u << 20), RLIM_INFINITY};
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_AS, &lowered, nullptr), 0);

    const reply refused = post(server, "/v1/messages/count_tokens",
                               nlohmann::json{{"messages", {{{"role", "user"}, {"content", run}}}}}.dump());
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(error_message(refused.body), no_memory_text);
    const std::string log = server.err();
    const size_t line = log.find("request refused for want of memory: the text has a run of 265");
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_NE(log.find(" MB of stack, more than the ", line), std::string::npos) << log;
    const reply small = post(server, "/v1/messages/count_tokens",
                             nlohmann::json{{"messages", {{{"role", "user"}, {"content", "Hello there"}}}}}.dump());
    EXPECT_EQ(small.status, 200) << small.body;

    const std::string folder = make_temp_dir("imatrix-run");
    const std::string file = folder + "/run.txt";
    {
        std::ofstream out(file);
        for (int i = 0; i < 40000; ++i) out << "abcdefghijklmnopqrstuvwxyz";
    }
    std::vector<std::string> argv = under_limits({"--as=" + std::to_string(size_t{300000} << 10)});
    argv.insert(argv.end(), {program_path("mivra"), "imatrix", pack, file});
    const child_result r = run_child(argv);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("error: the text has a run of 1040000 characters without a blank; tokenising it takes "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" MB of stack, more than the "), std::string::npos) << r.err;
    std::filesystem::remove_all(folder);
}
