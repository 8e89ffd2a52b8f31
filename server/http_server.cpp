#include "server/http_server.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/socket_io.h"
#include "platform/tcp_peer_owner.h"
#include "server/api_errors.h"
#include "server/connection_pool.h"
#include "server/deadline_stream.h"
#include "server/reply_common.h"
#include "server/request_body.h"

using std::chrono::milliseconds;

namespace {

milliseconds timeout_of(time_t sec, time_t usec) { return milliseconds(sec * 1000 + usec / 1000); }

thread_local bool this_users_connection = false;
thread_local std::optional<uint64_t> served_account;  // another account's connection: its account
thread_local int served_socket = -1;  // the connection this thread serves
thread_local std::optional<tcp_connection_ends> served_local_peer;  // its peer, when found on this machine
thread_local deadline_stream* served_stream = nullptr;  // the stream its requests are read from

// Names the connection this thread serves for as long as it is served.
struct served_socket_scope {
    served_socket_scope(int sock, std::optional<tcp_connection_ends> local_peer, deadline_stream& stream) {
        served_socket = sock;
        served_local_peer = std::move(local_peer);
        served_stream = &stream;
    }
    ~served_socket_scope() {
        served_socket = -1;
        served_local_peer.reset();
        served_stream = nullptr;
    }
    served_socket_scope(const served_socket_scope&) = delete;
    served_socket_scope& operator=(const served_socket_scope&) = delete;
};

// The task queue the library is given. The library hands it each accepted connection on the listening thread, as a
// job that is the server's accept step: it runs there at once and queues the serving in the pool.
class accept_step_queue final : public httplib::TaskQueue {
public:
    accept_step_queue(size_t idle_threads, connection_pool*& current)
        : pool_(idle_threads, connection_thread_limit, account_thread_limit, other_accounts_thread_limit),
          current_(current) {
        current_ = &pool_;
    }
    ~accept_step_queue() override {
        pool_.shutdown();
        current_ = nullptr;
    }
    accept_step_queue(const accept_step_queue&) = delete;
    accept_step_queue& operator=(const accept_step_queue&) = delete;

    bool enqueue(std::function<void()> fn) override {
        fn();
        return true;
    }
    void shutdown() override { pool_.shutdown(); }

private:
    connection_pool pool_;
    connection_pool*& current_;
};

}  // namespace

bool serving_this_users_connection() { return this_users_connection; }

int served_connection_socket() { return served_socket; }

void extend_served_read_deadline(std::chrono::steady_clock::duration waited) {
    if (served_stream != nullptr) served_stream->extend_read_deadline(waited);
}

const std::optional<tcp_connection_ends>& served_connection_local_peer() { return served_local_peer; }

std::optional<uint64_t> served_other_account() { return served_account; }

bounded_http_server::bounded_http_server(size_t idle_threads) {
    new_task_queue = [this, idle_threads] { return new accept_step_queue(idle_threads, pool_); };
    // The library answers an over-large body with an empty 413; clients get the JSON error body of the route.
    set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        if (res.status != 413 || !res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        send_api_error(req, res, 413, body_too_large_text());
        return httplib::Server::HandlerResponse::Handled;
    });
    // What a route throws is answered in the route's JSON, never with the library's empty 500: a request that found
    // no memory (or no thread) gets the busy server's 503, which clients retry.
    set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr thrown) {
        res = httplib::Response();
        try {
            std::rethrow_exception(thrown);
        } catch (const std::exception& e) {
            if (is_out_of_memory(e)) {
                send_api_error(req, res, 503, refusal_text(e));
            } else {
                std::fprintf(stderr, "request %s %s failed: %s\n", req.method.c_str(), log_detail(req.path).c_str(),
                             log_detail(e.what()).c_str());
                send_api_error(req, res, 500, e.what());
            }
        } catch (...) {
            send_api_error(req, res, 500, "the request failed");
        }
    });
    // A GET or HEAD request has no use for a body, yet the library would read one whole into memory (up to the body
    // limit) before the route runs, outside the body budget: such a request is refused before any of it is read.
    add_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.method != "GET" && req.method != "HEAD") return HandlerResponse::Unhandled;
        if (!req.has_header("Transfer-Encoding") && req.get_header_value_u64("Content-Length") == 0)
            return HandlerResponse::Unhandled;
        send_api_error(req, res, 400, "GET and HEAD requests carry no body");
        return HandlerResponse::Handled;  // an error reply closes the connection, so the body is never read
    });
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        for (const HandlerWithResponse& handler : pre_routing_handlers_) {
            if (handler(req, res) == HandlerResponse::Handled) return HandlerResponse::Handled;
        }
        return HandlerResponse::Unhandled;
    });
}

void bounded_http_server::add_pre_routing_handler(HandlerWithResponse handler) {
    pre_routing_handlers_.push_back(std::move(handler));
}

void bounded_http_server::get_by_prefix(const std::string& prefix, Handler handler) {
    add_pre_routing_handler([prefix, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        if ((req.method != "GET" && req.method != "HEAD") || !req.path.starts_with(prefix)) {
            return HandlerResponse::Unhandled;
        }
        handler(req, res);
        return HandlerResponse::Handled;
    });
}

bool bounded_http_server::process_and_close_socket(socket_t sock) {
    tcp_connection_ends ends;
    socket_addresses(sock, ends.remote_ip, ends.remote_port, ends.local_ip, ends.local_port);
    const connection_maker maker = who_made_connection(ends);
    const bool this_user = maker.kind == connection_maker::this_user;
    std::optional<uint64_t> other_account;
    if (maker.kind == connection_maker::other_account) other_account = maker.account;
    // A peer on this machine (its socket was found, or it connected from a loopback address) can be asked after
    // again while its requests run (client_watch.h); one that closed before it was accepted is found gone then.
    const bool peer_here = maker.kind != connection_maker::remote;
    const auto serve = [this, sock, this_user, other_account, ends, peer_here] {
        serve_connection(sock, this_user, other_account, ends, peer_here);
    };
    if (pool_ && pool_->enqueue(serve, other_account))
        return true;
    close_socket_at_once(sock);
    return false;
}

void bounded_http_server::serve_connection(socket_t sock, bool this_user, std::optional<uint64_t> other_account,
                                           const tcp_connection_ends& ends, bool peer_here) {
    this_users_connection = this_user;
    served_account = other_account;
    deadline_stream strm(sock, timeout_of(read_timeout_sec_, read_timeout_usec_),
                         timeout_of(write_timeout_sec_, write_timeout_usec_));

    // Waits for the next request of a kept-alive connection, at most the keep-alive time-out, and gives up when
    // the server stops listening.
    const auto next_request = [&] {
        if (strm.is_readable()) return true;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
        while (svr_sock_ != INVALID_SOCKET) {
            const int ready = wait_socket(sock, false, 100);
            if (ready != 0) return ready > 0;
            if (std::chrono::steady_clock::now() >= end) return false;
        }
        return false;
    };
    // Once the headers are in, the body gets its own time, moved on as its bytes arrive.
    const std::function<void(httplib::Request&)> body_deadline = [&strm](httplib::Request&) {
        strm.start_body(request_body_time_limit, request_body_min_rate);
    };

    const served_socket_scope serving(sock, peer_here ? std::optional<tcp_connection_ends>(ends) : std::nullopt, strm);
    serve_guarded([&] {
        bool ok = false;
        for (size_t count = keep_alive_max_count_; count > 0 && next_request(); --count) {
            strm.set_read_deadline(request_header_time_limit);
            strm.start_request_head();
            bool closed = false;
            ok = process_request(strm, ends.remote_ip, ends.remote_port, ends.local_ip, ends.local_port, count == 1,
                                 closed, body_deadline);
            if (!ok || closed) break;
        }
        return ok;
    });
    drain_and_close_socket(sock);
    this_users_connection = false;
    served_account.reset();
}
