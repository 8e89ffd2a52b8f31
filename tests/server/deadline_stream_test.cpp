// The connection stream's Cookie filter, in process over a socket pair: request heads lose exactly their Cookie
// lines, whatever the case of the name, the length of the line and where the bytes split on arrival; the other
// lines, the empty line and everything after the head pass unchanged; and a pipelined request that was already
// received with the body before it is filtered once its own head starts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "server/deadline_stream.h"

namespace {

// A connected pair: the server's end goes into a deadline_stream, the test writes the client's end.
struct socket_pair {
    int server = -1;
    int client = -1;
    socket_pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            server = fds[0];
            client = fds[1];
        }
    }
    ~socket_pair() {
        if (server >= 0) close(server);
        if (client >= 0) close(client);
    }
    void close_client() {
        close(client);
        client = -1;
    }
};

// Writes `text` to `fd` whole, or a byte at a time.
void write_text(int fd, const std::string& text, bool bytewise) {
    for (size_t at = 0; at < text.size();) {
        const ssize_t n = write(fd, text.data() + at, bytewise ? 1 : text.size() - at);
        if (n <= 0) return;
        at += size_t(n);
    }
}

// Reads `size` bytes from the stream (all of them until the peer closes when `size` is 0), in reads of `step`.
std::string read_from(deadline_stream& strm, size_t size, size_t step) {
    std::string out;
    std::string buf(step, '\0');
    while (size == 0 || out.size() < size) {
        const ssize_t n = strm.read(buf.data(), size == 0 ? step : std::min(step, size - out.size()));
        if (n <= 0) break;
        out.append(buf.data(), size_t(n));
    }
    return out;
}

deadline_stream stream_of(int fd) { return deadline_stream(fd, std::chrono::seconds(5), std::chrono::seconds(5)); }

}  // namespace

TEST(DeadlineStream, RequestHeadsLoseTheirCookieLines) {
    const std::string big(100000, 'c');
    const struct {
        const char* name;
        std::string sent;
        std::string seen;
    } cases[] = {
        {"one cookie line", "GET / HTTP/1.1\r\nHost: a\r\nCookie: x=1\r\nAccept: */*\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n"},
        {"any case, no space", "GET / HTTP/1.1\r\ncookie: a\r\nCOOKIE:b\r\nCoOkIe: c\r\nHost: a\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
        {"names that only look alike", "GET / HTTP/1.1\r\nCookies: a\r\nCook: b\r\nX-Cookie: c\r\nCookie2: d\r\n\r\n",
         "GET / HTTP/1.1\r\nCookies: a\r\nCook: b\r\nX-Cookie: c\r\nCookie2: d\r\n\r\n"},
        {"a long cookie line", "GET / HTTP/1.1\r\nCookie: " + big + "\r\nHost: a\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
        {"a lone LF does not end a line", "GET / HTTP/1.1\r\nCookie: a\nHost: b\r\nX: c\nCookie: d\r\n\r\n",
         "GET / HTTP/1.1\r\nX: c\nCookie: d\r\n\r\n"},
        {"the last line before the end", "GET / HTTP/1.1\r\nHost: a\r\nCookie: a\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
        {"the body passes unchanged",
         "POST / HTTP/1.1\r\nCookie: a\r\nContent-Length: 22\r\n\r\nCookie: b\r\nCookie: c\r\n",
         "POST / HTTP/1.1\r\nContent-Length: 22\r\n\r\nCookie: b\r\nCookie: c\r\n"},
        {"a request line is no header", "Cookie: / HTTP/1.1\r\nHost: a\r\n\r\n",
         "Cookie: / HTTP/1.1\r\nHost: a\r\n\r\n"},
    };
    for (const auto& c : cases) {
        for (const bool bytewise : {false, true}) {
            for (const size_t step : {size_t(1), size_t(7), size_t(5000)}) {
                SCOPED_TRACE(std::string(c.name) + (bytewise ? ", sent a byte at a time" : "") + ", reads of " +
                             std::to_string(step));
                socket_pair pair;
                ASSERT_GE(pair.server, 0);
                std::thread writer([&] {
                    write_text(pair.client, c.sent, bytewise);
                    shutdown(pair.client, SHUT_WR);
                });
                deadline_stream strm = stream_of(pair.server);
                strm.start_request_head();
                const std::string seen = read_from(strm, 0, step);
                writer.join();
                EXPECT_EQ(seen.size(), c.seen.size());
                EXPECT_TRUE(seen == c.seen) << seen.substr(0, 300);
            }
        }
    }
}

TEST(DeadlineStream, APipelinedRequestIsFilteredWhenItsHeadStarts) {
    const std::string first = "POST /a HTTP/1.1\r\nCookie: a\r\nContent-Length: 4\r\n\r\nbody";
    const std::string second = "GET /b HTTP/1.1\r\nCookie: b\r\nHost: h\r\n\r\n";
    const std::string first_seen = "POST /a HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody";
    socket_pair pair;
    ASSERT_GE(pair.server, 0);
    write_text(pair.client, first + second, false);  // both arrive together
    pair.close_client();
    deadline_stream strm = stream_of(pair.server);
    strm.start_request_head();
    EXPECT_EQ(read_from(strm, first_seen.size(), 4096), first_seen);
    EXPECT_TRUE(strm.is_readable());  // the second request is waiting, received but not yet filtered
    strm.start_request_head();
    EXPECT_EQ(read_from(strm, 0, 4096), "GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
}

// A body's time moves on as its bytes arrive, never more than its grace ahead: a client that sends much at once and
// then stalls is cut off one grace after its last bytes, not after the time all it sent earned (about 17 minutes
// here); one that keeps sending is read past its first grace for as long as it sends.
TEST(DeadlineStream, ABodyIsCutOffOneGraceAfterItStalls) {
    using std::chrono::milliseconds;
    const milliseconds grace(1000);
    {
        socket_pair pair;
        ASSERT_GE(pair.server, 0);
        deadline_stream strm = stream_of(pair.server);
        strm.start_body(grace, 1000);
        const std::string burst(1u << 20, 'b');
        std::thread writer([&] { write_text(pair.client, burst, false); });
        EXPECT_EQ(read_from(strm, burst.size(), 65536).size(), burst.size());
        writer.join();
        const auto stalled = std::chrono::steady_clock::now();
        char byte;
        EXPECT_EQ(strm.read(&byte, 1), -1);
        EXPECT_TRUE(strm.deadline_passed());
        EXPECT_LT(std::chrono::steady_clock::now() - stalled, std::chrono::seconds(60));
    }
    {
        socket_pair pair;
        ASSERT_GE(pair.server, 0);
        deadline_stream strm = stream_of(pair.server);
        // A longer grace here: only a pause of the machine longer than it could cut this body off.
        const milliseconds steady_grace(3000);
        strm.start_body(steady_grace, 1000);
        const auto start = std::chrono::steady_clock::now();
        // 400 bytes every 200 ms, twice the rate, for twice the grace.
        while (std::chrono::steady_clock::now() - start < 2 * steady_grace) {
            write_text(pair.client, std::string(400, 'b'), false);
            ASSERT_EQ(read_from(strm, 400, 400).size(), 400u) << "cut off after a steady body's grace";
            std::this_thread::sleep_for(milliseconds(200));
        }
        EXPECT_FALSE(strm.deadline_passed());
        // A new deadline ends the body's.
        strm.set_read_deadline(milliseconds(0));
        EXPECT_TRUE(strm.deadline_passed());
    }
}
