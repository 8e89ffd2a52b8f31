// A client connection of a test's own making, for requests no HTTP client library sends: heads and bodies sent when
// the test says and as it writes them, a small receive buffer, nothing read unless asked. Closed when it goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

class raw_connection {
public:
    explicit raw_connection(int port, int receive_buffer = 4096) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(uint16_t(port));
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~raw_connection() {
        if (fd_ >= 0) close(fd_);
    }
    raw_connection(const raw_connection&) = delete;
    raw_connection& operator=(const raw_connection&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send_text(const std::string& text) const {
        return fd_ >= 0 && ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    }
    // Closes the sending side only, as `nc -N` does once its input ends: the server reads end of file, and the
    // connection still receives.
    bool shut_sending() const { return fd_ >= 0 && shutdown(fd_, SHUT_WR) == 0; }
    // Closes the whole connection now: gracefully, or with a reset (a client that aborts).
    void close_now(bool with_reset = false) {
        if (fd_ < 0) return;
        if (with_reset) {
            const linger abort{1, 0};
            setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        close(fd_);
        fd_ = -1;
    }
    // Reads until the server closes the connection or `limit` passes; everything received.
    std::string read_reply(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        std::string out;
        char buf[4096];
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) break;
            if (n > 0) {
                out.append(buf, size_t(n));
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return out;
    }
    // What has arrived and not been read yet, without waiting.
    std::string read_waiting() const {
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) out.append(buf, size_t(n));
        return out;
    }
    // Whether the server has closed the connection (reads and drops what is waiting, without blocking).
    bool closed_by_server() const {
        char buf[4096];
        for (;;) {
            const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) return true;
            if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
        }
    }

private:
    int fd_ = -1;
};
