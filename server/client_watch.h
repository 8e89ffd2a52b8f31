// How the completion routes learn that the client of a request has gone while its request waits for a slot or runs
// (engine::generate's client_gone). Only proof counts: the client's connection has failed, because a write to it
// failed or the peer reset it. A client that closed only its sending side once its request was sent (HTTP/1.1 allows
// it; `nc -N` and many scripts do it) still reads, and is served in full: its end of file proves nothing, since a
// client that closed the whole connection looks the same until something reaches it.
//
// A streamed reply writes from its first event on (its head, then keep-alives while the request waits or prefills),
// and a client that has closed answers the first of those bytes with a reset. A plain reply writes nothing before
// its end, so its connection gets keep-alive probes instead: a client that has closed answers one with a reset once
// its side has forgotten the connection (about a minute after its close on Linux, tcp_fin_timeout), and one that
// vanished with its machine stops answering them.
//
// Threads: watch_client() runs on the HTTP worker thread that serves the connection; the function it returns is
// called on the engine worker thread while the request waits or runs, and on the HTTP worker once
// engine::generate has returned. It only looks at the socket, which stays open until the handler (and its stream)
// have returned.
#pragma once

#include <string>

#include "engine/runtime/generation.h"

// Keep-alive probes of a watched connection: the first after this long without traffic, then one per interval; this
// many unanswered in a row fail the connection.
inline constexpr int client_probe_idle_s = 10;
inline constexpr int client_probe_interval_s = 5;
inline constexpr int client_probe_count = 6;

// Whether the client of connection `sock` has gone (its connection failed; the answer stays true once true). Turns
// on the connection's keep-alive probes. Empty for -1 (no connection: the client is never taken as gone).
client_gone_fn watch_client(int sock);

// The error a plain request gets when its client has gone (no client reads it: its connection has failed).
inline constexpr const char* client_gone_text = "the client has gone";

// Whether a request ended for a gone client before it ever ran: engine::generate dropped it from its queue (a
// request that took a slot counts its prompt tokens).
bool dropped_before_it_ran(const generation_stats& stats);

// The line on stderr for a request dropped before it ran ("request ID: dropped before it ran, the client has
// gone"): such a request has no statistics, and a line of zeros would read as a request served in no time.
void log_dropped_request(const std::string& id);
