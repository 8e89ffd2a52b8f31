/*
 * Three small socket helpers for the server: one sets SO_REUSEADDR alone, one tries a bind to see
 * if a port is free, and one sorts numeric peer addresses into private and public.
 */
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

int set_exclusive_address(int sock) {
    const int one = 1;
    return setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

bool port_can_be_bound(const std::string& host, int32_t port) {
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (sock < 0) return true;
    set_exclusive_address(sock);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const std::string text = host == "localhost" ? "127.0.0.1" : host;
    if (inet_pton(AF_INET, text.c_str(), &addr.sin_addr) != 1) addr.sin_addr.s_addr = htonl(INADDR_ANY);
    const int rc = bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // The probe socket is closed straight after bind, so the port is left free for the real bind.
    close(sock);
    return rc == 0;
}

namespace {

// Loopback, unspecified, private, shared or link-local, by the address in host order.
bool is_private_ipv4(uint32_t a) {
    const auto in = [a](uint32_t network, int bits) { return (a >> (32 - bits)) == (network >> (32 - bits)); };
    return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) ||
           in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0A80000, 16);
}

}  // namespace

bool is_private_network_address(const std::string& address) {
    in_addr v4{};
    // inet_pton gives network order, and ntohl turns it into the host order that is_private_ipv4
    // compares.
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return is_private_ipv4(ntohl(v4.s_addr));
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return true;
    const uint8_t* b = v6.s6_addr;
    static const uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b, mapped_prefix, 12) == 0) {
        // The last four bytes of an IPv4-mapped address are assembled most significant first into
        // the IPv4 value.
        return is_private_ipv4(uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15]);
    }
    static const uint8_t zeros[15] = {};
    if (std::memcmp(b, zeros, 15) == 0 && b[15] <= 1) return true;  // :: and ::1
    // fc00::/7 is tested on the top seven bits of the first byte, and fe80::/10 on a first byte of
    // 0xFE with the second byte's top two bits equal to 10.
    return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}
