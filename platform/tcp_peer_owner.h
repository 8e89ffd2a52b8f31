// Which account owns the other end of a TCP connection made on this machine. The loopback port of `serve` is open to
// every account of the machine, and the pages and agent routes act with the rights of the user who runs it, so they
// answer only connections that this same user made. The owner of a socket is the user it was created by; the kernel
// tells it for the socket with a given pair of addresses (sock_diag over netlink, or /proc/net/tcp and tcp6).
//
// No state; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

// The addresses of one end of a connection as the server sees it: its own (local) and the peer's (remote), numeric
// IPv4 or IPv6 texts as the socket reports them ("127.0.0.1", "::1", "::ffff:127.0.0.1").
struct tcp_connection_ends {
    std::string local_ip;
    int local_port = 0;
    std::string remote_ip;
    int remote_port = 0;
};

// The user id that owns the peer's socket of `conn`: the socket on this machine whose own address is conn's remote
// one and whose peer is conn's local one, when it is still connected (not a listener, not a connection already in
// TIME_WAIT) and still held by its program (a socket its program has closed is kept by the kernel alone, which
// names root as its owner: it owns nothing here). Asks the kernel's socket diagnostics first and reads /proc/net/tcp
// and tcp6 only when those cannot be asked. An IPv4 address mapped into IPv6 is looked up as the IPv4 address it
// stands for. Nothing when no such socket exists (the peer is on another machine, or has closed), when an address
// is not numeric, or when neither source can be read.
std::optional<uid_t> tcp_peer_owner(const tcp_connection_ends& conn);

// The two sources on their own, for tests. The netlink one returns nothing when the socket cannot be found or the
// question cannot be asked; the /proc one when no line of the tables matches.
std::optional<uid_t> tcp_peer_owner_by_diag(const tcp_connection_ends& conn);
std::optional<uid_t> tcp_peer_owner_from_proc(const tcp_connection_ends& conn);

// Whether the peer's socket of `conn` is still held by a program: true when it is connected and held, false when the
// kernel was asked and has no such socket (its program has closed it, whether or not the kernel still ends the
// connection for it, or the connection is gone), nothing when neither source could be read. A client that closed
// only its sending side still holds its socket; one that closed the whole connection does not, though until
// something reaches it the connection looks the same from this side. Meant for a peer that tcp_peer_owner found on
// this machine before: a peer on another machine reads as false.
std::optional<bool> tcp_peer_socket_held(const tcp_connection_ends& conn);

// Whether tcp_peer_owner(conn) is this process's effective user id.
bool tcp_peer_is_this_user(const tcp_connection_ends& conn);

// Who made a connection that a server of this process accepted.
struct connection_maker {
    enum kind_t {
        this_user,      // tcp_peer_owner is this process's effective user id
        other_account,  // another user's socket, or a peer on a loopback address whose live socket cannot be found
        remote,         // a peer on another address (another machine) whose socket is not found on this one
    };
    kind_t kind = other_account;
    // other_account: the owner's user id, or unknown_account when the socket could not be found.
    uint64_t account = 0;
    static constexpr uint64_t unknown_account = ~uint64_t(0);
};

// Asks the kernel once (tcp_peer_owner); a peer that cannot be found counts as another account when it connected
// from a loopback address (127.0.0.0/8, ::1, or one of those mapped into IPv6), so that the answer fails closed.
connection_maker who_made_connection(const tcp_connection_ends& conn);
