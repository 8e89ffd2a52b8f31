// Reading and writing one connected socket with time limits, for the server's own connection loop
// (server/http_server.h). No state; safe from any thread, one thread per socket at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// Waits until the socket can be read (or written, with `for_write`), at most `timeout_ms` milliseconds (0: only
// looks). Returns 1 when it can, 0 at the time limit, -1 on an error of the socket or the wait. Retries on EINTR.
int wait_socket(int sock, bool for_write, long timeout_ms);

// recv() without flags; n > 0 bytes, 0 when the peer closed, -1 on an error. Retries on EINTR.
ssize_t socket_receive(int sock, char* data, size_t size);
// send() with MSG_NOSIGNAL (a closed peer is an error, never SIGPIPE); the bytes sent or -1. Retries on EINTR.
ssize_t socket_send(int sock, const char* data, size_t size);
// Whether the connection has failed: the peer reset it (it closed with bytes of ours unread, was sent bytes after
// it had closed, or answered a keep-alive probe once it had forgotten the connection), or the probes went
// unanswered. A peer that has closed only its sending side has not failed: a read gives end of file, yet it still
// reads what it is sent (a peer that closed the whole connection looks the same until something reaches it). Only
// looks: nothing is read or cleared, and the answer stays true once true.
bool socket_failed(int sock);
// What one look at a connection shows: whether it has failed (as socket_failed), and whether the peer has finished
// sending, its end of file having arrived (bytes it sent before may still wait unread), which is true alike for a
// peer that closed only its sending side and for one that closed the whole connection. Only looks.
struct socket_condition {
    bool failed = false;
    bool peer_finished_sending = false;
};
socket_condition look_at_socket(int sock);
// Turns on TCP keep-alive probes on a connection: the first after `idle_s` seconds without traffic, then one every
// `interval_s` seconds, `count` unanswered ones in a row failing it. A peer that has gone answers a probe with a
// reset once its side has forgotten the connection, so socket_failed() tells without a byte being written. False
// when the options could not be set.
bool probe_connection(int sock, int idle_s, int interval_s, int count);

// The numeric address and port of the peer and of this end ("" and 0 when unknown).
void socket_addresses(int sock, std::string& remote_ip, int& remote_port, std::string& local_ip, int& local_port);

// Ends the connection at once (a refused one): shuts both sides and closes the socket, without waiting.
void close_socket_at_once(int sock);
// Ends the connection gracefully: shuts the sending side, reads and drops what the peer still sends for at most
// 100 ms (and 1 MiB), so that closing sends no reset over unread bytes, then closes the socket.
void drain_and_close_socket(int sock);
