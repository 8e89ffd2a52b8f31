// Concurrent streams on a real `serve` (mivra-test-server, scripted output): with one slot the waiting stream gets
// keep-alive comments, with two slots both streams advance together, with as many slots as streams every stream is
// served at once, and a client that goes away ends its request without leaving anything behind (in an ASan build the
// live server is checked for leaks). Orders are read from the events the clients received, never from the order in
// which the machine happened to run the client threads.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "raw_connection.h"
#include "serve_process.h"

using json = nlohmann::json;

namespace {

// The events of several streams in the order the client received them.
class event_log {
public:
    void add(int stream, const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({stream, event});
        cv_.notify_all();
    }
    // Index in the log of the first (or last) event of `stream` that satisfies `pred`; -1 when none.
    template <typename Pred>
    int find(int stream, Pred pred, bool last = false) const {
        std::lock_guard<std::mutex> lock(mutex_);
        int found = -1;
        for (size_t i = 0; i < events_.size(); ++i) {
            if (events_[i].first != stream || !pred(events_[i].second)) continue;
            found = int(i);
            if (!last) break;
        }
        return found;
    }
    // The event at `index` of the log.
    std::string at(int index) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_.at(size_t(index)).second;
    }
    template <typename Pred>
    bool wait_for(int stream, Pred pred) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(120), [&] {
            for (const auto& e : events_)
                if (e.first == stream && pred(e.second)) return true;
            return false;
        });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<int, std::string>> events_;
};

bool is_content(const std::string& event) { return event.find("\"content\":") != std::string::npos; }
bool is_ping(const std::string& event) { return event == ": ping"; }
bool is_done(const std::string& event) { return event == "[DONE]"; }

std::string stream_body(const std::string& script, int max_tokens) {
    return json({{"messages", json::array({{{"role", "user"}, {"content", script}}})},
                 {"stream", true},
                 {"max_tokens", max_tokens}})
        .dump();
}

// Posts a streamed request and logs its events as they arrive. The client reads on while `more(content events so
// far)` says so, then hangs up. Returns whether the transfer completed.
bool run_stream(const serve_process& server, int stream, const std::string& body, event_log& log,
                const std::function<bool(int)>& more = [](int) { return true; }) {
    std::string pending;
    int contents = 0;
    auto res = server.client()->Post("/v1/chat/completions", {}, body, "application/json",
                                     [&](const char* data, size_t size) {
                                         pending.append(data, size);
                                         for (size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
                                             std::string e = pending.substr(0, end);
                                             pending.erase(0, end + 2);
                                             if (e.starts_with("data: ")) e.erase(0, 6);
                                             if (is_content(e)) ++contents;
                                             log.add(stream, e);
                                         }
                                         return more(contents);
                                     });
    return bool(res);
}

// A client of `server` that aborts its connection (closes it with a reset) when it gives up waiting after `wait`: as
// a client whose process was killed mid-request or that closes with bytes unread, its connection fails at once. (One
// that closes gracefully is found through its socket on this machine: closed_clients_test.cpp.)
std::unique_ptr<httplib::Client> aborting_client(const serve_process& server, std::chrono::milliseconds wait) {
    auto client = server.client();
    client->set_read_timeout(wait);
    client->set_socket_options([](int sock) {
        const linger abort{1, 0};
        setsockopt(sock, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    });
    return client;
}

// The number N of a request id "chatcmpl-N".
int request_number(const std::string& id) { return std::atoi(id.c_str() + id.find('-') + 1); }

// The generated-token count of the statistics line of `id`, or -1 when it has not been printed.
int generated_tokens(const std::string& err, const std::string& id) {
    const size_t line = err.find("request " + id + ": ");
    if (line == std::string::npos) return -1;
    const size_t end = err.find(" generated", line);
    if (end == std::string::npos || end > err.find('\n', line)) return -1;  // not a statistics line
    const size_t start = err.rfind(' ', end - 1) + 1;
    return std::stoi(err.substr(start, end - start));
}

}  // namespace

TEST(Streams, WaitingStreamGetsKeepAlives) {
    serve_process server(serve_options{});  // -np 1
    event_log log;
    std::thread first([&] { EXPECT_TRUE(run_stream(server, 1, stream_body("[[loop:tick ]]", 400), log)); });
    ASSERT_TRUE(log.wait_for(1, is_content));
    std::thread second([&] { EXPECT_TRUE(run_stream(server, 2, stream_body("[[script:done]]", 50), log)); });

    // The health route answers while the generation runs.
    auto health = server.client()->Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, "{\"status\":\"ok\"}");

    first.join();
    second.join();
    const int ping = log.find(2, is_ping);
    ASSERT_GE(ping, 0) << "the waiting stream got no keep-alive";
    EXPECT_LT(ping, log.find(2, is_content));
    EXPECT_LT(ping, log.find(1, is_content, true));  // it came while the first stream was still generating
    EXPECT_GE(log.find(1, is_done), 0);
    EXPECT_GE(log.find(2, is_done), 0);
    EXPECT_TRUE(server.wait_for_err("request chatcmpl-2: "));
    EXPECT_EQ(generated_tokens(server.err(), "chatcmpl-1"), 400);
}

TEST(Streams, TwoSlotsAdvanceTogether) {
    serve_options o;
    o.n_parallel = 2;
    serve_process server(o);
    event_log log;
    std::thread first([&] { EXPECT_TRUE(run_stream(server, 1, stream_body("[[loop:one ]]", 600), log)); });
    ASSERT_TRUE(log.wait_for(1, is_content));
    std::thread second([&] { EXPECT_TRUE(run_stream(server, 2, stream_body("[[loop:two ]]", 600), log)); });
    first.join();
    second.join();
    // The second stream produced text before the first one had finished its own.
    EXPECT_LT(log.find(2, is_content), log.find(1, is_content, true));
    EXPECT_TRUE(server.wait_for_err("request chatcmpl-2: "));
    EXPECT_EQ(generated_tokens(server.err(), "chatcmpl-1"), 600);
    EXPECT_EQ(generated_tokens(server.err(), "chatcmpl-2"), 600);
}

// A request whose client hangs up ends early and frees its slot, streamed or not.
TEST(Streams, ClientThatGoesAwayEndsItsRequest) {
    serve_options o;
    o.stdin_pipe = true;
    serve_process server(o);
    event_log log;
    const auto five_contents = [](int contents) { return contents < 5; };
    EXPECT_FALSE(run_stream(server, 1, stream_body("[[loop:tick ]]", 1500), log, five_contents));
    ASSERT_TRUE(server.wait_for_err("request chatcmpl-1: "));
    const int generated = generated_tokens(server.err(), "chatcmpl-1");
    EXPECT_GE(generated, 5);
    EXPECT_LT(generated, 1500);

    // The slot is free again.
    auto next = server.client()->Post("/v1/chat/completions", stream_body("[[script:ok]]", 10), "application/json");
    ASSERT_TRUE(next);
    EXPECT_NE(next->body.find("data: [DONE]"), std::string::npos);

    // A plain request ends once its client has given up and aborted the connection; it ran, so its statistics line
    // comes. A slow machine (a sanitizer's build) may not even begin it within the client's patience, and then it is
    // dropped before it ran: the next client waits twice as long.
    const std::string plain =
        json({{"messages", json::array({{{"role", "user"}, {"content", "[[loop:tick ]]"}}})}, {"max_tokens", 1900}})
            .dump();
    std::string id;
    for (int round = 3, wait_ms = 200; round <= 8; ++round, wait_ms *= 2) {
        id = "chatcmpl-" + std::to_string(round);
        auto impatient = aborting_client(server, std::chrono::milliseconds(wait_ms));
        EXPECT_FALSE(impatient->Post("/v1/chat/completions", plain, "application/json"));
        impatient.reset();
        ASSERT_TRUE(server.wait_for_err("request " + id + ": ", 1, std::chrono::seconds(120)));
        if (server.err().find("request " + id + ": dropped before it ran") == std::string::npos) break;
    }
    const int ran = generated_tokens(server.err(), id);
    EXPECT_GE(ran, 0) << server.err();
    EXPECT_LT(ran, 1900);

#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(server.leak_check(), "leak-check 0\n") << server.err();
#endif
}

// Requests whose clients left while they waited for the one slot are dropped before they take it: once the long
// request ends, a fresh request is answered at once instead of after all of theirs. None of them ran, and none has a
// statistics line of zeros: the plain ones say they were dropped; the stream, whose client closed as soon as it had
// sent its request, is dropped once the head of its reply met the closed connection (with that line, or before its
// generation was even asked for, without one). A client that resets its connection before the server has read its
// request leaves no request behind (a busy machine may read it late): what counts is every request the server took a
// number for between the long one and the fresh one.
TEST(Streams, RequestsWhoseClientsLeftAreDroppedBeforeTheyRun) {
    serve_options o;
    o.stdin_pipe = true;
    serve_process server(o);
    const auto plain = [](const std::string& script, int max_tokens) {
        return json({{"messages", json::array({{{"role", "user"}, {"content", script}}})}, {"max_tokens", max_tokens}})
            .dump();
    };
    event_log log;
    // The long request streams until the others have left; then its client hangs up too.
    std::atomic<bool> left{false};
    std::thread first([&] {
        run_stream(server, 1, stream_body("[[loop:tick ]]", 100000), log, [&](int) { return !left.load(); });
    });
    ASSERT_TRUE(log.wait_for(1, is_content));
    std::vector<std::thread> leaving;
    for (int i = 0; i < 6; ++i) {
        leaving.emplace_back([&] {
            auto client = aborting_client(server, std::chrono::milliseconds(1000));
            EXPECT_FALSE(client->Post("/v1/chat/completions", plain("[[loop:tock ]]", 100000), "application/json"));
        });
    }
    for (std::thread& t : leaving) t.join();
    {
        const std::string body = stream_body("[[loop:tock ]]", 100000);
        raw_connection gone(server.port());
        ASSERT_TRUE(gone.send_text("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" +
                                   std::to_string(server.port()) +
                                   "\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body));
    }
    left = true;
    first.join();
    auto fresh = server.client()->Post("/v1/chat/completions", plain("[[script:done]]", 8), "application/json");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 200);
    EXPECT_EQ(json::parse(fresh->body)["choices"][0]["message"]["content"], "done");
    const std::string fresh_id = json::parse(fresh->body)["id"];
    ASSERT_TRUE(server.wait_for_err("request " + fresh_id + ": "));
    EXPECT_GE(generated_tokens(server.err(), fresh_id), 1);
    // Statistics lines for the long stream and the fresh request only; every plain request numbered between them was
    // dropped with its line (each was queued ahead of the fresh one, so the line is written by now): all of them but
    // the stream, when the server read it before the fresh one.
    const std::string err = server.err();
    EXPECT_EQ(count_of(err, " prompt tokens ("), 2) << err;
    const int first_number = request_number(json::parse(log.at(log.find(1, is_content)))["id"].get<std::string>());
    const int received = request_number(fresh_id) - first_number - 1;
    const int dropped = count_of(err, ": dropped before it ran, the client has gone\n");
    EXPECT_GE(dropped, received - 1) << err;
    std::printf("[dropped] %d of the %d requests received while the slot was taken were dropped with a line\n",
                dropped, received);
    EXPECT_EQ(err.find(": 0 prompt tokens"), std::string::npos) << err;
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(server.leak_check(), "leak-check 0\n") << server.err();
#endif
}

// As many streams as slots run at once: each of 16 clients gets text before any stream has ended, so no stream waits
// for a free HTTP worker behind the others. Every client reads on until all streams have begun (at most two minutes),
// then hangs up; the streams are far longer than that takes, so however late the machine runs a client, the others
// are still streaming when its text comes (a stream that waited behind the others would begin only after one ended).
TEST(Streams, EverySlotServesAStreamAtOnce) {
    constexpr int n = 16;
    constexpr int stream_tokens = 1900;  // most of a slot's 2048 cells: many seconds of text, more on a busy machine
    serve_options o;
    o.n_parallel = n;
    serve_process server(o);
    event_log log;
    std::atomic<int> begun{0};
    const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::vector<std::thread> clients;
    for (int i = 0; i < n; ++i)
        clients.emplace_back([&, i] {
            bool counted = false;
            run_stream(server, i, stream_body("[[loop:client " + std::to_string(i) + " ]]", stream_tokens), log,
                       [&](int contents) {
                           if (contents > 0 && !counted) {
                               counted = true;
                               ++begun;
                           }
                           return begun < n && std::chrono::steady_clock::now() < bound;
                       });
        });
    for (auto& c : clients) c.join();
    int first_end = std::numeric_limits<int>::max();
    for (int i = 0; i < n; ++i) {
        if (const int done = log.find(i, is_done); done >= 0) first_end = std::min(first_end, done);
    }
    for (int i = 0; i < n; ++i) {
        const int first = log.find(i, is_content);
        ASSERT_GE(first, 0) << "stream " << i << " got no text";
        EXPECT_LT(first, first_end) << "stream " << i << " began only after another stream had ended";
    }
}
