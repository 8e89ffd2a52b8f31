// Processes that leave their child's process group (a `setsid` command started in the background, a daemon that
// forked twice): this process as their child subreaper, which ends each of them once it inherits it. What is not
// its commands' business is spared: the children this process had before it began to adopt (a helper started before
// `exec mivra serve`), their descendants and their process groups, and the programs it starts on purpose (the
// browser), which run outside its tree altogether.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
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
// Spared processes the stop signal's handler can see (it reads no lock): more than any helper tree needs.
constexpr size_t max_spared_for_handler = 1024;

std::atomic<bool> adopting{false};

// Never destroyed: the sweep thread may still run while the process exits.
std::mutex& sweep_mutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

// The processes the sweep spares, by pid with their start time (a reused pid is another process): the children
// this process had when it began to adopt, and every descendant of theirs seen since. [sweep_mutex()]
std::map<pid_t, uint64_t>& spared() {
    static auto* pids = new std::map<pid_t, uint64_t>;
    return *pids;
}

// The same pids for the stop signal's handler (0: a free entry), and the process group of this process when it
// began to adopt: a process inherited in that group came from what ran before (the children this process starts
// once it adopts each run in a session of their own, from which no process can join that group). Written under
// sweep_mutex(); read by the handler without a lock.
std::atomic<pid_t> spared_for_handler[max_spared_for_handler];
std::atomic<pid_t> own_group{0};

// The starter of programs that run outside this process's tree (start_outside_process_tree): the write end of the
// socket a shell reads its commands from. [starter_mutex()]
std::mutex& starter_mutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}
file_descriptor& starter() {
    static auto* fd = new file_descriptor;
    return *fd;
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

// Async-signal-safe from here to end_children_at_exit: raw system calls on buffers of the caller's stack.

// Appends the decimal digits of `value` at `at`; the position after them.
char* put_number(char* at, long value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (n > 0) *at++ = digits[--n];
    return at;
}

char* put_text(char* at, const char* text) {
    while (*text) *at++ = *text++;
    return at;
}

// "/proc/self" for pid 0, else "/proc/<pid>", then `rest`.
void proc_path(char* out, pid_t pid, const char* rest) {
    char* at = put_text(out, "/proc/");
    at = pid == 0 ? put_text(at, "self") : put_number(at, pid);
    *put_text(at, rest) = 0;
}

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

// The children of every thread of `pid` (0: this process), as /proc lists them; at most `room`.
size_t children_now(pid_t pid, pid_t* out, size_t room) {
    size_t n = 0;
    char tasks_path[64];
    proc_path(tasks_path, pid, "/task");
    const int tasks = static_cast<int>(syscall(SYS_open, tasks_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
            char path[96];
            char* end = put_text(path, tasks_path);
            *end++ = '/';
            for (const char* c = entry->name; *c && end < path + 60; ++c) *end++ = *c;
            *put_text(end, "/children") = 0;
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

// What /proc/<pid>/stat says of a process.
struct process_stat {
    char state = 0;           // 'Z' for a zombie
    pid_t group = 0;          // process group id
    uint64_t start_time = 0;  // clock ticks after boot: with the pid, it names one process
};

// False when the process is gone (or its stat cannot be read).
bool read_process_stat(pid_t pid, process_stat& out) {
    char path[64];
    proc_path(path, pid, "/stat");
    const int file = static_cast<int>(syscall(SYS_open, path, O_RDONLY | O_CLOEXEC));
    if (file < 0) return false;
    char text[1024];
    const long size = syscall(SYS_read, file, text, sizeof text - 1);
    syscall(SYS_close, file);
    if (size <= 0) return false;
    // "pid (name) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime cutime cstime
    // priority nice threads itrealvalue starttime ...": the name may hold anything, so fields count from its last ')'.
    long close = size - 1;
    while (close >= 0 && text[close] != ')') --close;
    if (close < 0) return false;
    int field = 2;
    uint64_t value = 0;
    bool in_number = false;
    for (long i = close + 1; i < size && field <= 22; ++i) {
        const char c = text[i];
        if (c == ' ') {
            if (in_number) {
                if (field == 5) out.group = static_cast<pid_t>(value);
                if (field == 22) out.start_time = value;
            }
            ++field;
            value = 0;
            in_number = false;
        } else if (field == 3) {
            out.state = c;
        } else if (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<uint64_t>(c - '0');
            in_number = true;
        }
    }
    return field > 22;
}

bool spared_by_handler_view(pid_t pid) {
    for (const std::atomic<pid_t>& entry : spared_for_handler) {
        if (entry.load(std::memory_order_relaxed) == pid) return true;
    }
    return false;
}

// End of the async-signal-safe part.

// The children of every thread of this process. Children past the first few thousand wait for the next round,
// once those before them have ended.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> pids(4096);
    pids.resize(children_now(pid, pids.data(), pids.size()));
    return pids;
}

// Drops spared processes that ended, adds the descendants of those that run, and shows the result to the stop
// signal's handler. REQUIRES: sweep_mutex() held.
void refresh_spared() {
    std::map<pid_t, uint64_t>& known = spared();
    if (known.empty()) return;
    std::vector<pid_t> walk;
    for (auto it = known.begin(); it != known.end();) {
        process_stat now;
        if (!read_process_stat(it->first, now) || now.start_time != it->second || now.state == 'Z') {
            it = known.erase(it);
        } else {
            walk.push_back(it->first);
            ++it;
        }
    }
    while (!walk.empty()) {
        const pid_t parent = walk.back();
        walk.pop_back();
        for (pid_t child : children_of(parent)) {
            process_stat stat;
            if (known.count(child) || !read_process_stat(child, stat)) continue;
            known.emplace(child, stat.start_time);
            walk.push_back(child);
        }
    }
    size_t i = 0;
    for (auto it = known.begin(); it != known.end() && i < max_spared_for_handler; ++it) {
        spared_for_handler[i++].store(it->first, std::memory_order_relaxed);
    }
    for (; i < max_spared_for_handler; ++i) spared_for_handler[i].store(0, std::memory_order_relaxed);
}

// Whether the sweep leaves this child of ours alone: it is spared, or it is a running process of the group this
// process had when it began to adopt (then it is spared from now on, and so are its descendants).
// REQUIRES: sweep_mutex() held.
bool spares(pid_t pid) {
    process_stat stat;
    if (!read_process_stat(pid, stat)) return true;  // gone meanwhile: nothing to end
    if (stat.state == 'Z') return false;             // ended: it is reaped, whoever it was
    const auto found = spared().find(pid);
    if (found != spared().end() && found->second == stat.start_time) return true;
    if (stat.group != own_group.load()) return false;
    spared()[pid] = stat.start_time;
    return true;
}

// Takes the children that this process has now and owns no child_process of, with their descendants, as spared.
void spare_children_had_before() {
    std::lock_guard<std::mutex> sweep(sweep_mutex());
    own_group = ::getpgrp();
    {
        std::lock_guard<std::mutex> hold(owned_children_mutex());
        for (pid_t pid : children_of(0)) {
            process_stat stat;
            if (owned_children().count(pid) || !read_process_stat(pid, stat) || stat.state == 'Z') continue;
            spared().emplace(pid, stat.start_time);
        }
    }
    refresh_spared();
}

// A shell outside this process's tree that runs the commands written on a socket: its parent, a shell in a session
// of its own, puts it in the background and ends before this process becomes a subreaper, so it goes to init (or to
// a subreaper above this process). It ends at the end of its input, when this process has ended.
// REQUIRES: starter_mutex() held, before PR_SET_CHILD_SUBREAPER.
void start_starter() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    file_descriptor ours(ends[0]), theirs(ends[1]);
    ::shutdown(ours.get(), SHUT_RD);
    child_spec spec;
    // Before its own redirections, dash gives a background command /dev/null as stdin: the socket goes by fd 3.
    spec.argv = {"/bin/sh", "-c", "exec 3<&0; /bin/sh -s <&3 3<&- >/dev/null 2>&1 &"};
    spec.env = current_environment();
    spec.in = child_stream::descriptor(theirs.get());
    spec.new_session = true;
    try {
        if (spawn_child(spec).reap() == 0) starter() = std::move(ours);
    } catch (const std::exception&) {
        // No shell: nothing can be started outside this process's tree.
    }
}

// One command of the starter shell: `argv`, each argument quoted, in the background of a subshell that ends at once,
// so the program is no child of the starter either.
std::string starter_command(const std::vector<std::string>& argv) {
    std::string line = "(";
    for (const std::string& arg : argv) {
        line += " '";
        for (char c : arg) {
            if (c == '\'') {
                line += "'\\''";
            } else {
                line += c;
            }
        }
        line += "'";
    }
    return line + " </dev/null >/dev/null 2>&1 &)\n";
}

bool send_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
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
        std::lock_guard<std::mutex> hold(starter_mutex());
        start_starter();
        spare_children_had_before();
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
            starter().close();
            return false;
        }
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

void start_outside_process_tree(const std::vector<std::string>& argv) {
    if (argv.empty()) return;
    std::lock_guard<std::mutex> hold(starter_mutex());
    if (adopting) {
        // Without a starter (no shell at the start), nothing is started: inside this tree it would be ended.
        if (starter().valid() && !send_all(starter().get(), starter_command(argv))) starter().close();
        return;
    }
    // Not a subreaper (and not becoming one meanwhile: the hold): a short-lived shell in a session of its own puts
    // the program in the background and ends, so the program goes to init and this process reaps only the shell.
    // Reaping the shell first keeps the group alive: nothing signals it afterwards. The arguments reach the program
    // as they are.
    child_spec spec;
    spec.argv = {"/bin/sh", "-c", "\"$@\" </dev/null >/dev/null 2>&1 &", "sh"};
    spec.argv.insert(spec.argv.end(), argv.begin(), argv.end());
    spec.env = current_environment();
    spec.new_session = true;
    try {
        spawn_child(spec).reap();
    } catch (const std::exception&) {
        // No shell: nothing is started, as when the program itself is missing.
    }
}

void end_adopted_processes() {
    if (!adopting) return;
    std::lock_guard<std::mutex> sweep(sweep_mutex());
    refresh_spared();
    std::set<pid_t> left;  // killed, but not ended within the wait: the next sweep tries again
    for (;;) {
        std::vector<pid_t> adopted;
        {
            // Killed under the hold: a pid listed here and not owned cannot become an owned child meanwhile, since
            // it is not reaped yet.
            std::lock_guard<std::mutex> hold(owned_children_mutex());
            for (pid_t pid : children_of(0)) {
                if (!owned_children().count(pid) && !left.count(pid) && !spares(pid)) adopted.push_back(pid);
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
    const pid_t group = own_group.load();
    pid_t killed[4096];
    size_t n_killed = 0;
    for (int round = 0; round < 64; ++round) {
        pid_t now[1024];
        const size_t n_now = children_now(0, now, 1024);
        const size_t first_new = n_killed;
        for (size_t i = 0; i < n_now && n_killed < 4096; ++i) {
            bool seen = false;
            for (size_t k = 0; k < n_killed && !seen; ++k) seen = killed[k] == now[i];
            if (seen || spared_by_handler_view(now[i])) continue;
            process_stat stat;
            if (read_process_stat(now[i], stat) && stat.state != 'Z' && stat.group == group) continue;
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
