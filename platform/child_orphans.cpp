// Processes that leave their child's process group (a `setsid` command started in the background, a daemon that
// forked twice): this process as their child subreaper, which ends each of them once it inherits it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "platform/child_owners.h"
#include "platform/child_process.h"

namespace {

// How often the sweep runs by itself, for processes left behind while their command or connector still runs.
constexpr auto sweep_interval = std::chrono::milliseconds(500);
// How long one sweep waits for a killed process to end before it leaves it to the next sweep.
constexpr int end_wait_ms = 2000;

std::atomic<bool> adopting{false};

// Never destroyed: the sweep thread may still run while the process exits.
std::mutex& sweep_mutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

// Reaps a killed child once it has ended, waiting at most end_wait_ms; false when it has not ended by then.
bool reap_killed(pid_t pid) {
    file_descriptor pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.valid()) {
        pollfd p = {pidfd.get(), POLLIN, 0};
        int rc;
        while ((rc = ::poll(&p, 1, end_wait_ms)) < 0 && errno == EINTR) {
        }
        if (rc == 0) return false;
    }
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, 0);
        if (r >= 0 || errno != EINTR) return true;
    }
}

// Async-signal-safe parts of end_children_at_exit: raw system calls on buffers of the caller's stack.
size_t parse_pids(const char* text, size_t size, pid_t* out, size_t room) {
    size_t n = 0;
    long value = -1;
    for (size_t i = 0; i <= size; ++i) {
        const char c = i < size ? text[i] : ' ';
        if (c >= '0' && c <= '9') {
            value = (value < 0 ? 0 : value * 10) + (c - '0');
        } else {
            if (value > 0 && n < room) out[n++] = static_cast<pid_t>(value);
            value = -1;
        }
    }
    return n;
}

size_t children_now(pid_t* out, size_t room) {
    size_t n = 0;
    const int tasks = static_cast<int>(syscall(SYS_open, "/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (tasks < 0) return 0;
    alignas(8) char entries[4096];
    long got;
    while ((got = syscall(SYS_getdents64, tasks, entries, sizeof entries)) > 0) {
        for (long at = 0; at < got;) {
            struct linux_entry {
                uint64_t inode;
                int64_t offset;
                unsigned short length;
                unsigned char type;
                char name[1];
            };
            const auto* entry = reinterpret_cast<const linux_entry*>(entries + at);
            at += entry->length;
            if (entry->name[0] < '0' || entry->name[0] > '9') continue;
            char path[64] = "/proc/self/task/";
            size_t used = 16;
            for (const char* c = entry->name; *c && used < 40; ++c) path[used++] = *c;
            for (const char* c = "/children"; *c; ++c) path[used++] = *c;
            path[used] = 0;
            const int file = static_cast<int>(syscall(SYS_open, path, O_RDONLY | O_CLOEXEC));
            if (file < 0) continue;
            char text[4096];
            const long size = syscall(SYS_read, file, text, sizeof text);
            syscall(SYS_close, file);
            if (size > 0) n += parse_pids(text, static_cast<size_t>(size), out + n, room - n);
        }
    }
    syscall(SYS_close, tasks);
    return n;
}

// The children of every thread of this process, as /proc lists them: the walk the stop signal's handler makes too.
// Children past the first few thousand wait for the next round, once those before them have ended.
std::vector<pid_t> children_of_this_process() {
    std::vector<pid_t> pids(4096);
    pids.resize(children_now(pids.data(), pids.size()));
    return pids;
}

}  // namespace

std::mutex& owned_children_mutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

std::multiset<pid_t>& owned_children() {
    static std::multiset<pid_t>* pids = new std::multiset<pid_t>;
    return *pids;
}

void forget_owned_child(pid_t pid) {
    std::lock_guard<std::mutex> hold(owned_children_mutex());
    auto found = owned_children().find(pid);
    if (found != owned_children().end()) owned_children().erase(found);
}

bool adopt_orphans() {
    static const bool adopted = [] {
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return false;
        adopting = true;
        std::thread([] {
            for (;;) {
                std::this_thread::sleep_for(sweep_interval);
                end_adopted_processes();
            }
        }).detach();
        return true;
    }();
    return adopted;
}

bool adopting_orphans() { return adopting; }

void end_adopted_processes() {
    if (!adopting) return;
    std::lock_guard<std::mutex> sweep(sweep_mutex());
    std::set<pid_t> left;  // killed, but not ended within the wait: the next sweep tries again
    for (;;) {
        std::vector<pid_t> adopted;
        {
            // Killed under the hold: a pid listed here and not owned cannot become an owned child meanwhile, since
            // it is not reaped yet.
            std::lock_guard<std::mutex> hold(owned_children_mutex());
            for (pid_t pid : children_of_this_process()) {
                if (!owned_children().count(pid) && !left.count(pid)) adopted.push_back(pid);
            }
            for (pid_t pid : adopted) ::kill(pid, SIGKILL);
        }
        if (adopted.empty()) return;
        // Each one reaped has handed its own children to this process: the next round ends those.
        for (pid_t pid : adopted) {
            if (!reap_killed(pid)) left.insert(pid);
        }
    }
}

void end_children_at_exit() {
    if (!adopting) return;
    pid_t killed[4096];
    size_t n_killed = 0;
    for (int round = 0; round < 64; ++round) {
        pid_t now[1024];
        const size_t n_now = children_now(now, 1024);
        const size_t first_new = n_killed;
        for (size_t i = 0; i < n_now && n_killed < 4096; ++i) {
            bool seen = false;
            for (size_t k = 0; k < n_killed && !seen; ++k) seen = killed[k] == now[i];
            if (seen) continue;
            syscall(SYS_kill, now[i], SIGKILL);
            killed[n_killed++] = now[i];
        }
        if (first_new == n_killed) return;
        // Once a killed child has ended (a zombie, not reaped), its children are this process's: the next round.
        for (size_t k = first_new; k < n_killed; ++k) {
            siginfo_t info;
            while (syscall(SYS_waitid, P_PID, killed[k], &info, WEXITED | WNOWAIT, nullptr) < 0 && errno == EINTR) {
            }
        }
    }
}
