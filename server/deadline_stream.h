// One server connection as the HTTP library's stream, with a deadline on reading: the request being read must have
// arrived by then, however its bytes trickle in. A body's deadline moves on as its bytes arrive, so that a body sent
// steadily is read whatever its length while one that stalls is cut off soon after, however much it sent before.
// Each single wait is also bounded by the read or write time-out.
//
// It also leaves out every "Cookie" header line of a request's head before the library sees it. No route reads a
// cookie, and a browser sends every cookie of the host 127.0.0.1 to each of its ports: a page of another port (a
// previewed site) could otherwise set cookies until the header line passes the library's limit of 8 KB per line,
// and every request of that browser would be refused. The lines are dropped as they arrive, so a Cookie header of
// any length costs only the stream's own buffer.
//
// Used by one thread (the connection's) at a time.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "httplib.h"

class deadline_stream final : public httplib::Stream {
public:
    deadline_stream(socket_t sock, std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout);

    // From now on reads fail once `limit` has passed from this moment.
    void set_read_deadline(std::chrono::milliseconds limit);
    // A body follows: reads fail once `grace` has passed from this moment, a time that each byte read moves on by its
    // share of a second at `bytes_per_second`, up to `grace` from the moment it arrives (so a body never gains more
    // than `grace` over its bytes). Ends with the next set_read_deadline.
    void start_body(std::chrono::milliseconds grace, size_t bytes_per_second);
    // Moves the read deadline on by `by`: time the server itself made the request wait, which is not the client's.
    void extend_read_deadline(std::chrono::steady_clock::duration by);
    // The next bytes are the start of a request: its request line and headers, up to the empty line, are read
    // without their Cookie lines; what follows passes unchanged until the next call.
    void start_request_head();
    // Whether the last failed read failed because the deadline had passed.
    bool deadline_passed() const;

    bool is_readable() const override;
    bool wait_readable() const override;
    bool wait_writable() const override;
    // False once the connection has failed (socket_io.h: socket_failed); a peer's end of file alone is no failure.
    bool is_peer_alive() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return sock_; }
    time_t duration() const override;
    void set_read_timeout(time_t sec, time_t usec) override;
    const char* buffered_data(size_t& size) const override;
    void consume_buffered(size_t size) override;

private:
    using clock = std::chrono::steady_clock;

    // Where the head filter stands in the bytes received.
    enum class head_state {
        off,           // a body or whatever follows the head: everything passes
        request_line,  // the first line passes whole
        line_start,    // a header line (or the empty line that ends the head) begins at ready_end_
        keep_line,     // the rest of a header line passes
        drop_line,     // the rest of a Cookie line is dropped
    };

    // Runs the head filter over the bytes received and not yet ready; returns whether it made progress (bytes
    // became ready or were dropped, or the head ended).
    bool filter_head();
    // Moves the unread bytes to the front of the buffer, to receive more behind them.
    void compact();
    // Moves a body's deadline on for `bytes` that arrived (start_body).
    void body_bytes_arrived(size_t bytes);

    socket_t sock_;
    std::chrono::milliseconds read_timeout_;
    std::chrono::milliseconds write_timeout_;
    clock::time_point start_ = clock::now();
    clock::time_point deadline_ = clock::time_point::max();
    // While a body is read (start_body): its grace and the time each of its bytes earns; grace 0 otherwise.
    std::chrono::milliseconds body_grace_{0};
    double body_seconds_per_byte_ = 0;
    // Bytes received: [begin_, ready_end_) may be read by the library, [ready_end_, end_) still wait for the head
    // filter (always empty when it is off).
    std::vector<char> buffer_ = std::vector<char>(4096);
    size_t begin_ = 0;
    size_t ready_end_ = 0;
    size_t end_ = 0;
    head_state head_ = head_state::off;
    char last_byte_ = 0;  // the byte before ready_end_ (or the last dropped one) in the current line: CR?
};
