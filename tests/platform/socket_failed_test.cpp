// What a server's end of a real loopback connection reports as its client leaves (socket_io.h): a client that closes
// only its sending side never makes the connection fail, before or after a write; one that closes the whole
// connection fails it with the first bytes written after its close, or with a keep-alive probe once its side has
// forgotten the connection; one that aborts fails it at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "fixtures/wait_for.h"
#include "platform/socket_io.h"

namespace {

// A connected pair on 127.0.0.1, the server's end accepted from a listener of its own; the client has sent a
// request.
struct connection {
    int server = -1;
    int client = -1;
    connection() {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
                server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        }
        close(listener);
        const std::string request = "GET / HTTP/1.1\r\n\r\n";
        if (client >= 0) (void)send(client, request.data(), request.size(), MSG_NOSIGNAL);
    }
    ~connection() {
        if (server >= 0) close(server);
        if (client >= 0) close(client);
    }
    void close_client(bool with_reset) {
        if (with_reset) {
            const linger abort{1, 0};
            setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        close(client);
        client = -1;
    }
    // Bytes of a reply; true when the send took them.
    bool reply() const { return socket_send(server, "HTTP/1.1 200 OK\r\n", 17) == 17; }
};

}  // namespace

TEST(SocketFailed, OnlyAResetOrAFailedWriteFailsAConnectionNeverAnEndOfFile) {
    using namespace std::chrono_literals;
    const struct {
        const char* name;
        int client_end;           // 0: closes its sending side, 1: closes, 2: aborts
        bool failed_before_write;  // as soon as the client's move has arrived
        bool failed_after_write;
    } cases[] = {
        {"half-closed", 0, false, false},
        {"closed", 1, false, true},
        {"aborted", 2, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connection conn;
        ASSERT_GE(conn.server, 0);
        EXPECT_FALSE(socket_failed(conn.server));
        if (c.client_end == 0) {
            ASSERT_EQ(shutdown(conn.client, SHUT_WR), 0);
        } else {
            conn.close_client(c.client_end == 2);
        }
        // The client's move has arrived once the server's end reads end of file (or the reset).
        ASSERT_EQ(wait_socket(conn.server, false, 10000), 1);
        EXPECT_EQ(socket_failed(conn.server), c.failed_before_write);
        if (!c.failed_before_write) {
            EXPECT_TRUE(conn.reply());
        }
        if (c.failed_after_write) {
            EXPECT_TRUE(wait_for(10s, [&] { return socket_failed(conn.server); }));
            EXPECT_FALSE(conn.reply());
            EXPECT_TRUE(socket_failed(conn.server));  // and it stays so
        } else {
            EXPECT_FALSE(socket_failed(conn.server));
            // The half-closed client still reads all it was sent.
            char buf[64];
            EXPECT_EQ(recv(conn.client, buf, sizeof buf, 0), 17);
        }
    }
}

// A client that closed gracefully and is never written to: keep-alive probes find it gone once its side has
// forgotten the connection (net.ipv4.tcp_fin_timeout, 60 s by default). A half-closed client answers them.
TEST(SocketFailed, ProbesFindAClientThatClosedAndSpareOneThatHalfClosed) {
    using namespace std::chrono_literals;
    connection closed, half_closed;
    ASSERT_GE(closed.server, 0);
    ASSERT_GE(half_closed.server, 0);
    ASSERT_TRUE(probe_connection(closed.server, 1, 1, 5));
    ASSERT_TRUE(probe_connection(half_closed.server, 1, 1, 5));
    closed.close_client(false);
    ASSERT_EQ(shutdown(half_closed.client, SHUT_WR), 0);
    EXPECT_TRUE(wait_for(240s, [&] { return socket_failed(closed.server); }));
    EXPECT_FALSE(socket_failed(half_closed.server));
    EXPECT_TRUE(half_closed.reply());
}
