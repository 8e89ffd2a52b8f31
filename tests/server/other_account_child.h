// Another account of the machine for the server tests: a child process that gives up root for uid 65534 and makes
// its own loopback connections. The test program has threads, so the child calls only async-signal-safe functions:
// everything it needs (request texts, room for descriptors) is made by the parent before the fork.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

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

// Connections that another account keeps open in a child of fork_as_another_account: each sends its text (a request
// head and the first part of its body) as fast as the server takes it, then a byte a second, until the parent writes
// to (or closes) the stop pipe; then it tells the parent the start of what each connection received. Everything is
// made before the fork; the child only calls async-signal-safe functions.
struct trickling_connections {
    std::vector<std::string> texts;  // what each connection sends at once
    std::vector<int> fds;
    std::vector<size_t> sent;
    std::vector<std::array<char, 16>> received;  // the start of each connection's reply ("" when none came)
    std::vector<char> closed;                    // whether the server closed it
    std::vector<pollfd> polls;

    explicit trickling_connections(std::vector<std::string> each)
        : texts(std::move(each)), fds(texts.size(), -1), sent(texts.size(), 0), received(texts.size()),
          closed(texts.size(), 0), polls(texts.size() + 1) {
        for (auto& r : received) r.fill('\0');
    }

    // The child's work: connects to 127.0.0.1:`port`, writes 1 byte to `ready` once every text is sent, trickles
    // until `stop` is readable, then writes `received` and `closed` to `report`. Returns the child's exit code.
    int run(int port, int ready, int stop, int report) {
        for (size_t i = 0; i < fds.size(); ++i) {
            fds[i] = loopback_connect(port);
            if (fds[i] >= 0) fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK);
        }
        bool told_ready = false;
        timespec last_byte{};
        clock_gettime(CLOCK_MONOTONIC, &last_byte);
        for (;;) {
            bool all_sent = true;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i] < 0 || closed[i]) continue;
                while (sent[i] < texts[i].size()) {
                    const ssize_t n = send(fds[i], texts[i].data() + sent[i], texts[i].size() - sent[i],
                                           MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent[i] += size_t(n);
                }
                if (sent[i] < texts[i].size()) all_sent = false;
                size_t have = 0;
                while (have < received[i].size() && received[i][have] != '\0') ++have;
                char buf[4096];
                for (ssize_t n; (n = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT)) != 0;) {
                    if (n < 0) {
                        if (errno != EAGAIN && errno != EWOULDBLOCK) closed[i] = 1;
                        break;
                    }
                    for (ssize_t k = 0; k < n && have + 1 < received[i].size(); ++k) received[i][have++] = buf[k];
                }
                if (recv(fds[i], buf, 1, MSG_DONTWAIT | MSG_PEEK) == 0) closed[i] = 1;
            }
            if (all_sent && !told_ready) {
                told_ready = true;
                if (write(ready, "r", 1) != 1) return 3;
            }
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec > last_byte.tv_sec) {
                last_byte = now;
                for (size_t i = 0; i < fds.size(); ++i)
                    if (fds[i] >= 0 && !closed[i] && sent[i] == texts[i].size())
                        send(fds[i], " ", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
            }
            size_t n = 0;
            polls[n++] = pollfd{stop, POLLIN, 0};
            for (size_t i = 0; i < fds.size(); ++i)
                if (fds[i] >= 0 && !closed[i])
                    polls[n++] = pollfd{fds[i], short(POLLIN | (sent[i] < texts[i].size() ? POLLOUT : 0)), 0};
            poll(polls.data(), nfds_t(n), 100);
            if (polls[0].revents != 0) break;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (write(report, received[i].data(), received[i].size()) != ssize_t(received[i].size())) return 4;
            if (write(report, &closed[i], 1) != 1) return 4;
        }
        return 0;
    }

    // The parent's side: reads what run() reported into `received` and `closed`.
    bool read_report(int report) {
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!read_whole(report, received[i].data(), received[i].size())) return false;
            if (!read_whole(report, &closed[i], 1)) return false;
        }
        return true;
    }

    // How many connections got a reply that starts with `status_line` ("HTTP/1.1 413 ").
    size_t replied(const char* status_line) const {
        size_t count = 0;
        for (const auto& r : received)
            if (std::string(r.data(), strnlen(r.data(), r.size())).starts_with(status_line)) ++count;
        return count;
    }

private:
    static bool read_whole(int fd, char* into, size_t size) {
        for (size_t got = 0; got < size;) {
            const ssize_t n = read(fd, into + got, size - got);
            if (n <= 0) return false;
            got += size_t(n);
        }
        return true;
    }
};
