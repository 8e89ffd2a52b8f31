// How the completion routes learn that the client of a request has gone while its request waits for a slot or runs
// (engine::generate's client_gone). Only proof counts. A client that closed only its sending side once its request
// was sent (HTTP/1.1 allows it; `nc -N` and many scripts do it) still reads, and is served in full; one that closed
// the whole connection has gone, though from this side the two look the same until something reaches them (both
// sent their end of file).
//
// - The connection has failed: a write to it failed, or the peer reset it (it closed with bytes of ours unread, or
//   answered bytes written after its close). A streamed reply writes from its first event on (its head, then
//   keep-alives while the request waits or prefills), so a client that closed meets the first of those bytes.
// - The peer's end of file has arrived and its socket, on this machine, is no longer held by any program
//   (tcp_peer_socket_held): it closed the whole connection, whatever the kernel still does to end it. A plain reply writes nothing before its end, and writing something early that every client
//   reads past is not possible (an interim "100 Continue" fails the fetch of Node.js, any other interim status ends
//   Python's http.client), so this is how a plain request learns at once that its client closed. It is asked after
//   client_peer_ask_interval at most, and only once the end of file is in.
// - A peer on another machine cannot be asked after: its connection gets keep-alive probes instead, which a client
//   that has closed answers with a reset once its side has forgotten the connection (about a minute after its
//   close on Linux, tcp_fin_timeout), and one that vanished with its machine stops answering.
//
// Threads: watch_client() runs on the HTTP worker thread that serves the connection; the function it returns is
// called on the engine worker thread while the request waits or runs, and on the HTTP worker (or the stream's
// thread) once engine::generate has returned; its state is locked. It only looks at the socket, which stays open
// until the handler (and its stream) have returned, and asks the kernel after the peer's socket.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "engine/runtime/generation.h"
#include "platform/tcp_peer_owner.h"

// Keep-alive probes of a watched connection: the first after this long without traffic, then one per interval; this
// many unanswered in a row fail the connection.
inline constexpr int client_probe_idle_s = 10;
inline constexpr int client_probe_interval_s = 5;
inline constexpr int client_probe_count = 6;

// How often at most a peer whose end of file has arrived is asked after.
inline constexpr std::chrono::milliseconds client_peer_ask_interval{250};

// Whether the client of connection `sock` has gone (the answer stays true once true). `local_peer`: the connection's
// addresses when its peer is on this machine (served_connection_local_peer()); without them only a failed
// connection counts. Turns on the connection's keep-alive probes. Empty for -1 (no
// connection: the client is never taken as gone).
client_gone_fn watch_client(int sock, const std::optional<tcp_connection_ends>& local_peer);

// The error a plain request gets when its client has gone (no client reads it: its connection has failed).
inline constexpr const char* client_gone_text = "the client has gone";

// Whether a request ended for a gone client before it ever ran: engine::generate dropped it from its queue (a
// request that took a slot counts its prompt tokens).
bool dropped_before_it_ran(const generation_stats& stats);

// The line on stderr for a request dropped before it ran ("request ID: dropped before it ran, the client has
// gone"): such a request has no statistics, and a line of zeros would read as a request served in no time.
void log_dropped_request(const std::string& id);

// The line on stderr for a request whose prompt was still being tokenised when its client went ("request dropped
// while its prompt was tokenised, the client has gone"): it has no number yet, and gives its room back at once.
void log_stopped_request();
