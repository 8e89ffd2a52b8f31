/*
 * Serves one connection to the HTTP library through a 4096-byte buffer: bytes in [begin_,
 * ready_end_) may be handed out, and while a request head is read, filter_head advances ready_end_
 * line by line and cuts Cookie lines out of the buffer with memmove. start_request_head must be
 * called before each head, since the filter is otherwise off. set_read_deadline and start_body set
 * deadline_, wait_readable refuses to wait past it, and body_bytes_arrived pushes it on as read()
 * hands out body bytes. Writes only wait for the socket, then send.
 */
#include "server/deadline_stream.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/socket_io.h"

using std::chrono::milliseconds;

deadline_stream::deadline_stream(socket_t sock, milliseconds read_timeout, milliseconds write_timeout)
    : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

void deadline_stream::set_read_deadline(milliseconds limit) {
    deadline_ = clock::now() + limit;
    // A zero grace turns off body_bytes_arrived, so head bytes never move this deadline.
    body_grace_ = milliseconds(0);
}

void deadline_stream::start_body(milliseconds grace, size_t bytes_per_second) {
    deadline_ = clock::now() + grace;
    body_grace_ = grace;
    // A rate of 0 is taken as 1 byte per second rather than dividing by zero.
    body_seconds_per_byte_ = 1.0 / double(std::max<size_t>(bytes_per_second, 1));
}

void deadline_stream::body_bytes_arrived(size_t bytes) {
    // An unset deadline stays at time_point::max, where adding would overflow.
    if (body_grace_ <= milliseconds(0) || deadline_ == clock::time_point::max()) return;
    const auto earned = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(double(bytes) * body_seconds_per_byte_));
    // Example: grace 10 s at 1000 bytes/s; 500 bytes earn 0.5 s, but never past now + 10 s, so a
    // stall after a fast burst still ends within the grace.
    deadline_ = std::min(deadline_ + earned, clock::now() + body_grace_);
}

void deadline_stream::extend_read_deadline(clock::duration by) {
    // Durations of zero or less are ignored, and so is any step that would overflow past
    // time_point::max.
    if (by > clock::duration::zero() && deadline_ < clock::time_point::max() - by) deadline_ += by;
}

bool deadline_stream::deadline_passed() const { return clock::now() >= deadline_; }

namespace {

// Whether the header line at `line` (of `size` bytes received so far) is a Cookie line: 1 yes, 0 no, -1 not known
// until more bytes arrive. Field names are case-insensitive.
int is_cookie_line(const char* line, size_t size) {
    static const char name[] = "cookie:";
    const size_t n = std::min(size, sizeof name - 1);
    for (size_t i = 0; i < n; ++i) {
        // Only the bytes received are compared: "Coo" gives -1 (wait), while "Content-Length"
        // differs at its third byte and gives 0.
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return 0;
    }
    return n == sizeof name - 1 ? 1 : -1;
}

}  // namespace

void deadline_stream::start_request_head() {
    head_ = head_state::request_line;
    // Bytes already buffered past begin_ (the next request sent early) go through the filter too.
    ready_end_ = begin_;
    last_byte_ = 0;
}

bool deadline_stream::filter_head() {
    bool progress = false;
    while (head_ != head_state::off && ready_end_ < end_) {
        char* at = buffer_.data() + ready_end_;
        const size_t left = end_ - ready_end_;
        if (head_ == head_state::line_start) {
            if (at[0] == '\r' && (left < 2 || at[1] == '\n')) {
                // A CR at the end of what has arrived may start the empty line; the next byte
                // decides.
                if (left < 2) break;
                head_ = head_state::off;  // the empty line: the head ends, the rest passes
                // Body bytes already received become ready at once.
                ready_end_ = end_;
                return true;
            }
            const int cookie = is_cookie_line(at, left);
            if (cookie < 0) break;
            head_ = cookie ? head_state::drop_line : head_state::keep_line;
        }
        // A line ends at CR LF; a lone LF does not end it (as the library reads lines).
        const char* lf = static_cast<const char*>(std::memchr(at, '\n', left));
        const size_t take = lf ? size_t(lf - at) + 1 : left;
        // The CR may have come in an earlier receive or belong to dropped bytes, hence last_byte_.
        // For example, "Cookie: a\r" then "\n": the second pass finds the LF first and takes the
        // CR from last_byte_.
        const bool line_ends = lf && (lf > at ? lf[-1] : last_byte_) == '\r';
        last_byte_ = at[take - 1];
        if (head_ == head_state::drop_line) {
            // The rest of the buffer slides down over the dropped bytes; ready_end_ stays where it
            // is.
            std::memmove(at, at + take, left - take);
            end_ -= take;
        } else {
            ready_end_ += take;
        }
        if (line_ends) {
            head_ = head_state::line_start;
            last_byte_ = 0;
        }
        progress = true;
    }
    return progress;
}

void deadline_stream::compact() {
    if (begin_ == 0) return;
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    ready_end_ -= begin_;
    end_ -= begin_;
    begin_ = 0;
}

bool deadline_stream::is_readable() const { return begin_ < end_; }

bool deadline_stream::wait_readable() const {
    const auto now = clock::now();
    if (now >= deadline_) return false;
    // The extra millisecond keeps truncation from ending the wait just before the deadline.
    const milliseconds left = std::chrono::duration_cast<milliseconds>(deadline_ - now) + milliseconds(1);
    return wait_socket(sock_, false, long(std::min(read_timeout_, left).count())) > 0;
}

bool deadline_stream::wait_writable() const { return wait_socket(sock_, true, long(write_timeout_.count())) > 0; }

// The library asks before each part of a streamed reply and for DataSink::is_writable: a client that closed only its
// sending side after its request still reads, so only a failed connection ends the reply.
bool deadline_stream::is_peer_alive() const { return !socket_failed(sock_); }

ssize_t deadline_stream::read(char* ptr, size_t size) {
    for (;;) {
        if (begin_ < ready_end_) {
            const size_t n = std::min(size, ready_end_ - begin_);
            std::memcpy(ptr, buffer_.data() + begin_, n);
            begin_ += n;
            body_bytes_arrived(n);
            return ssize_t(n);
        }
        // Buffered bytes may become ready without new input, so filtering comes before waiting.
        if (filter_head()) continue;
        if (!wait_readable()) {
            // This reports both the deadline and the single-wait time-out; deadline_passed tells
            // them apart.
            error_ = httplib::Error::Timeout;
            return -1;
        }
        // Only with nothing buffered and the filter off, so the order of bytes is kept.
        if (head_ == head_state::off && begin_ == end_ && size >= buffer_.size()) {
            const ssize_t n = socket_receive(sock_, ptr, size);  // a large read of a body skips the buffer
            if (n <= 0) error_ = n == 0 ? httplib::Error::ConnectionClosed : httplib::Error::Read;
            if (n > 0) body_bytes_arrived(size_t(n));
            return n;
        }
        compact();
        // The filter holds back only the first bytes of a header line (fewer than "Cookie:"), so there is room.
        const ssize_t n = socket_receive(sock_, buffer_.data() + end_, buffer_.size() - end_);
        if (n <= 0) {
            error_ = n == 0 ? httplib::Error::ConnectionClosed : httplib::Error::Read;
            return n;
        }
        end_ += size_t(n);
        // While the filter runs, the new bytes wait for filter_head on the next turn of the loop.
        if (head_ == head_state::off) ready_end_ = end_;
    }
}

ssize_t deadline_stream::write(const char* ptr, size_t size) {
    if (!wait_writable()) return -1;
    return socket_send(sock_, ptr, size);
}

void deadline_stream::get_remote_ip_and_port(std::string& ip, int& port) const {
    std::string local_ip;
    int local_port = 0;
    socket_addresses(sock_, ip, port, local_ip, local_port);
}

void deadline_stream::get_local_ip_and_port(std::string& ip, int& port) const {
    std::string remote_ip;
    int remote_port = 0;
    socket_addresses(sock_, remote_ip, remote_port, ip, port);
}

time_t deadline_stream::duration() const {
    return std::chrono::duration_cast<milliseconds>(clock::now() - start_).count();
}

void deadline_stream::set_read_timeout(time_t sec, time_t usec) {
    // Microseconds below a whole millisecond are dropped.
    read_timeout_ = milliseconds(sec * 1000 + usec / 1000);
}

const char* deadline_stream::buffered_data(size_t& size) const {
    // The library sees only bytes the filter has passed.
    size = ready_end_ - begin_;
    return size ? buffer_.data() + begin_ : nullptr;
}

void deadline_stream::consume_buffered(size_t size) { begin_ += std::min(size, ready_end_ - begin_); }
