#include "platform/tcp_peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// One end's address in the form both sources use: IPv4 as its 4 bytes, IPv6 as its 16, in network order.
struct end_address {
    int family = 0;  // AF_INET or AF_INET6
    unsigned char bytes[16] = {};
    uint16_t port = 0;  // host order
};

const unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool parse_end(const std::string& ip, int port, end_address& out) {
    if (port <= 0 || port > 65535) return false;
    out.port = uint16_t(port);
    in_addr v4{};
    if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
        out.family = AF_INET;
        std::memcpy(out.bytes, &v4, 4);
        return true;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return false;
    if (std::memcmp(v6.s6_addr, mapped_prefix, 12) == 0) {
        out.family = AF_INET;
        std::memcpy(out.bytes, v6.s6_addr + 12, 4);
    } else {
        out.family = AF_INET6;
        std::memcpy(out.bytes, v6.s6_addr, 16);
    }
    return true;
}

// The peer's socket has the peer's address as its own and ours as its peer.
bool parse_peer(const tcp_connection_ends& conn, end_address& peer_own, end_address& peer_remote) {
    return parse_end(conn.remote_ip, conn.remote_port, peer_own) &&
           parse_end(conn.local_ip, conn.local_port, peer_remote) && peer_own.family == peer_remote.family;
}

size_t address_size(int family) { return family == AF_INET ? 4 : 16; }

// Whether an address as the kernel reports it for a socket of `family` is `expected` (an IPv4 one also as mapped).
bool same_address(int family, const uint32_t* reported, const end_address& expected) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(reported);
    if (family == expected.family) return std::memcmp(bytes, expected.bytes, address_size(family)) == 0;
    return family == AF_INET6 && expected.family == AF_INET && std::memcmp(bytes, mapped_prefix, 12) == 0 &&
           std::memcmp(bytes + 12, expected.bytes, 4) == 0;
}

// A socket that still has a connection to answer: a listener or a connection in TIME_WAIT is no longer one, and
// the kernel reports no owner for the latter.
bool connected_state(unsigned state) { return state != TCP_LISTEN && state != TCP_TIME_WAIT && state != TCP_CLOSE; }

// A socket its program still holds: once the program has closed it, the kernel keeps the connection alone (inode 0)
// until it ends, and reports root as its owner, whoever made it.
bool live_socket(unsigned state, unsigned long inode) { return connected_state(state) && inode != 0; }

// What the kernel's socket diagnostics said about one connection.
enum class diag_answer { found, absent, unasked };

class netlink_socket {
public:
    netlink_socket() : fd_(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~netlink_socket() {
        if (fd_ >= 0) close(fd_);
    }
    netlink_socket(const netlink_socket&) = delete;
    netlink_socket& operator=(const netlink_socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// The address text of /proc/net/tcp and tcp6: each 32-bit word of the address as the kernel holds it (network
// order), printed as a number of this machine's order in 8 upper-case hex digits; then ":" and the port in 4.
std::string proc_address(const unsigned char* bytes, size_t size, uint16_t port) {
    std::string text;
    char word[9];
    for (size_t at = 0; at < size; at += 4) {
        uint32_t value;
        std::memcpy(&value, bytes + at, 4);
        std::snprintf(word, sizeof word, "%08X", unsigned(value));
        text += word;
    }
    std::snprintf(word, sizeof word, ":%04X", unsigned(port));
    return text + word;
}

// The uid of the line of `table` whose own and peer addresses are the given texts and whose state is connected.
// `readable` (when given) tells whether the table could be read at all.
std::optional<uid_t> find_in_proc_table(const char* table, const std::string& own, const std::string& remote,
                                        bool* readable = nullptr) {
    std::ifstream in(table);
    if (readable != nullptr) *readable = in.is_open();
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local_text, remote_text, state, queues, timer, retransmits;
        unsigned long uid = 0, timeout = 0, inode = 0;
        if (!(fields >> slot >> local_text >> remote_text >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        if (local_text != own || remote_text != remote) continue;
        if (!live_socket(unsigned(std::strtoul(state.c_str(), nullptr, 16)), inode)) continue;
        return uid_t(uid);
    }
    return std::nullopt;
}

// Asks the kernel's socket diagnostics for the peer's socket of `conn`; `owner` is set when it is found live.
diag_answer ask_diag(const end_address& own, const end_address& remote, uid_t& owner) {
    netlink_socket nl;
    if (nl.fd() < 0) return diag_answer::unasked;
    const timeval limit{1, 0};  // the kernel answers at once; this only guards against a reply that never comes
    setsockopt(nl.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;  // the one socket with these addresses, not a dump
    request.body.sdiag_family = uint8_t(own.family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = htons(own.port);
    request.body.id.idiag_dport = htons(remote.port);
    std::memcpy(request.body.id.idiag_src, own.bytes, address_size(own.family));
    std::memcpy(request.body.id.idiag_dst, remote.bytes, address_size(own.family));
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(nl.fd(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        ssize_t(sizeof request))
        return diag_answer::unasked;

    alignas(nlmsghdr) char reply[8192];
    ssize_t n;
    do {
        n = recv(nl.fd(), reply, sizeof reply, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return diag_answer::unasked;
    // The answer is one message: the socket's description, or an error (ENOENT: no such socket).
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    if (size_t(n) >= NLMSG_LENGTH(sizeof(nlmsgerr)) && header->nlmsg_type == NLMSG_ERROR &&
        header->nlmsg_len <= size_t(n)) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        return error->error == -ENOENT ? diag_answer::absent : diag_answer::unasked;
    }
    if (size_t(n) < NLMSG_LENGTH(sizeof(inet_diag_msg)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)) || header->nlmsg_len > size_t(n))
        return diag_answer::unasked;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // The kernel's lookup falls back to a listener on the peer's address: only the very connection counts. An IPv6
    // socket connected to an IPv4 address answers an IPv4 question with its addresses mapped into IPv6.
    const bool same = found->id.idiag_sport == htons(own.port) && found->id.idiag_dport == htons(remote.port) &&
                      same_address(found->idiag_family, found->id.idiag_src, own) &&
                      same_address(found->idiag_family, found->id.idiag_dst, remote);
    if (!same || !live_socket(found->idiag_state, found->idiag_inode)) return diag_answer::absent;
    owner = uid_t(found->idiag_uid);
    return diag_answer::found;
}

}  // namespace

std::optional<uid_t> tcp_peer_owner_by_diag(const tcp_connection_ends& conn) {
    end_address own, remote;
    uid_t owner = 0;
    if (!parse_peer(conn, own, remote) || ask_diag(own, remote, owner) != diag_answer::found) return std::nullopt;
    return owner;
}

namespace {

// The /proc tables' answer for the peer's socket of `conn`; `readable` tells whether a table could be read.
std::optional<uid_t> peer_in_proc_tables(const end_address& own, const end_address& remote, bool& readable) {
    if (own.family == AF_INET6) {
        return find_in_proc_table("/proc/net/tcp6", proc_address(own.bytes, 16, own.port),
                                  proc_address(remote.bytes, 16, remote.port), &readable);
    }
    bool v4_readable = false, v6_readable = false;
    std::optional<uid_t> uid = find_in_proc_table("/proc/net/tcp", proc_address(own.bytes, 4, own.port),
                                                  proc_address(remote.bytes, 4, remote.port), &v4_readable);
    if (!uid) {
        // An IPv6 socket connected to an IPv4 address lists both addresses mapped into IPv6.
        unsigned char own6[16], remote6[16];
        std::memcpy(own6, mapped_prefix, 12);
        std::memcpy(own6 + 12, own.bytes, 4);
        std::memcpy(remote6, mapped_prefix, 12);
        std::memcpy(remote6 + 12, remote.bytes, 4);
        uid = find_in_proc_table("/proc/net/tcp6", proc_address(own6, 16, own.port),
                                 proc_address(remote6, 16, remote.port), &v6_readable);
    }
    readable = v4_readable || v6_readable;
    return uid;
}

}  // namespace

std::optional<uid_t> tcp_peer_owner_from_proc(const tcp_connection_ends& conn) {
    end_address own, remote;
    if (!parse_peer(conn, own, remote)) return std::nullopt;
    bool readable = false;
    return peer_in_proc_tables(own, remote, readable);
}

namespace {

// What the kernel said of the peer's socket of a connection.
struct peer_answer {
    bool asked = false;           // false: the addresses name no connection, or neither source could be read
    std::optional<uid_t> owner;   // the owner of the live socket; nothing when there is none
};

peer_answer ask_after_peer(const tcp_connection_ends& conn) {
    end_address own, remote;
    if (!parse_peer(conn, own, remote)) return {};
    uid_t owner = 0;
    switch (ask_diag(own, remote, owner)) {
        case diag_answer::found: return {true, owner};
        case diag_answer::absent: return {true, std::nullopt};
        case diag_answer::unasked: break;
    }
    bool readable = false;
    const std::optional<uid_t> found = peer_in_proc_tables(own, remote, readable);
    return {readable, found};
}

}  // namespace

std::optional<bool> tcp_peer_socket_held(const tcp_connection_ends& conn) {
    const peer_answer answer = ask_after_peer(conn);
    if (!answer.asked) return std::nullopt;
    return answer.owner.has_value();
}

std::optional<uid_t> tcp_peer_owner(const tcp_connection_ends& conn) { return ask_after_peer(conn).owner; }

bool tcp_peer_is_this_user(const tcp_connection_ends& conn) {
    const std::optional<uid_t> owner = tcp_peer_owner(conn);
    return owner && *owner == geteuid();
}

connection_maker who_made_connection(const tcp_connection_ends& conn) {
    if (const std::optional<uid_t> owner = tcp_peer_owner(conn)) {
        if (*owner == geteuid()) return {connection_maker::this_user, 0};
        return {connection_maker::other_account, uint64_t(*owner)};
    }
    const connection_maker unknown{connection_maker::other_account, connection_maker::unknown_account};
    end_address peer;
    if (!parse_end(conn.remote_ip, conn.remote_port, peer)) return unknown;
    static const unsigned char ipv6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const bool loopback = peer.family == AF_INET ? peer.bytes[0] == 127
                                                 : std::memcmp(peer.bytes, ipv6_loopback, 16) == 0;
    return loopback ? unknown : connection_maker{connection_maker::remote, 0};
}
