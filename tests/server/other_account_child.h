// Another account of the machine for the server tests: a child process that gives up root for uid 65534 and makes
// its own loopback connections. The test program has threads, so the child calls only async-signal-safe functions:
// everything it needs (request texts, room for descriptors) is made by the parent before the fork.
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>

constexpr uid_t another_account_uid = 65534;

// A socket connected to 127.0.0.1:`port`, or -1 (async-signal-safe).
inline int loopback_connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Forks a child that drops to `uid` (uid and gid, no supplementary groups) and exits with what `body` returns (2
// when it could not drop). The caller must be root; returns the child's pid, or -1 when fork failed.
inline pid_t fork_as_another_account(const std::function<int()>& body, uid_t uid = another_account_uid) {
    const pid_t child = fork();
    if (child != 0) return child;
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
    _exit(body());
}
