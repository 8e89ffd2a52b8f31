// A real `serve` (mivra-test-server, scripted output) against requests an attacker would send: bodies nested deep in
// any member, large bodies, clients that never read, connections that send a byte at a time, and requests from web
// pages under a foreign Host or Origin. After each, the server is still up and GET /health answers within a second.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/test_support.h"
#include "fixtures/wait_for.h"
#include "other_account_child.h"
#include "raw_connection.h"
#include "trickling_bodies.h"
#include "serve_process.h"
#include "platform/bounded_stderr.h"
#include "server/request_body.h"

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// A server that answers a large body early (413) and closes may do so while a client still writes it: that must be
// an error on the write, not the end of the test program.
const bool sigpipe_ignored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// Nests `inner` (a JSON text) inside `levels` objects.
std::string nested(size_t levels, const std::string& inner = "1") {
    std::string text;
    text.reserve(levels * 6 + inner.size());
    for (size_t i = 0; i < levels; ++i) text += "{\"a\":";
    return text + inner + std::string(levels, '}');
}

// A chat body with `member` (a JSON text) added at the end of the body's object; its script answers "ok", or as
// `content` says.
std::string chat_with(const std::string& member, const std::string& content = "[[script:ok]]") {
    return R"({"messages":[{"role":"user","content":")" + content + R"("}],"max_tokens":4)" +
           (member.empty() ? "" : "," + member) + "}";
}

// GET /health on a fresh connection answers {"status":"ok"} within a second.
void expect_health_within_a_second(const serve_process& server) {
    httplib::Client c("127.0.0.1", server.port());
    c.set_connection_timeout(std::chrono::seconds(1));
    c.set_read_timeout(std::chrono::seconds(1));
    c.set_write_timeout(std::chrono::seconds(1));
    const auto start = steady_clock::now();
    auto res = c.Get("/health");
    const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
    ASSERT_TRUE(res) << "no answer from /health: " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"status":"ok"})");
    EXPECT_LT(took, milliseconds(1000));
}

std::string post_request(int port, const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

// The whole body is measured before anything parses it: past 128 levels in any member (template arguments, a member
// no route reads) is the nesting error of the dialect; 128 levels and brackets inside strings pass.
TEST(HostileRequests, BodiesNestedPastTheLimitAreRefusedWhateverTheMember) {
    serve_process server(serve_options{});
    const std::string too_deep = "request body nested deeper than 128 levels";
    const std::string brackets(100000, '[');
    const struct {
        std::string path;
        std::string body;
        int status;
    } cases[] = {
        // Before the scan, this one ended the server inside the template engine.
        {"/v1/chat/completions", chat_with(R"("chat_template_kwargs":{"deep":)" + nested(60000) + "}"), 400},
        {"/v1/chat/completions", chat_with(R"("metadata":)" + nested(100000)), 400},
        {"/v1/chat/completions", chat_with(R"("metadata":)" + std::string(200000, '[')), 400},
        {"/v1/chat/completions", chat_with(R"("metadata":)" + nested(127)), 200},  // 128 with the body's object
        {"/v1/chat/completions", chat_with(R"("metadata":)" + nested(128)), 400},
        {"/v1/chat/completions", chat_with(R"("metadata":")" + brackets + R"(\"[")"), 200},
        {"/v1/messages", chat_with(R"("metadata":)" + nested(60000)), 400},
        {"/v1/messages", chat_with(R"("metadata":")" + brackets + R"(")"), 200},
        {"/v1/messages/count_tokens", chat_with(R"("metadata":)" + nested(60000)), 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body.substr(0, 120));
        auto res = server.client()->Post(c.path, c.body, "application/json");
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status) << res->body;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        if (c.status == 400) {
            const json error = json::parse(res->body);
            EXPECT_EQ(error["error"]["message"], too_deep) << res->body;
            EXPECT_EQ(error["error"]["type"], "invalid_request_error");
        }
        expect_health_within_a_second(server);
    }
}

// The chat library's schema converter prints every tool "pattern" it cannot take on one warning line, whole, straight
// to stderr: 100 000 nested brackets made serve write 200 KB per request, on every route, count_tokens too, and line
// feeds in the pattern only cut that into shorter lines. serve's stderr now keeps such a line's head and says how much
// it left out, each request adds at most a few KB, the answers are those of before, and serve's own lines are as they
// were: the banner, and the statistics line of an honest request whose short pattern is quoted whole.
TEST(HostileRequests, LibraryWarningsThatQuoteARequestStayWithinOneLine) {
    serve_process server(serve_options{});
    const std::string warning = "WARNING: JSON schema conversion was incomplete: pattern ";
    const std::string nested_brackets = std::string(100000, '(') + "a" + std::string(100000, ')');
    std::string line_feeds;
    for (int i = 0; i < 4000; ++i) line_feeds += std::string(49, '(') + "\n";
    const auto schema = [](const std::string& pattern) {
        return json{{"type", "object"},
                    {"properties", {{"code", {{"type", "string"}, {"pattern", pattern}}}}},
                    {"required", {"code"}}};
    };
    const auto openai = [&](const std::string& pattern) {
        const json tools = json::array(
            {{{"type", "function"},
              {"function", {{"name", "check"}, {"description", "Checks a code."}, {"parameters", schema(pattern)}}}}});
        return chat_with(R"("tools":)" + tools.dump());
    };
    const auto anthropic = [&](const std::string& pattern) {
        const json tools =
            json::array({{{"name", "check"}, {"description", "Checks a code."}, {"input_schema", schema(pattern)}}});
        return chat_with(R"("tools":)" + tools.dump());
    };
    const struct {
        const char* name;
        std::string path;
        std::string body;
        int status;
        bool cut;
    } cases[] = {
        {"nested brackets", "/v1/chat/completions", openai(nested_brackets), 400, true},
        {"nested brackets", "/v1/messages", anthropic(nested_brackets), 400, true},
        {"nested brackets", "/v1/messages/count_tokens", anthropic(nested_brackets), 200, true},
        {"line feeds", "/v1/chat/completions", openai(line_feeds), 400, true},
        {"line feeds", "/v1/messages/count_tokens", anthropic(line_feeds), 200, true},
        {"an honest pattern", "/v1/chat/completions", openai("[A-Z]{3}-[0-9]+"), 200, false},
    };
    ASSERT_TRUE(server.wait_for_err("serving qwen3moe on http://127.0.0.1:" + std::to_string(server.port()) +
                                    " (chat UI at /, OpenAI /v1/chat/completions, Anthropic /v1/messages)\n"));
    int warnings = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " on " + c.path);
        const size_t before = server.err().size();
        auto res = server.client()->Post(c.path, c.body, "application/json");
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status) << res->body;
        if (c.status == 400) {
            EXPECT_NE(json::parse(res->body)["error"]["message"].get<std::string>().find("prompt is "),
                      std::string::npos) << res->body;
        }
        if (c.path == "/v1/messages/count_tokens") {
            EXPECT_GT(json::parse(res->body).value("input_tokens", 0), 1000);
        }
        // The warning is written before the reply; an answered request's statistics line may come after it.
        ++warnings;
        ASSERT_TRUE(server.wait_for_err(warning, warnings));
        if (c.status == 200 && c.path == "/v1/chat/completions") {
            ASSERT_TRUE(server.wait_for_err(" prompt tokens ("));
        }
        const std::string added = server.err().substr(before);
        EXPECT_LT(added.size(), stderr_line_limit + 400) << added.substr(0, 300);
        const size_t at = added.find(warning);
        ASSERT_NE(at, std::string::npos) << added.substr(0, 300);
        const std::string line = added.substr(at, added.find('\n', at) - at);
        if (c.cut) {
            EXPECT_EQ(line.substr(0, warning.size() + 10), warning + "((((((((((") << line.substr(0, 300);
        }
        // A line cut at the bound, or a line of its own after the last line feed that passed.
        EXPECT_EQ(std::regex_search(added, std::regex(R"(\.\.\. \(\d+ bytes left out\)\n)")), c.cut)
            << added.substr(0, 300);
        if (!c.cut) {
            EXPECT_EQ(line, warning + "[A-Z]{3}-[0-9]+ is not supported (not anchored with '^' and '$'), "
                                      "accepting any string");
            const std::regex statistics(R"(\nrequest chatcmpl-\d+: \d+ prompt tokens \(\d+ reused, \d+ from disk\), )"
                                        R"(prefill \d+\.\d s, \d+ generated \(\d+ of \d+ drafts accepted\), )"
                                        R"(\d+\.\d\d tok/s\n)");
            EXPECT_TRUE(std::regex_search(added, statistics)) << added;
        }
    }
    std::istringstream lines(server.err());
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), stderr_line_limit + 40) << line.substr(0, 300);
    }
    expect_health_within_a_second(server);
}

// Template arguments by the hundred thousand (1 MB, no token of prompt): the chat library's work on them grows with
// the square of their number (85 s of CPU before). The request is refused with the dialect's 400 before anything
// renders it, and an honest one with a few arguments is still answered.
TEST(HostileRequests, ManyTemplateArgumentsAreRefusedBeforeRendering) {
    serve_process server(serve_options{});
    json args = {{"enable_thinking", false}};
    for (int i = 0; i < 100000; ++i) args["a" + std::to_string(i)] = i;
    auto client = server.client();
    client->set_read_timeout(std::chrono::seconds(300));
    auto res = client->Post("/v1/chat/completions", chat_with(R"("chat_template_kwargs":)" + args.dump()),
                            "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 400) << res->body.substr(0, 300);
    EXPECT_EQ(res->body, R"({"error":{"message":"chat_template_kwargs has more than 256 members",)"
                         R"("type":"invalid_request_error"}})");
    expect_health_within_a_second(server);
    // The same keys one level down (24 s of CPU before).
    res = client->Post("/v1/chat/completions",
                       chat_with(R"("chat_template_kwargs":{"enable_thinking":false,"deep":)" + args.dump() + "}"),
                       "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 400) << res->body.substr(0, 300);
    EXPECT_EQ(res->body, R"({"error":{"message":"chat_template_kwargs is larger than 4096 values or 1 MB of text",)"
                         R"("type":"invalid_request_error"}})");
    expect_health_within_a_second(server);
    res = client->Post("/v1/chat/completions",
                       chat_with(R"("chat_template_kwargs":{"enable_thinking":false,"reasoning_effort":"low"})"),
                       "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(json::parse(res->body)["choices"][0]["message"]["content"], "ok") << res->body;
}

// On the loopback address, the API routes answer only requests that name this server by a loopback name in Host
// and come from no page or from one of this server's own pages: a page elsewhere cannot make the model run with a
// simple text/plain POST, nor read replies through a rebound DNS name. The refusal is a JSON 403 in the route's
// dialect, before the body is read; the chat page at "/" is the agent backend's and stays as it was.
TEST(HostileRequests, ForeignHostsAndOriginsAreRefusedOnLoopback) {
    serve_process server(serve_options{});
    const std::string port = std::to_string(server.port());
    const std::string body = chat_with("");
    const struct {
        std::string path;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"/v1/chat/completions", {{"Host", "rebound.example:" + port}}, 403},
        {"/v1/chat/completions", {{"Host", "127.0.0.1.rebound.example:" + port}}, 403},
        {"/v1/chat/completions", {{"Origin", "http://evil.example"}}, 403},
        {"/v1/chat/completions", {{"Origin", "null"}}, 403},
        {"/v1/chat/completions", {{"Origin", "http://127.0.0.1:3000"}}, 403},
        {"/v1/messages", {{"Origin", "https://evil.example"}}, 403},
        {"/v1/messages/count_tokens", {{"Host", "evil.example"}}, 403},
        {"/v1/models", {{"Host", "evil.example:" + port}}, 403},
        {"/health", {{"Host", "evil.example:" + port}}, 403},
        {"/v1/chat/completions", {}, 200},
        {"/v1/chat/completions", {{"Origin", "http://localhost:" + port}}, 200},
        {"/v1/chat/completions", {{"Origin", "http://127.0.0.1:" + port}, {"Host", "LOCALHOST:" + port}}, 200},
        {"/v1/messages", {{"Host", "localhost:" + port}}, 200},
        {"/v1/models", {{"Host", "[::1]:" + port}}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + (c.headers.empty() ? "" : c.headers.begin()->first + ": " + c.headers.begin()->second));
        auto client = server.client();
        auto res = c.path == "/health" || c.path == "/v1/models"
                       ? client->Get(c.path, c.headers)
                       : client->Post(c.path, c.headers, body, "text/plain");  // a simple request, as a page sends it
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status) << res->body;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        if (c.status != 403) continue;
        const json error = json::parse(res->body);
        EXPECT_NE(error["error"]["message"].get<std::string>().find("only requests for 127.0.0.1 or localhost"),
                  std::string::npos);
        EXPECT_EQ(error.contains("type"), c.path.starts_with("/v1/messages")) << res->body;  // the Anthropic form
    }
    // Nothing refused took a request number or ran the model.
    EXPECT_EQ(count_of(server.err(), "request chatcmpl-"), 3) << server.err();
    EXPECT_EQ(count_of(server.err(), "request msg_"), 1) << server.err();

    auto page = server.client()->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
    expect_health_within_a_second(server);
}

// Four clients ask for long streams and never read. The engine writes no socket, so another client's streamed
// 8-token request is served while they stream, and /health answers all along; when they hang up, their requests end
// like those of clients that went away (each with its statistics line, far short of max_tokens). The time of the
// short request is printed (bench/slow_reader_bench.py measures it once every buffer on the way is full).
TEST(HostileRequests, ClientsThatNeverReadDoNotHoldUpOthers) {
    serve_options o;
    o.n_parallel = 8;
    o.n_ctx = 8192;
    serve_process server(o);
    const std::string slow_body =
        json({{"messages", json::array({{{"role", "user"}, {"content", "[[loop:Never read me, a long line. ]]"}}})},
              {"stream", true},
              {"max_tokens", 8000}})
            .dump();
    std::vector<std::unique_ptr<raw_connection>> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(std::make_unique<raw_connection>(server.port()));
        ASSERT_TRUE(slow.back()->send_text(post_request(server.port(), "/v1/chat/completions", slow_body)));
    }
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(milliseconds(250));
        expect_health_within_a_second(server);
    }
    const auto start = steady_clock::now();
    auto res = server.client()->Post("/v1/chat/completions", chat_with(R"("stream":true,"max_tokens":8)", "[[loop:ab]]"),
                                     "application/json");
    const double seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(count_of(res->body, "[DONE]"), 1);
    std::printf("[slow readers] an 8-token request took %.3f s beside 4 clients that never read\n", seconds);
    ASSERT_TRUE(server.wait_for_err("request chatcmpl-5: ")) << server.err();
    EXPECT_NE(server.err().find(", 8 generated ("), std::string::npos) << server.err();
    const std::string before_hangup = server.err();
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(before_hangup.find("request chatcmpl-" + std::to_string(i) + ": "), std::string::npos);

    slow.clear();  // they hang up
    EXPECT_TRUE(server.wait_for_err("request chatcmpl-", 5, std::chrono::seconds(30))) << server.err();
    expect_health_within_a_second(server);
    const std::string err = server.err();
    for (int i = 1; i <= 4; ++i) {
        const size_t at = err.find("request chatcmpl-" + std::to_string(i) + ": ");
        ASSERT_NE(at, std::string::npos) << err;
        const std::string line = err.substr(at, err.find('\n', at) - at);
        const size_t generated = line.find(" generated (");
        ASSERT_NE(generated, std::string::npos) << line;
        EXPECT_LT(std::stoi(line.substr(line.rfind(' ', generated - 1) + 1)), 8000) << line;
    }
}

namespace {

// A chat body with `member` holding an array of `count` zeros.
std::string zeros_body(const std::string& member, size_t count) {
    std::string text = "[0";
    text.reserve(count * 2 + 2);
    for (size_t i = 1; i < count; ++i) text += ",0";
    return chat_with("\"" + member + "\":" + text + "]");
}

}  // namespace

// Large bodies at once: each is parsed once, a member that no route reads is never built, and the bodies being read
// and parsed share one budget, so the server's memory stays far below the full trees of the bodies sent at once. A
// body past the limit is refused with a JSON 413 on every route.
TEST(HostileRequests, LargeBodiesAreParsedOnceWithinABudget) {
    serve_process server(serve_options{});
    const long base = peak_resident_mb(server.pid());
    // Sends `count` copies of `body` at once and expects `status` for each, while /health keeps answering. A body
    // that found no room in the budget within the server's wait for it gets the server's 503 (only after that
    // wait: the budget was full all along) and is sent again, as a client is told to: on a machine busy with other
    // work, parsing one body may take longer than that wait.
    const auto at_once = [&](int count, const std::string& body, int status) {
        const auto send = [&] {
            for (int attempt = 0; attempt < 10; ++attempt) {
                auto c = server.client();
                c->set_write_timeout(std::chrono::seconds(120));  // a body waits, unread, for room in the budget
                c->set_read_timeout(std::chrono::seconds(600));
                const auto sent = steady_clock::now();
                auto res = c->Post("/v1/chat/completions", body, "application/json");
                if (res && res->status != 503) {
                    EXPECT_EQ(res->status, status) << res->body.substr(0, 300);
                    return;
                }
                // Refused for want of room: the 503, or, when the server closed the connection under the unsent
                // rest of the body, a failed write. Either only after the wait.
                EXPECT_GE(steady_clock::now() - sent, request_body_wait)
                    << (res ? res->body : "no answer: " + httplib::to_string(res.error()));
                if (res) {
                    EXPECT_NE(res->body.find("the server is busy reading other large requests; try again later"),
                              std::string::npos)
                        << res->body;
                }
            }
            ADD_FAILURE() << "no room in the budget in 10 tries";
        };
        std::atomic<int> running{count};
        std::vector<std::thread> clients;
        for (int i = 0; i < count; ++i)
            clients.emplace_back([&] {
                send();
                --running;
            });
        // While the bodies are read and parsed, the server answers /health.
        do expect_health_within_a_second(server);
        while (!wait_for(milliseconds(100), [&] { return running == 0; }));
        for (std::thread& t : clients) t.join();
    };
    // 40 MB of zeros each: a full tree of one is some 600 MB (a value of 16 bytes per 2-byte number, and the
    // array's spare room); before, every body was parsed twice and all of them at once. Only one such body fits in
    // the budget, so the other waits its turn; two trees at once would show in the peak.
    at_once(2, zeros_body("metadata", 20'000'000), 200);
    at_once(2, zeros_body("stop", 20'000'000), 400);  // read, and refused: a stop entry must be a string
    const long peak = peak_resident_mb(server.pid());
    std::printf("[large bodies] peak resident memory %ld MB (%ld MB before the bodies)\n", peak, base);
    if (memory_is_the_programs) {
        EXPECT_LT(peak - base, 1200);
    }

    // Past the limit: a JSON 413 in the route's form, before the body is read.
    raw_connection big(server.port());
    ASSERT_TRUE(big.send_text("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                              "\r\nContent-Type: application/json\r\nContent-Length: 200000000\r\n\r\n{"));
    const std::string reply = big.read_reply();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply;
    EXPECT_NE(reply.find(R"({"error":{"message":"request body larger than 100 MB","type":"invalid_request_error"}})"),
              std::string::npos)
        << reply;
    expect_health_within_a_second(server);
}

// Many clients post at once a prompt whose reading needs the whole budget (5 MB of prose to count, whose reading
// takes some 70 MB). They are read one after another: each gets its count, or the 503 once it has waited its 30 s
// for room, as a reply it reads (never a connection closed under its body). What a request used goes back once it
// is done: before, a request waited for room holding its parsed body outside the budget, and each worker thread's
// arena kept the peak of what it had read (4 clients left serve 176 MB larger, 32 grew its peak by 1.1 GB).
TEST(HostileRequests, ManyLargePromptsAtOnceLeaveTheServersMemoryAsItWas) {
    serve_process server(serve_options{});
    const auto resident_mb = [&] {
        std::ifstream status("/proc/" + std::to_string(server.pid()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) / 1024;
        return -1L;
    };
    std::string prose;
    const char* words[] = {"river", "morning", "the", "letter", "of", "garden", "and", "a", "window", "history",
                           "summer", "question", "between", "people", "city", "thought", "became", "important"};
    for (size_t i = 0; prose.size() < (5u << 20); ++i) {
        prose += words[(i * 7 + i / 5) % std::size(words)];
        prose += i % 13 == 12 ? ". " : " ";
    }
    const std::string body = json({{"model", "m"}, {"messages", {{{"role", "user"}, {"content", prose}}}}}).dump();
    const long rss_before = resident_mb(), peak_before = peak_resident_mb(server.pid());

    constexpr int clients = 8;
    std::vector<std::string> replies(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            auto c = server.client();
            c->set_write_timeout(std::chrono::seconds(120));
            c->set_read_timeout(std::chrono::seconds(600));
            auto res = c->Post("/v1/messages/count_tokens", body, "application/json");
            replies[size_t(i)] = res ? std::to_string(res->status) + " " + res->body
                                     : "no reply: " + httplib::to_string(res.error());
        });
    }
    for (std::thread& t : threads) t.join();
    std::string counted;
    for (const std::string& reply : replies) {
        if (reply.starts_with("200 ")) {
            if (counted.empty()) counted = reply;
            EXPECT_EQ(reply, counted);
            continue;
        }
        EXPECT_TRUE(reply.starts_with("503 ")) << reply.substr(0, 300);
        EXPECT_NE(reply.find("the server is busy reading other large requests; try again later"), std::string::npos)
            << reply.substr(0, 300);
    }
    EXPECT_FALSE(counted.empty()) << "no request was counted";
    const long rss_after = resident_mb(), peak_after = peak_resident_mb(server.pid());
    std::printf("[large prompts at once] resident %ld -> %ld MB, peak %ld -> %ld MB\n", rss_before, rss_after,
                peak_before, peak_after);
    if (memory_is_the_programs) {
        EXPECT_LT(rss_after - rss_before, 64);
        EXPECT_LT(peak_after - peak_before, 400);
    }
    expect_health_within_a_second(server);
}

// Bodies whose containers hold very many elements or members: an array of 1 000 000 empty objects (3 MB), an object
// of 500 000 members, in a member the route reads (where the parse builds them, and the prompt meter counts the
// messages) and in one it drops. The parse takes time in proportion to the body: each is answered well within a
// minute even on a busy machine (before, the library's parse took time in the square of the count: minutes for
// each), with the status its route gives, and the server answers /health after each.
TEST(HostileRequests, ContainersOfVeryManyValuesAreParsedInLinearTime) {
    serve_process server(serve_options{});
    std::string empties = "[{}";
    for (int i = 1; i < 1'000'000; ++i) empties += ",{}";
    empties += "]";
    std::string members = "{\"k0\":0";
    for (int i = 1; i < 500'000; ++i) members += ",\"k" + std::to_string(i) + "\":" + std::to_string(i % 100);
    members += "}";
    const struct {
        std::string path;
        std::string body;
        int status;
    } cases[] = {
        {"/v1/chat/completions", chat_with(R"("metadata":)" + empties), 200},
        {"/v1/chat/completions", R"({"max_tokens":4,"messages":)" + empties + "}", 413},
        {"/v1/chat/completions", chat_with(R"("stop":)" + empties), 400},
        {"/v1/chat/completions", chat_with(R"("logit_bias":)" + members), 200},
        {"/v1/chat/completions", chat_with(R"("response_format":{"type":"json_schema","schema":)" + members + "}"), 200},
        {"/v1/chat/completions", chat_with(R"("tool_choice":)" + members), 400},
        {"/v1/messages", R"({"max_tokens":4,"messages":)" + empties + "}", 413},
        {"/v1/messages", chat_with(R"("stop_sequences":)" + empties), 400},
        {"/v1/messages", chat_with(R"("tool_choice":)" + members), 200},
        {"/v1/messages/count_tokens", R"({"messages":)" + empties + "}", 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body.substr(0, 100));
        auto client = server.client();
        client->set_write_timeout(std::chrono::seconds(60));
        client->set_read_timeout(std::chrono::seconds(60));
        auto res = client->Post(c.path, c.body, "application/json");
        ASSERT_TRUE(res) << "no answer within a minute: " << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status) << res->body.substr(0, 300);
        expect_health_within_a_second(server);
    }
}

namespace {

// A request with `count` tools of a realistic shape (a description, three described parameters, one required), in
// the OpenAI form or the Anthropic one.
std::string many_tools_body(int count, bool openai) {
    json tools = json::array();
    for (int i = 0; i < count; ++i) {
        const json parameters = {
            {"type", "object"},
            {"properties",
             {{"path", {{"type", "string"}, {"description", "The file or folder to work on, relative to the project."}}},
              {"limit", {{"type", "integer"}, {"description", "How many entries to return at most."}}},
              {"recursive", {{"type", "boolean"}, {"description", "Whether to go into subfolders too."}}}}},
            {"required", {"path"}}};
        const std::string name = "connector_" + std::to_string(i / 20) + "_tool_" + std::to_string(i);
        const std::string description = "Looks up entries of the project for the user and returns them as a list.";
        tools.push_back(openai ? json{{"type", "function"},
                                      {"function",
                                       {{"name", name}, {"description", description}, {"parameters", parameters}}}}
                               : json{{"name", name}, {"description", description}, {"input_schema", parameters}});
    }
    json body = {{"messages", {{{"role", "user"}, {"content", "list the project"}}}}, {"tools", tools}};
    if (openai) body["max_tokens"] = 2;
    return body.dump();
}

}  // namespace

// A large value in a member that reaches the prompt: the template engine and the tokenizer take 10 to 200 times its
// size (1 MB of numbers in a tool's parameters once took +237 MB; 99 MB: the OOM killer; 4 MB of them +628 MB at
// -c 131072 before the refusal). Messages and tools whose rendering or tokenising would take more than the read
// budget are refused with a 413 while the body is parsed, before anything renders them, so the server grows by
// little more than the body it read, at a small context as at a large one. Below that the prompt is rendered and
// counted in pieces: count_tokens counts a few megabytes of prose, code or tool schemas, which no context could
// hold, and a completion of the same is refused with that true count.
TEST(HostileRequests, PromptsTooLargeToReadAreRefusedBeforeRendering) {
    const auto numbers = [](size_t count) {
        std::string text = "[0";
        text.reserve(count * 2 + 2);
        for (size_t i = 1; i < count; ++i) text += ",0";
        return text + "]";
    };
    const auto repeated = [](const std::string& unit, size_t bytes) {
        std::string text;
        text.reserve(bytes + unit.size());
        while (text.size() < bytes) text += unit;
        return text;
    };
    const auto tool_body = [](const std::string& function) {
        return R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":2,)"
               R"("tools":[{"type":"function","function":)" +
               function + "}]}";
    };
    const std::string word_4mb(4u << 20, 'a');
    const auto parameters = [&](size_t count) {
        return tool_body(R"({"name":"f","parameters":{"junk":)" + numbers(count) + "}}");
    };
    const std::string system_body =
        R"({"max_tokens":2,"system":")" + word_4mb + R"(","messages":[{"role":"user","content":"hi"}]})";
    const struct {
        std::string name;
        std::string path;
        std::string body;
    } cases[] = {
        {"1 MB of parameters", "/v1/chat/completions", parameters(500000)},
        {"4 MB of parameters", "/v1/chat/completions", parameters(2000000)},
        {"4 MB description", "/v1/chat/completions", tool_body(R"({"name":"f","description":")" + word_4mb + "\"}")},
        {"4 MB user message", "/v1/chat/completions", chat_with("", word_4mb)},
        {"4 MB system text", "/v1/messages", system_body},
        {"4 MB to count", "/v1/messages/count_tokens", chat_with("", word_4mb)},
        {"20 MB of prose to count", "/v1/messages/count_tokens",
         chat_with("", repeated("the memory of a request is bounded by its budget. ", 20u << 20))},
        {"99 MB of parameters", "/v1/chat/completions", parameters(49500000)},
    };
    // A few megabytes that are counted: prose, code (line breaks escaped in the body), and a tool whose schema holds
    // a long description, in the forms of both routes.
    const std::string prose = repeated("The memory of a request is bounded, by its budget. ", 3u << 20);
    const std::string code = repeated(R"(for (int i = 0; i < n; i++) {\n    sum += a[i];\n}\n)", 3u << 20);
    const std::string schema = R"({"type":"object","properties":{"query":{"type":"string","description":")" +
                               repeated("The text to look for, in words, names or phrases. ", 3u << 20) + "\"}}}";
    const struct {
        std::string name;
        std::string count_body;       // /v1/messages/count_tokens
        std::string completion_body;  // /v1/chat/completions
    } counted[] = {
        {"3 MB of prose", chat_with("", prose), chat_with("", prose)},
        {"3 MB of code", chat_with("", code), chat_with("", code)},
        {"3 MB of a tool's schema",
         R"({"messages":[{"role":"user","content":"hi"}],"tools":[{"name":"find","description":"",)"
         R"("input_schema":)" + schema + "}]}",
         tool_body(R"({"name":"find","description":"","parameters":)" + schema + "}")},
    };
    for (const int n_ctx : {2048, 65536}) {
        serve_options o;
        o.program = "mivra";
        o.n_ctx = n_ctx;
        serve_process server(o);
        const long base = peak_resident_mb(server.pid());
        for (const auto& c : cases) {
            if (n_ctx != 2048 && c.name.starts_with("99 MB")) continue;  // the same as at the small context
            auto client = server.client();
            client->set_read_timeout(std::chrono::seconds(120));
            client->set_write_timeout(std::chrono::seconds(120));
            auto res = client->Post(c.path, c.body, "application/json");
            ASSERT_TRUE(res) << c.name << ": " << httplib::to_string(res.error());
            EXPECT_EQ(res->status, 413) << c.name << ": " << res->body.substr(0, 300);
            EXPECT_EQ(json::parse(res->body)["error"].value("message", ""),
                      "the messages and tools of this request need more than 128 MB of memory to render and count; "
                      "send less text")
                << c.name;
            std::printf("[prompt bound] -c %d %s: peak resident memory %ld MB (%ld MB at the start)\n", n_ctx,
                        c.name.c_str(), peak_resident_mb(server.pid()), base);
            expect_health_within_a_second(server);
        }
        // The largest of them is the 99 MB body itself, read whole before it is parsed; without it, the 20 MB one,
        // whose one string is built whole (some four times its size with the parser's buffer) before it is measured.
        // What the requests leave in the allocator depends on how many of the server's threads served them (each
        // keeps its own free lists), which a busy machine changes: some 90 MB alone, 115 MB beside the whole suite.
        // Any of them rendered would add more than the 128 MB budget to that.
        if (memory_is_the_programs) {
            EXPECT_LT(peak_resident_mb(server.pid()) - base, n_ctx == 2048 ? 300 : 180);
        }

        // Counted whatever the context, and refused by a completion with the true count.
        for (const auto& c : counted) {
            auto client = server.client();
            client->set_read_timeout(std::chrono::seconds(300));
            client->set_write_timeout(std::chrono::seconds(120));
            auto res = client->Post("/v1/messages/count_tokens", c.count_body, "application/json");
            ASSERT_TRUE(res) << c.name << ": " << httplib::to_string(res.error());
            ASSERT_EQ(res->status, 200) << c.name << ": " << res->body.substr(0, 300);
            const long tokens = json::parse(res->body)["input_tokens"].get<long>();
            EXPECT_GT(tokens, 500000) << c.name;
            auto refused = client->Post("/v1/chat/completions", c.completion_body, "application/json");
            ASSERT_TRUE(refused) << c.name << ": " << httplib::to_string(refused.error());
            EXPECT_EQ(refused->status, 400) << c.name;
            EXPECT_EQ(json::parse(refused->body)["error"].value("message", ""),
                      "prompt is " + std::to_string(tokens) + " tokens, the context is " + std::to_string(n_ctx) +
                          " (mivra serve -c)")
                << c.name;
            std::printf("[prompt bound] -c %d %s: %ld tokens, peak resident memory %ld MB\n", n_ctx, c.name.c_str(),
                        tokens, peak_resident_mb(server.pid()));
        }
        // 800 tools as an agent with many connectors sends them (300 KB, some 90 000 tokens): more than the body
        // budget to render, so the request is read alone, and counted; a completion is refused by its true count.
        {
            auto client = server.client();
            client->set_read_timeout(std::chrono::seconds(300));
            auto res = client->Post("/v1/messages/count_tokens", many_tools_body(800, false), "application/json");
            ASSERT_TRUE(res) << httplib::to_string(res.error());
            ASSERT_EQ(res->status, 200) << res->body.substr(0, 300);
            const long tokens = json::parse(res->body)["input_tokens"].get<long>();
            EXPECT_GT(tokens, 50000);
            auto refused = client->Post("/v1/chat/completions", many_tools_body(800, true), "application/json");
            ASSERT_TRUE(refused) << httplib::to_string(refused.error());
            EXPECT_EQ(refused->status, 400) << refused->body.substr(0, 300);
            EXPECT_TRUE(json::parse(refused->body)["error"].value("message", "").starts_with("prompt is "))
                << refused->body.substr(0, 300);
            std::printf("[prompt bound] -c %d 800 tools: %ld tokens, peak resident memory %ld MB\n", n_ctx, tokens,
                        peak_resident_mb(server.pid()));
        }
        // Each took some 40 to 50 MB (a fresh server's growth); after the others, the memory they left in the
        // allocator's free lists adds to that, the more the more threads served them: 140 MB alone, 200 MB beside the
        // whole suite.
        if (memory_is_the_programs) {
            EXPECT_LT(peak_resident_mb(server.pid()) - base, 300);
        }

        // A prompt that fits is still answered.
        auto res = server.client()->Post("/v1/chat/completions", chat_with("", "hello"), "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << res->body;
    }
}

// Connections that send a byte every 2 s, in their headers or in their bodies, thirteen of them beside -np 4: each
// one is closed once its request is late (headers within 10 s of their first byte, a small body within about 10 s
// of the headers), and /health answers within a second all along.
TEST(HostileRequests, SlowSendersAreCutOffAndHealthKeepsAnswering) {
    serve_options o;
    o.n_parallel = 4;
    serve_process server(o);
    const std::string head = post_request(server.port(), "/v1/chat/completions", chat_with(""));
    const size_t header_end = head.find("\r\n\r\n") + 4;
    std::vector<std::unique_ptr<raw_connection>> slow;
    for (int i = 0; i < 13; ++i) {
        slow.push_back(std::make_unique<raw_connection>(server.port()));
        ASSERT_TRUE(slow.back()->connected());
        // Nine trickle their headers, four send the headers at once and trickle the body.
        if (i >= 9) {
            ASSERT_TRUE(slow.back()->send_text(head.substr(0, header_end)));
        }
    }
    const auto start = steady_clock::now();
    size_t sent = 0;
    bool all_closed = false;
    while (!all_closed && steady_clock::now() - start < std::chrono::seconds(60)) {
        for (int i = 0; i < 13; ++i) {
            const size_t at = i < 9 ? sent : header_end + sent;
            slow[size_t(i)]->send_text(head.substr(at, 1));
        }
        ++sent;
        for (int step = 0; step < 4; ++step) {
            std::this_thread::sleep_for(milliseconds(500));
            expect_health_within_a_second(server);
        }
        all_closed = true;
        for (const auto& c : slow) all_closed = all_closed && c->closed_by_server();
    }
    const double seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
    EXPECT_TRUE(all_closed) << "after " << seconds << " s";
    EXPECT_GT(seconds, 9.0);  // not before their time
    // A prompt request still gets its answer.
    auto res = server.client()->Post("/v1/chat/completions", chat_with(""), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

// Another account of the machine keeps 1100 connections open that trickle their heads, a byte a second: more than
// the server's threads and its queue together. The user's own browser (64 keep-alive connections, two requests
// each) and a chat are answered all the same: the other account holds only its small share of the threads, and its
// connections past that are closed at once. A third account's /health is answered too: the shares are per account.
TEST(HostileRequests, AnotherAccountsSlowConnectionsLeaveTheUserServed) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
    constexpr size_t slow_count = 1100;
    constexpr size_t browser_connections = 64;
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur < slow_count + browser_connections + 256)
        GTEST_SKIP() << "the descriptor limit is too small for " << slow_count << " connections";
    serve_options o;
    o.n_parallel = 4;
    serve_process server(o);
    const int port = server.port();
    const std::string head = post_request(port, "/v1/chat/completions", chat_with(""));

    int ready[2], hold[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    std::vector<int> fds(slow_count, -1);
    const pid_t child = fork_as_another_account([&] {
        close(ready[0]);
        close(hold[1]);
        size_t made = 0;
        for (int& fd : fds) {
            fd = loopback_connect(port);
            if (fd >= 0 && send(fd, head.data(), 1, MSG_NOSIGNAL) == 1) ++made;
        }
        if (write(ready[1], &made, sizeof made) != ssize_t(sizeof made)) return 3;
        // A byte of the head a second on each, until the parent lets go (or the head is all sent).
        for (size_t at = 1; at < head.size(); ++at) {
            pollfd let_go{hold[0], POLLIN, 0};
            if (poll(&let_go, 1, 1000) != 0) break;
            for (const int fd : fds)
                if (fd >= 0) send(fd, head.data() + at, 1, MSG_NOSIGNAL);
        }
        return 0;
    });
    ASSERT_GE(child, 0);
    close(ready[1]);
    close(hold[0]);
    size_t made = 0;
    const bool all_made = read(ready[0], &made, sizeof made) == ssize_t(sizeof made) && made == slow_count;
    close(ready[0]);

    size_t answered = 0, asked = 0;
    if (all_made) {
        std::vector<std::unique_ptr<httplib::Client>> browser;
        for (size_t i = 0; i < browser_connections; ++i) {
            browser.push_back(server.client());
            browser.back()->set_keep_alive(true);
            browser.back()->set_read_timeout(std::chrono::seconds(5));
        }
        for (int round = 0; round < 2; ++round) {
            for (auto& c : browser) {
                ++asked;
                auto res = c->Get("/health");
                if (res && res->status == 200 && res->body == R"({"status":"ok"})") ++answered;
            }
        }
        ++asked;
        auto chat = server.client()->Post("/v1/chat/completions", chat_with(""), "application/json");
        if (chat && chat->status == 200) ++answered;

        const std::string health =
            "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
        const std::string ok = "HTTP/1.1 200 ";
        const pid_t third = fork_as_another_account(
            [&] {
                const int fd = loopback_connect(port);
                if (fd < 0 || send(fd, health.data(), health.size(), MSG_NOSIGNAL) != ssize_t(health.size())) return 3;
                const timeval limit{10, 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                char reply[64];
                size_t got = 0;
                for (ssize_t n; got < ok.size() && (n = recv(fd, reply + got, sizeof reply - got, 0)) > 0;)
                    got += size_t(n);
                return got >= ok.size() && std::memcmp(reply, ok.data(), ok.size()) == 0 ? 0 : 4;
            },
            another_account_uid - 1);
        int third_status = -1;
        if (third > 0) waitpid(third, &third_status, 0);
        EXPECT_TRUE(WIFEXITED(third_status) && WEXITSTATUS(third_status) == 0)
            << "a third account's /health: " << third_status;
    }
    close(hold[1]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(all_made) << "the other account made " << made << " of " << slow_count << " connections";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::printf("[other account] the user's requests answered: %zu of %zu beside %zu slow connections of uid %u\n",
                answered, asked, slow_count, unsigned(another_account_uid));
    EXPECT_EQ(answered, asked);
    expect_health_within_a_second(server);
}

// A GET or HEAD request with a body: the library read it whole (up to 100 MB, outside the body budget) before the
// route ran. Now the request is refused before any of its body is read: the reply comes while the body is still
// unsent, with the path's JSON error body, and the connection is closed. Without a body the routes answer as before.
TEST(HostileRequests, BodiesOnGetAndHeadAreRefusedUnread) {
    serve_process server(serve_options{});
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    const std::string text = "GET and HEAD requests carry no body";
    const struct {
        std::string head;
        std::string error_body;  // "" for HEAD, whose reply has none
    } cases[] = {
        {"GET /health HTTP/1.1\r\n" + host + "Content-Length: 50000000\r\n\r\n",
         R"({"error":{"message":")" + text + R"(","type":"invalid_request_error"}})"},
        {"GET /v1/models HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
         R"({"error":{"message":")" + text + R"(","type":"invalid_request_error"}})"},
        {"GET /simple HTTP/1.1\r\n" + host + "Content-Length: 99000000\r\n\r\n", R"({"error":")" + text + R"("})"},
        {"GET /no/such/route HTTP/1.1\r\n" + host + "Content-Length: 1000000\r\n\r\n",
         R"({"error":")" + text + R"("})"},
        {"HEAD /health HTTP/1.1\r\n" + host + "Content-Length: 50000000\r\n\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        raw_connection conn(server.port());
        ASSERT_TRUE(conn.send_text(c.head + std::string(1000, 'x')));
        const std::string reply = conn.read_reply(std::chrono::seconds(30));
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply;
        EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
        if (!c.error_body.empty()) {
            EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.error_body)) << reply;
        }
        EXPECT_TRUE(conn.closed_by_server());
    }
    // No body, or an empty one: answered.
    for (const std::string& head : {"GET /health HTTP/1.1\r\n" + host + "\r\n",
                                    "GET /health HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n"}) {
        raw_connection conn(server.port());
        ASSERT_TRUE(conn.send_text(head));
        EXPECT_TRUE(conn.read_reply(milliseconds(2000)).starts_with("HTTP/1.1 200 ")) << head;
    }
    expect_health_within_a_second(server);
}

// A browser sends every cookie of 127.0.0.1 to every port of it, so a page on another port (a previewed site) can
// set cookies that reach this server: four of 3000 bytes made one header line past the library's limit, and every
// request of that browser was refused. Cookie lines are dropped as they arrive, whatever their size or case, on
// every request of a kept-alive connection and of pipelined ones, and what follows them is read as before.
TEST(HostileRequests, CookiesOfAnySizeLeaveRequestsAnswered) {
    serve_process server(serve_options{});
    std::string cookies;
    for (int i = 0; i < 4; ++i) cookies += (i ? "; c" : "c") + std::to_string(i) + "=" + std::string(3000, 'v');

    // One kept-alive connection, as a browser holds it: the page, the model list, a chat, the page again.
    auto client = server.client();
    client->set_keep_alive(true);
    const httplib::Headers with_cookies = {{"Cookie", cookies}};
    auto res = client->Get("/simple", with_cookies);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    res = client->Get("/v1/models", with_cookies);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    res = client->Post("/v1/chat/completions", with_cookies, chat_with(""), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    // Far past what a browser sends.
    res = client->Get("/simple", httplib::Headers{{"cookie", std::string(1u << 20, 'c')}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);

    // Pipelined: a chat with cookies and a body, then a GET with cookies, in one send; the headers after the cookie
    // lines (Content-Length, Host) still count.
    const std::string body = chat_with("");
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    raw_connection conn(server.port());
    ASSERT_TRUE(conn.send_text("POST /v1/chat/completions HTTP/1.1\r\nCookie: " + cookies + "\r\n" + host +
                               "Content-Type: application/json\r\nCOOKIE: a=b\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body + "GET /health HTTP/1.1\r\nCookie: " +
                               cookies + "\r\n" + host + "Connection: close\r\n\r\n"));
    const std::string replies = conn.read_reply(std::chrono::seconds(60));
    EXPECT_TRUE(replies.starts_with("HTTP/1.1 200 ")) << replies;
    EXPECT_EQ(count_of(replies, "HTTP/1.1 200 "), 2) << replies;
    EXPECT_TRUE(replies.ends_with(R"({"status":"ok"})")) << replies;
    expect_health_within_a_second(server);
}

namespace {

// A chat posted on a fresh connection that may wait long for the budget: its status (-1 without an answer), its body
// or error, and the seconds it took.
struct timed_answer {
    int status = -1;
    std::string text;
    double seconds = 0;
};
timed_answer post_chat_timed(const serve_process& server, const std::string& body) {
    auto c = server.client();
    c->set_read_timeout(std::chrono::seconds(120));
    c->set_write_timeout(std::chrono::seconds(120));
    const auto start = steady_clock::now();
    auto res = c->Post("/v1/chat/completions", body, "application/json");
    timed_answer a;
    a.seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
    a.status = res ? res->status : -1;
    a.text = res ? res->body.substr(0, 300) : httplib::to_string(res.error());
    return a;
}

}  // namespace

// A body takes room in the budget for what has arrived, not for what it declares: connections that declare 64 MiB
// (or send 2 MB chunked) and then a byte at a time hold little or nothing, so a chat beside them is answered, and so
// is a chat whose body needs the whole budget to itself. Before, each declared body took the whole budget at once,
// and every other request waited for it and got a 503. The time of a small chat is printed beside 1 and 8 of them.
TEST(HostileRequests, SlowBodiesHoldOnlyWhatTheyHaveSent) {
    serve_process server(serve_options{});
    const auto chat = [&](const std::string& body) {
        const timed_answer a = post_chat_timed(server, body);
        EXPECT_EQ(a.status, 200) << a.text;
        EXPECT_LT(a.seconds, 25.0);  // far less, unless the machine stalls; the budget's wait is 30 s
        return a.seconds;
    };
    // 3 MB in a member no route reads: its room is the whole budget.
    const std::string large = chat_with(R"("metadata":")" + std::string(3u << 20, 'm') + "\"");
    for (const int count : {1, 8}) {
        trickling_bodies slow(server.port(), count, false, "{\"messages\":");
        ASSERT_TRUE(slow.sent());
        const double seconds = chat(chat_with(""));
        std::printf("[slow bodies] a chat took %.3f s beside %d connections declaring 64 MiB\n", seconds, count);
        chat(large);
        EXPECT_EQ(slow.refused_busy(), 0);  // they may be cut off for stalling, never refused for want of room
    }
    {
        // 2.1 MB at once, then a byte at a time: it holds its bytes, and chats of ordinary size fit beside (the
        // first may come before the server has read the 2.1 MB; the second comes after).
        trickling_bodies slow(server.port(), 1, true, "{\"metadata\":\"" + std::string(2100000, 'm'));
        ASSERT_TRUE(slow.sent());
        chat(chat_with(""));
        const double seconds = chat(chat_with(""));
        std::printf("[slow bodies] a chat took %.3f s beside a chunked body of 2.1 MB sent slowly\n", seconds);
        EXPECT_EQ(slow.refused_busy(), 0);
    }
    expect_health_within_a_second(server);
}

// The time a body waits for room in the body budget is the server's, not its client's: a body of 100 KB (allowed
// about 10.4 s to arrive), sent at full speed, that waits some 14 s behind a body that holds the whole budget is read
// to its end and counted once the budget has room.
TEST(HostileRequests, BodiesThatWaitForTheBudgetAreReadWhole) {
    serve_process server(serve_options{});
    std::atomic<int> status{0};  // 0 until the reply is in
    std::string reply;
    std::thread waiting;
    {
        // 70 MB of a chunked body and then 160 KB every half second, a little faster than a body must keep
        // arriving: it holds more than the whole budget for as long as it sends.
        trickling_bodies holder(server.port(), 1, true, "{\"metadata\":\"" + std::string(70u << 20, 'm'),
                                160u << 10);
        ASSERT_TRUE(holder.sent());
        const std::string waiting_body = chat_with("", std::string(100u << 10, 'w'));
        waiting = std::thread([&server, &status, &reply, waiting_body] {
            auto c = server.client();
            c->set_read_timeout(std::chrono::seconds(120));
            c->set_write_timeout(std::chrono::seconds(120));
            auto res = c->Post("/v1/messages/count_tokens", waiting_body, "application/json");
            if (res) reply = res->body;
            status = res ? res->status : -1;
        });
        // Past the waiting body's own time to arrive, within the budget's 30 s; then the holder goes.
        std::this_thread::sleep_for(std::chrono::seconds(14));
        EXPECT_TRUE(holder.all_open());
        EXPECT_EQ(status.load(), 0) << "the body did not wait";
    }
    waiting.join();
    EXPECT_EQ(status.load(), 200) << reply;
    EXPECT_TRUE(json::parse(reply).contains("input_tokens")) << reply;
    expect_health_within_a_second(server);
}

// Another account's programs post slow bodies: 31 connections that each declare 15 MB (within what another account
// may send), send 2.1 MB at once and then a byte a second, and one that declares 100 MB (32 connections: as many as
// one account may keep open). The user's chats of every size
// are answered all the same: the small ones from a lane that no other request uses, one of 300 KB beside all the room
// the other account may hold, and one whose parse needs the whole budget once the stalled bodies are cut off (some
// 10 s after their last bytes that counted) and the other account's waiting ones have given way. The 100 MB body is
// refused at once. Before, every chat of the user waited 30 s for room and got the budget's 503 for as long as the
// slow bodies kept sending.
TEST(HostileRequests, AnotherAccountsSlowBodiesLeaveTheUsersChatsServed) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
    serve_options o;
    o.n_parallel = 2;
    o.n_ctx = 4096;
    serve_process server(o);
    const int port = server.port();
    const auto head = [&](size_t declared) {
        return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n";
    };
    std::vector<std::string> texts(31, head(15u << 20) + "{\"metadata\":\"" + std::string(2100000, 'm'));
    texts.push_back(head(100u << 20) + "{\"metadata\":\"");
    trickling_connections others(std::move(texts));
    int ready[2], stop[2], report[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t child = fork_as_another_account([&] {
        close(ready[0]);
        close(stop[1]);
        close(report[0]);
        return others.run(port, ready[1], stop[0], report[1]);
    });
    ASSERT_GE(child, 0);
    close(ready[1]);
    close(stop[0]);
    close(report[1]);

    const auto chat = [&](const std::string& body, const char* what) {
        const timed_answer a = post_chat_timed(server, body);
        EXPECT_EQ(a.status, 200) << what << ": " << a.text;
        std::printf("[other account's slow bodies] %s: %d in %.2f s\n", what, a.status, a.seconds);
    };
    // Small chats for a while, as the slow bodies arrive and settle.
    const auto start = steady_clock::now();
    while (steady_clock::now() - start < std::chrono::seconds(6)) {
        chat(chat_with(""), "a small chat");
        std::this_thread::sleep_for(milliseconds(500));
    }
    chat(chat_with(R"("metadata":")" + std::string(300u << 10, 'm') + "\""), "a chat of 300 KB");
    chat(chat_with(R"("metadata":")" + std::string(1500u << 10, 'm') + "\""), "a chat of 1.5 MB");
    chat(chat_with(""), "a small chat");

    close(stop[1]);
    const bool reported = others.read_report(report[0]);
    close(report[0]);
    close(ready[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(reported);
    const std::string refused_large(others.received.back().data(), strnlen(others.received.back().data(), 16));
    EXPECT_TRUE(refused_large.starts_with("HTTP/1.1 413 ")) << "the body declaring 100 MB: " << refused_large;
    std::printf("[other account's slow bodies] of its 31 slow bodies: %zu refused busy (503), %zu closed\n",
                others.replied("HTTP/1.1 503 "), size_t(std::count(others.closed.begin(), others.closed.end() - 1, 1)));
    expect_health_within_a_second(server);
}
