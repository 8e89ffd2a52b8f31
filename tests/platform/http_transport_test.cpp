// Requests with a method and a body through the HTTP transport, against servers on 127.0.0.1: what a server
// receives, a body that the server stops taking (the send limit, not the receive limit, ends it), a caller that
// stops wanting the answer while the server is silent, and answers whose body is cut short or stalls.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "httplib.h"
#include "platform/http_transport.h"
#include "platform/sockets.h"

namespace {

using clock_type = std::chrono::steady_clock;

// A listening socket on 127.0.0.1 with a port of the system's choosing, put in `port`; throws "<who>: cannot listen".
int listen_on_loopback(int& port, const char* who) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (listener >= 0) close(listener);
        throw std::runtime_error(std::string(who) + ": cannot listen");
    }
    port = ntohs(addr.sin_port);
    return listener;
}

// A socket on 127.0.0.1 that accepts one connection and then neither reads nor writes until it is destroyed.
class silent_peer {
public:
    silent_peer() {
        listener_ = listen_on_loopback(port_, "silent peer");
    }
    ~silent_peer() { close(listener_); }
    silent_peer(const silent_peer&) = delete;
    silent_peer& operator=(const silent_peer&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    int listener_ = -1;  // connections wait in its backlog, accepted by the kernel, never read
    int port_ = 0;
};

// A socket on 127.0.0.1 that answers one connection with a fixed reply: it reads the request's head, writes the
// reply's bytes, and then either closes the connection at once or holds it open, silent, until it is destroyed.
class scripted_peer {
public:
    enum class after_reply { close, hold };

    scripted_peer(std::string reply, after_reply after) : reply_(std::move(reply)), after_(after) {
        listener_ = listen_on_loopback(port_, "scripted peer");
        serving_ = std::thread([this] { serve(); });
    }
    ~scripted_peer() {
        shutdown(listener_, SHUT_RDWR);  // ends a wait in accept
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        released_.notify_all();
        serving_.join();
        close(listener_);
    }
    scripted_peer(const scripted_peer&) = delete;
    scripted_peer& operator=(const scripted_peer&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    void serve() {
        const int peer = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return;
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && read(peer, &c, 1) == 1) head += c;
        for (size_t sent = 0; sent < reply_.size();) {
            const ssize_t n = send(peer, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        if (after_ == after_reply::hold) {
            std::unique_lock<std::mutex> lock(mutex_);
            released_.wait(lock, [this] { return done_; });
        }
        close(peer);
    }

    std::string reply_;
    after_reply after_;
    int listener_ = -1;
    int port_ = 0;
    std::thread serving_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool done_ = false;  // guarded by mutex_
};

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

}  // namespace

TEST(HttpTransport, MethodsAndBodies) {
    std::signal(SIGPIPE, SIG_IGN);
    httplib::Server server;
    const auto echo = [](const httplib::Request& req, httplib::Response& res) {
        std::string seen = req.method + " " + req.get_header_value("Content-Length") + " " +
                           req.get_header_value("Content-Type") + " [" + req.get_header_value("Expect") + "] " +
                           req.body;
        res.set_content(seen, "text/plain");
    };
    server.Post("/echo", echo);
    server.Put("/echo", echo);
    server.Get("/echo", echo);
    server.Delete("/echo", echo);
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    server.wait_until_ready();

    http_transport transport(http_transport_options{"test", "", 5000, 5000, 5000});
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/echo";
    const std::string big(3 << 20, 'b');  // past the size at which libcurl would ask to continue first
    struct row {
        std::string method, body, expected;
    };
    const row rows[] = {
        {"POST", R"({"a":1})", R"(POST 7 application/json [] {"a":1})"},
        {"POST", "", "POST 0 application/json [] "},
        {"PUT", "put body", "PUT 8 application/json [] put body"},
        {"DELETE", "", "DELETE 0 application/json [] "},
        {"GET", "", "GET   [] "},
        {"POST", big, "POST " + std::to_string(big.size()) + " application/json [] " + big},
    };
    for (const row& r : rows) {
        http_request_spec spec;
        spec.method = r.method;
        spec.url = url;
        spec.body = r.body;
        if (r.method != "GET") spec.header_lines = {"Content-Type: application/json"};
        http_transfer transfer(transport, spec);
        ASSERT_TRUE(transfer.ready());
        ASSERT_TRUE(transfer.wait_for_head()) << r.method << " " << transfer.error_code();
        EXPECT_EQ(transfer.status(), 200);
        std::string answer;
        char block[65536];
        for (long n; (n = transfer.read_some(block, sizeof block)) > 0;) answer.append(block, static_cast<size_t>(n));
        EXPECT_EQ(answer.size(), r.expected.size()) << r.method;
        EXPECT_TRUE(answer == r.expected) << r.method << ": " << answer.substr(0, 80);
    }
    server.stop();
    serving.join();
}

// A peer that stops taking the body: the send limit (here 0.3 s) ends the transfer, long before the receive limit.
TEST(HttpTransport, AStalledBodyEndsAtTheSendLimit) {
    silent_peer peer;
    http_transport transport(http_transport_options{"test", "", 5000, 300, 60000});
    http_request_spec spec;
    spec.method = "POST";
    spec.url = peer.url();
    spec.body.assign(64 << 20, 'x');  // more than the socket buffers of both sides hold
    http_transfer transfer(transport, spec);
    const auto start = clock_type::now();
    EXPECT_FALSE(transfer.wait_for_head());
    EXPECT_EQ(transfer.error_code(), 28);
    EXPECT_LT(seconds_since(start), 30.0);
}

// A caller that no longer wants the answer ends the wait within about 0.1 s of saying so.
TEST(HttpTransport, ACallerThatStopsWantingEndsTheWait) {
    silent_peer peer;
    http_transport transport(http_transport_options{"test", "", 5000, 5000, 60000});
    std::atomic<bool> wanted{true};
    http_request_spec spec;
    spec.method = "POST";
    spec.url = peer.url();
    spec.body = "{}";
    spec.still_wanted = [&] { return wanted.load(); };
    http_transfer transfer(transport, spec);
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        wanted = false;
    });
    const auto start = clock_type::now();
    EXPECT_FALSE(transfer.wait_for_head());
    later.join();
    EXPECT_EQ(transfer.error_code(), 42);
    EXPECT_LT(seconds_since(start), 30.0);
}

// A body that ends before its declared length, a chunked body cut before its last chunk, and a body that stalls
// past the receive limit: the bytes that came are handed over, then the read fails with the transport's code, never
// a clean end. A body that ends at its declared length, or with its last chunk, ends cleanly.
TEST(HttpTransport, ABodyCutShortFailsTheRead) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
    const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    struct row {
        const char* what;
        std::string reply;
        scripted_peer::after_reply after;
        std::string body;  // what the reads hand over
        int error;         // 0: the body ends cleanly
    };
    const row rows[] = {
        {"length", ok + "Content-Length: 5000\r\n\r\n" + std::string(24, 'p'), scripted_peer::after_reply::close,
         std::string(24, 'p'), 18},
        {"chunked", chunked + "18\r\n" + std::string(24, 'p') + "\r\n", scripted_peer::after_reply::close,
         std::string(24, 'p'), 18},
        {"chunk cut", chunked + "40\r\n" + std::string(24, 'p'), scripted_peer::after_reply::close,
         std::string(24, 'p'), 18},
        {"stalled", ok + "Content-Length: 100\r\n\r\nx", scripted_peer::after_reply::hold, "x", 28},
        {"stalled chunked", chunked + "1\r\nx\r\n", scripted_peer::after_reply::hold, "x", 28},
        {"whole", ok + "Content-Length: 3\r\n\r\nabc", scripted_peer::after_reply::hold, "abc", 0},
        {"whole chunked", chunked + "3\r\nabc\r\n0\r\n\r\n", scripted_peer::after_reply::hold, "abc", 0},
        {"until close", ok + "Connection: close\r\n\r\nabc", scripted_peer::after_reply::close, "abc", 0},
    };
    http_transport transport(http_transport_options{"test", "", 5000, 5000, 300});
    for (const row& r : rows) {
        scripted_peer peer(r.reply, r.after);
        http_transfer transfer(transport, peer.url(), {});
        ASSERT_TRUE(transfer.wait_for_head()) << r.what << " " << transfer.error_code();
        std::string body;
        char block[4096];
        long n;
        while ((n = transfer.read_some(block, sizeof block)) > 0) body.append(block, static_cast<size_t>(n));
        EXPECT_EQ(body, r.body) << r.what;
        EXPECT_EQ(n, r.error == 0 ? 0 : -1) << r.what;
        EXPECT_EQ(r.error == 0 ? 0 : transfer.error_code(), r.error) << r.what;
    }
}

// The addresses a redirect from the internet may not lead to: this machine, private and shared networks, link-local
// ones, in either notation.
TEST(PrivateNetworkAddress, Table) {
    struct row {
        const char* address;
        bool is_private;
    };
    const row rows[] = {
        {"127.0.0.1", true},        {"127.255.255.254", true},  {"0.0.0.0", true},           {"10.1.2.3", true},
        {"172.16.0.1", true},       {"172.31.255.255", true},   {"192.168.1.1", true},       {"169.254.169.254", true},
        {"100.64.0.1", true},       {"100.127.255.255", true},  {"::1", true},               {"::", true},
        {"fe80::1", true},          {"febf::1", true},          {"fc00::1", true},           {"fd12:3456::1", true},
        {"::ffff:127.0.0.1", true}, {"::ffff:10.0.0.1", true},  {"not an address", true},    {"", true},
        {"8.8.8.8", false},         {"172.15.255.255", false},  {"172.32.0.0", false},       {"192.169.0.1", false},
        {"100.63.255.255", false},  {"100.128.0.0", false},     {"169.255.0.1", false},      {"11.0.0.1", false},
        {"2606:4700::1111", false}, {"::ffff:8.8.8.8", false},
    };
    for (const row& r : rows) EXPECT_EQ(is_private_network_address(r.address), r.is_private) << r.address;
}
