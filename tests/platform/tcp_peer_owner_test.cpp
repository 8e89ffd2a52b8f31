// The owner of a connection's other end, from both sources, over real loopback connections: IPv4, IPv6 and IPv4
// through an IPv6 listener, made by this user and by another account (a child that drops to uid 65534, when the
// test runs as root); a peer that has gone, and a listener on the peer's address, own nothing.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>

#include "fixtures/wait_for.h"
#include "platform/socket_io.h"
#include "platform/tcp_peer_owner.h"

namespace {

constexpr uid_t other_uid = 65534;

struct listen_case {
    const char* name;
    int family;              // of the listener
    const char* listen_at;   // its address
    const char* connect_to;  // what the client connects to (AF_INET when it has no ':')
};

// A listener on `at` (port chosen by the system); -1 when the machine has no such address.
int listen_on(int family, const char* at, int& port) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage addr{};
    socklen_t len;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, at, &a->sin_addr);
        len = sizeof *a;
    } else {
        const int dual = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &dual, sizeof dual);
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, at, &a->sin6_addr);
        len = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return fd;
}

// A client socket connected to `to`:`port` (async-signal-safe: a forked child calls it).
int connect_to(const char* to, int port) {
    const bool v6 = std::strchr(to, ':') != nullptr;
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage addr{};
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(uint16_t(port));
        inet_pton(AF_INET6, to, &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, to, &a->sin_addr);
        len = sizeof *a;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The server's view of an accepted connection.
tcp_connection_ends ends_of(int accepted) {
    tcp_connection_ends ends;
    socket_addresses(accepted, ends.remote_ip, ends.remote_port, ends.local_ip, ends.local_port);
    return ends;
}

void expect_owner(const tcp_connection_ends& ends, std::optional<uid_t> owner) {
    SCOPED_TRACE(ends.local_ip + ":" + std::to_string(ends.local_port) + " <- " + ends.remote_ip + ":" +
                 std::to_string(ends.remote_port));
    EXPECT_EQ(tcp_peer_owner_by_diag(ends), owner);
    EXPECT_EQ(tcp_peer_owner_from_proc(ends), owner);
    EXPECT_EQ(tcp_peer_owner(ends), owner);
}

const listen_case listen_cases[] = {
    {"IPv4", AF_INET, "127.0.0.1", "127.0.0.1"},
    {"IPv6", AF_INET6, "::1", "::1"},
    {"IPv4 to a dual-stack listener", AF_INET6, "::", "127.0.0.1"},
    {"IPv4-mapped from an IPv6 client", AF_INET6, "::", "::ffff:127.0.0.1"},
};

}  // namespace

TEST(TcpPeerOwner, ThisUsersConnectionsAndThoseOfAnotherAccount) {
    for (const listen_case& c : listen_cases) {
        SCOPED_TRACE(c.name);
        int port = 0;
        const int listener = listen_on(c.family, c.listen_at, port);
        ASSERT_GE(listener, 0) << "no listener on " << c.listen_at;

        // This user: our own client.
        const int client = connect_to(c.connect_to, port);
        ASSERT_GE(client, 0);
        const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        const tcp_connection_ends mine = ends_of(accepted);
        expect_owner(mine, geteuid());
        EXPECT_TRUE(tcp_peer_is_this_user(mine));

        // Once the client has closed and so has the server, the peer is gone (TIME_WAIT owns nothing).
        close(client);
        close(accepted);
        EXPECT_TRUE(wait_for(std::chrono::seconds(5), [&] { return !tcp_peer_owner_by_diag(mine); }));
        expect_owner(mine, std::nullopt);
        EXPECT_FALSE(tcp_peer_is_this_user(mine));

        // The lookup must not settle for a listener on the peer's address: here the listener itself is the "peer".
        tcp_connection_ends to_listener = mine;
        to_listener.remote_port = port;
        to_listener.local_port = mine.remote_port;
        expect_owner(to_listener, std::nullopt);

        if (geteuid() == 0) {
            // Another account: a child that gives up root for uid 65534 before it connects.
            int hold[2];
            ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                close(hold[1]);
                if (setgroups(0, nullptr) != 0 || setresgid(other_uid, other_uid, other_uid) != 0 ||
                    setresuid(other_uid, other_uid, other_uid) != 0)
                    _exit(2);
                if (connect_to(c.connect_to, port) < 0) _exit(3);
                char byte;
                while (read(hold[0], &byte, 1) < 0 && errno == EINTR) {
                }
                _exit(0);
            }
            close(hold[0]);
            const int theirs = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(theirs, 0);
            const tcp_connection_ends ends = ends_of(theirs);
            expect_owner(ends, other_uid);
            EXPECT_FALSE(tcp_peer_is_this_user(ends));
            close(hold[1]);
            int status = 0;
            waitpid(child, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            close(theirs);
        }
        close(listener);
    }
}

// A peer that has shut only its sending side is still its user's, and still holds its socket. Once its program has
// closed the socket while the server has not yet read, the kernel keeps the connection alone and names root as its
// owner: it owns nothing, and holds no socket.
TEST(TcpPeerOwner, APeerThatLetGoOfItsSocketOwnsNothing) {
    for (const listen_case& c : listen_cases) {
        SCOPED_TRACE(c.name);
        int port = 0;
        const int listener = listen_on(c.family, c.listen_at, port);
        ASSERT_GE(listener, 0) << "no listener on " << c.listen_at;
        const int client = connect_to(c.connect_to, port);
        ASSERT_GE(client, 0);
        const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        const tcp_connection_ends ends = ends_of(accepted);
        ASSERT_EQ(write(client, "GET", 3), 3);

        ASSERT_EQ(shutdown(client, SHUT_WR), 0);
        expect_owner(ends, geteuid());
        EXPECT_EQ(tcp_peer_socket_held(ends), std::optional<bool>(true));
        close(client);
        expect_owner(ends, std::nullopt);
        EXPECT_FALSE(tcp_peer_is_this_user(ends));
        // The server's end still sees only an end of file, as for the half-closed peer; the peer's socket tells.
        EXPECT_EQ(tcp_peer_socket_held(ends), std::optional<bool>(false));
        close(accepted);
        close(listener);
    }
}

// Texts that are no numeric address, addresses of different families, and a connection nobody made.
TEST(TcpPeerOwner, AddressesThatNameNoConnection) {
    const tcp_connection_ends cases[] = {
        {"localhost", 8080, "127.0.0.1", 40000},
        {"127.0.0.1", 8080, "", 40000},
        {"127.0.0.1", 8080, "::1", 40000},
        {"127.0.0.1", 0, "127.0.0.1", 40000},
        {"127.0.0.1", 8080, "127.0.0.1", 70000},
        {"fe80::1%lo", 8080, "fe80::1%lo", 40000},
        {"127.0.0.1", 1, "127.0.0.1", 1},
    };
    for (const tcp_connection_ends& ends : cases) expect_owner(ends, std::nullopt);
    // Whether a peer holds its socket cannot be asked for addresses that name none; the connection nobody made is
    // held by nobody.
    for (size_t i = 0; i + 1 < std::size(cases); ++i) EXPECT_EQ(tcp_peer_socket_held(cases[i]), std::nullopt) << i;
    EXPECT_EQ(tcp_peer_socket_held(cases[std::size(cases) - 1]), std::optional<bool>(false));
}
