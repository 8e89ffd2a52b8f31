// The HTTP server of `serve`: cpp-httplib's server, with every connection served under time limits and on a thread
// of its own, so that connections which send slowly or not at all never keep /health (or anything else) waiting.
//
// The library alone limits each single read to 5 s, so a client that sends a byte every 2 s holds its worker for
// ever, and its pool grows only when no thread looks idle at the moment a connection arrives, so a burst of such
// connections leaves later ones queued behind them. Here a request's line and headers must arrive within
// `request_header_time_limit` of its first byte, and its body must keep arriving: within `request_body_time_limit`
// of its head, a time each byte moves on by its share of a second at `request_body_min_rate` but never more than
// `request_body_time_limit` from the moment it arrives. A body sent at that rate or faster is read whatever its
// length; one that stalls is cut off within that limit, however much it sent before, and so never keeps the room it
// holds in the body budget (request_body.h) for long. A connection past its limit is closed. The pool starts a
// thread for every connection that finds no idle thread, up to `connection_thread_limit`.
//
// Who made a connection is found when it is accepted, while the peer's socket is surely still open
// (platform/tcp_peer_owner.h), and kept for the connection's life: a guard that asks later could find the peer
// closed, or its socket named as root's once its program has let go of it. Connections of another account of the
// machine are served within `account_thread_limit` threads (those of all other accounts together within
// `other_accounts_thread_limit`) and refused past it, so that another account's connections never take the user's
// threads, nor all of a third account's. A peer on a loopback address whose socket cannot be found counts as another
// account; one on another machine (a server bound to another address) is served in the user's share, as before.
//
// Two more things the library would do are left out. A GET or HEAD request that carries a body is refused (400, the
// path's JSON error body) before any of it is read: the library would read it whole into memory before the route
// runs. And the Cookie lines of every request head are dropped as they arrive (deadline_stream.h), so that cookies
// a page of another port set for 127.0.0.1 never make a head too large for the library.
//
// Threads and locking
// - The listening thread accepts, finds who made the connection and hands it to the pool with its share; one pool
//   thread serves a connection from its first request to its close. The pool's mutex guards its job list and counts.
// - Who made the connection a thread serves is kept in that thread (serving_this_users_connection).
// - The deadlines of a connection live in its stream, used only by its own thread.
// - The pre-routing handlers and prefix routes are added on the main thread before listening and only read after.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "httplib.h"

inline constexpr std::chrono::seconds request_header_time_limit{10};
inline constexpr std::chrono::seconds request_body_time_limit{10};
inline constexpr size_t request_body_min_rate = 256 * 1024;  // bytes per second
inline constexpr size_t connection_thread_limit = 512;
inline constexpr size_t account_thread_limit = 32;
inline constexpr size_t other_accounts_thread_limit = 128;

#include "platform/tcp_peer_owner.h"

class connection_pool;

// True while this thread serves a connection of a bounded_http_server that the user this process runs as made (its
// effective uid), as found when the connection was accepted. False for another account's connection, for one whose
// maker could not be found, and on any thread that serves no connection.
bool serving_this_users_connection();

// The account of the connection that the calling thread serves when another account of the machine made it (its
// user id, or connection_maker::unknown_account for a loopback peer whose socket could not be found); nothing for the
// user's own connections, those of another machine (served in the user's share), and on a thread that serves none.
std::optional<uint64_t> served_other_account();

// The socket of the connection that the calling thread serves; -1 on a thread that serves none. A route's handler
// and its content provider run on that thread, so a route can hand the socket to whatever watches its client while
// the request runs (client_watch.h). The socket stays open until the handler and its provider have returned.
int served_connection_socket();

// Moves the read deadline of the request that the calling thread reads on by `waited`: the time a route made the
// request wait while its body was being read (for room in the body budget), which is not the client's to spend.
// Nothing on a thread that serves no connection.
void extend_served_read_deadline(std::chrono::steady_clock::duration waited);

// The addresses of the connection that the calling thread serves when its peer is on this machine (its socket was
// found as it was accepted, or it connected from a loopback address), so that the peer's socket can be asked after
// again (tcp_peer_socket_held); nothing on a thread that serves none, or for a peer on another machine.
const std::optional<tcp_connection_ends>& served_connection_local_peer();

class bounded_http_server : public httplib::Server {
public:
    // `idle_threads`: threads kept waiting for connections (more are started as connections need them).
    explicit bounded_http_server(size_t idle_threads);

    // Adds a handler that runs before the routes are matched, after the handlers added before it; the first that
    // answers Handled ends the request there. (The library keeps a single such handler; this keeps a list, so that
    // several parts of the program can each have one.) Main thread, before listening.
    void add_pre_routing_handler(HandlerWithResponse handler);

    // A GET (and HEAD) route for every request path that starts with `prefix`, whatever its length: the library's
    // pattern routes never match a path longer than CPPHTTPLIB_REGEX_ROUTE_PATH_MAX_LENGTH (256 bytes). The path is
    // the decoded one that pattern routes see. Runs as a pre-routing handler, in the order added. Main thread,
    // before listening.
    void get_by_prefix(const std::string& prefix, Handler handler);

private:
    // The library calls this on the listening thread for each connection it accepts (its task queue runs the job at
    // once): finds who made the connection and hands it to the pool, or closes it at once when its share is full.
    bool process_and_close_socket(socket_t sock) override;
    // Serves one connection like the library does (keep-alive, up to the library's count of requests), through a
    // stream that enforces the request's time limits. On a pool thread.
    // `ends`: the connection's addresses as accepted; `peer_here`: its peer is on this machine.
    // `other_account`: the account of another user that made it (its share).
    void serve_connection(socket_t sock, bool this_user, std::optional<uint64_t> other_account,
                          const tcp_connection_ends& ends, bool peer_here);

    std::vector<HandlerWithResponse> pre_routing_handlers_;
    connection_pool* pool_ = nullptr;  // the pool of the accept loop running now; used only by the listening thread
};
