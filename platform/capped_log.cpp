/*
 * Copies a child's output pipe into a log file that stays within a size bound. The constructor
 * opens the file and a pipe; start drops this process's write end and launches a thread whose run
 * loop polls the pipe and the stop event and hands each chunk it reads to append. append cuts the
 * file back to its latest bytes before a write would pass max_bytes_. settle waits, through busy_
 * and the pipe's unread count, until the thread has caught up.
 */
#include "platform/capped_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

capped_log::capped_log(const std::string& path, size_t max_bytes, size_t keep_bytes)
    : max_bytes_(max_bytes), keep_bytes_(std::min(keep_bytes, max_bytes)) {
    file_ = file_descriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file_.valid()) return;
    ::fchmod(file_.get(), 0600);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        file_.close();
        return;
    }
    pipe_ = file_descriptor(ends[0]);
    child_end_ = file_descriptor(ends[1]);
}

capped_log::~capped_log() {
    stop_.signal();
    if (thread_.joinable()) thread_.join();
}

void capped_log::start() {
    // Once the child also closes its end, read returns 0 and run ends.
    child_end_.close();
    if (valid() && !thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void capped_log::run() {
    char chunk[8192];
    for (;;) {
        pollfd p[2] = {{pipe_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            // Set before read, so settle never sees an empty pipe while a chunk is still
            // unwritten.
            busy_ = true;
        }
        const ssize_t n = ::read(pipe_.get(), chunk, sizeof chunk);
        if (n > 0) append(chunk, static_cast<size_t>(n));
        {
            std::lock_guard<std::mutex> hold(mutex_);
            busy_ = false;
        }
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
}

void capped_log::append(const char* data, size_t size) {
    if (size_ + size > max_bytes_) {
        // Keep the latest bytes: what is kept of the file, then as much of the new bytes as fits.
        const uint64_t keep = std::min<uint64_t>(size_, keep_bytes_ > size ? keep_bytes_ - size : 0);
        std::vector<char> tail(keep);
        const size_t got = read_at(file_.get(), size_ - keep, tail.data(), keep);
        if (::ftruncate(file_.get(), 0) != 0) return;
        size_ = 0;
        if (write_at(file_.get(), 0, tail.data(), got)) size_ = got;
        if (size > keep_bytes_) {
            data += size - keep_bytes_;
            size = keep_bytes_;
        }
    }
    if (write_at(file_.get(), size_, data, size)) size_ += size;
}

void capped_log::settle(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            int unread = 0;
            // A failing ioctl counts as an empty pipe.
            if (!busy_ && (::ioctl(pipe_.get(), FIONREAD, &unread) != 0 || unread == 0)) return;
        }
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
