#include "platform/free_memory.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <sys/resource.h>
#include <unistd.h>

#include "platform/split_text.h"

namespace {

// A cgroup v2 or v1 limit value, or 0 when unlimited / absent.
uint64_t read_limit(const std::string& path) {
    std::ifstream in(path);
    std::string word;
    if (!(in >> word) || word == "max") return 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(word.c_str(), &end, 10);
    if (end == word.c_str()) return 0;
    return v >= (uint64_t(1) << 60) ? 0 : uint64_t(v);  // v1 reports "no limit" as a huge number
}

uint64_t read_value(const std::string& path) {
    std::ifstream in(path);
    unsigned long long v = 0;
    return (in >> v) ? uint64_t(v) : 0;
}

// The sum of the named counters of a memory.stat file (0 for a missing file or counter).
uint64_t read_stat_sum(const std::string& path, const char* first, const char* second) {
    std::ifstream in(path);
    std::string key;
    unsigned long long v = 0;
    uint64_t sum = 0;
    while (in >> key >> v) {
        if (key == first || key == second) sum += uint64_t(v);
    }
    return sum;
}

// A cgroup's memory files: its limit, its usage, and in memory.stat the counters of its page cache on the file
// lists, which the kernel reclaims when the group nears its limit (and which MemAvailable counts as available).
struct cgroup_memory_files {
    const char* limit;
    const char* usage;
    const char* active_file;
    const char* inactive_file;
};

// The cgroup paths of this process from /proc/self/cgroup: the v2 path ("0::/path") and the v1 memory
// controller's path ("N:...,memory,...:/path"); empty when absent.
struct cgroup_paths {
    std::string v2, v1;
};

cgroup_paths own_cgroups(const std::string& proc_root) {
    cgroup_paths paths;
    std::ifstream in(proc_root + "/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        const size_t a = line.find(':');
        const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        if (path.empty() || path[0] != '/') continue;
        if (id == "0" && controllers.empty()) {
            paths.v2 = path;
            continue;
        }
        for (const std::string& controller : split_text(controllers, ',')) {
            if (controller == "memory") paths.v1 = path;
        }
    }
    return paths;
}

// Lowers `room` to the tightest limit less usage of every cgroup from `base` (the hierarchy's mount) down to
// base + path. The usage counts the group's page cache, and a group that has read files holds its limit in cache
// long after: that cache is reclaimed as the group needs memory, so it counts as room, as MemAvailable counts the
// machine's. A path that does not exist below the mount (another cgroup namespace) only finds the root's files.
void cap_by_cgroup(const std::string& base, const std::string& path, const cgroup_memory_files& files,
                   uint64_t& room) {
    std::string prefix;  // "", "/a", "/a/b", ...
    size_t pos = 0;
    while (true) {
        const uint64_t limit = read_limit(base + prefix + "/" + files.limit);
        if (limit != 0) {
            const uint64_t usage = read_value(base + prefix + "/" + files.usage);
            const uint64_t cache =
                read_stat_sum(base + prefix + "/memory.stat", files.active_file, files.inactive_file);
            const uint64_t used = usage - std::min(usage, cache);
            room = std::min(room, limit > used ? limit - used : 0);
        }
        if (pos >= path.size()) break;
        size_t next = path.find('/', pos + 1);
        if (next == std::string::npos) next = path.size();
        const std::string part = path.substr(pos, next - pos);  // "/name"
        pos = next;
        if (part == "/" || part.empty()) continue;
        prefix += part;
    }
}

}  // namespace

uint64_t free_ram_bytes_at(const std::string& proc_root, const std::string& sys_root) {
    uint64_t avail = 0;
    {
        std::ifstream in(proc_root + "/meminfo");
        std::string key;
        unsigned long long kb = 0;
        std::string unit;
        while (in >> key >> kb) {
            std::getline(in, unit);
            if (key == "MemAvailable:") {
                avail = uint64_t(kb) * 1024;
                break;
            }
        }
    }
    const cgroup_paths own = own_cgroups(proc_root);
    const std::string mount = sys_root + "/fs/cgroup";
    // memory.stat of v2 counts the group's subtree; v1 gives the subtree's counts the prefix "total_".
    cap_by_cgroup(mount, own.v2, {"memory.max", "memory.current", "active_file", "inactive_file"}, avail);
    cap_by_cgroup(mount + "/memory", own.v1,
                  {"memory.limit_in_bytes", "memory.usage_in_bytes", "total_active_file", "total_inactive_file"},
                  avail);
    return avail;
}

uint64_t address_space_room() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    std::ifstream in("/proc/self/statm");
    unsigned long long pages = 0;
    if (!(in >> pages)) return 0;
    const uint64_t used = uint64_t(pages) * uint64_t(sysconf(_SC_PAGESIZE));
    return uint64_t(limit.rlim_cur) > used ? uint64_t(limit.rlim_cur) - used : 0;
}

uint64_t free_physical_ram_bytes() { return free_ram_bytes_at("/proc", "/sys"); }

uint64_t free_ram_bytes() { return std::min(free_physical_ram_bytes(), address_space_room()); }
