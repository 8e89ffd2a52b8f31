// Free RAM under cgroup limits, v2 and v1, on a fake /proc and /sys, and on this machine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/free_memory.h"

namespace {

constexpr uint64_t MiB = 1048576;
constexpr uint64_t GiB = 1024 * MiB;

// Creates the parent directories first, so deep paths like sys/fs/cgroup/a/b/memory.max can be
// written in one call.
void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before any read.
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

// Each row builds a fake proc and sys tree and expects the smallest room it allows. For example,
// the leaf-tighter row has leaf room 1.5 GiB - 1 GiB = 512 MiB, under the parent's 3 GiB - 1 GiB =
// 2 GiB, so 512 MiB is expected. In the v1 row whose group is full of cache, total_inactive_file
// 640 MiB plus total_active_file 320 MiB gives 1006632960.
TEST(FreeRam, CappedByTheTightestCgroupOnTheProcessPath) {
    // The process id in the directory name keeps test runs that overlap from sharing one tree.
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("mivra-free-ram-" + std::to_string(getpid()));
    struct row {
        const char* what;
        // Paths are relative to root, which holds both the proc and sys directories passed to the
        // function.
        std::vector<std::pair<std::string, std::string>> files;  // relative path -> content
        uint64_t want;
    };
    // MemAvailable of 8388608 kB is exactly 8 GiB, and MemFree is tiny, so an 8 GiB result shows
    // MemAvailable, not MemFree, is the base.
    const std::string meminfo = "MemTotal:       16000000 kB\nMemFree:  1000 kB\nMemAvailable:    8388608 kB\n";
    const row rows[] = {
        {"no cgroup files: MemAvailable", {{"proc/meminfo", meminfo}}, 8 * GiB},
        {"no meminfo: 0", {{"proc/self/cgroup", "0::/\n"}}, 0},
        {"v2 root unlimited, parent limited, leaf unlimited",
         {{"proc/meminfo", meminfo},
          {"proc/self/cgroup", "0::/a/b\n"},
          {"sys/fs/cgroup/memory.max", "max\n"},
          {"sys/fs/cgroup/a/memory.max", "3221225472\n"},
          {"sys/fs/cgroup/a/memory.current", "1073741824\n"},
          {"sys/fs/cgroup/a/b/memory.max", "max\n"},
          {"sys/fs/cgroup/a/b/memory.current", "1073741824\n"}},
         2 * GiB},
        {"v2 leaf tighter than its parent",
         {{"proc/meminfo", meminfo},
          {"proc/self/cgroup", "0::/a/b\n"},
          {"sys/fs/cgroup/a/memory.max", "3221225472\n"},
          {"sys/fs/cgroup/a/memory.current", "1073741824\n"},
          {"sys/fs/cgroup/a/b/memory.max", "1610612736\n"},
          {"sys/fs/cgroup/a/b/memory.current", "1073741824\n"}},
         512 * MiB},
        {"v2 usage above the limit: 0",
         {{"proc/meminfo", meminfo},
          {"proc/self/cgroup", "0::/c\n"},
          {"sys/fs/cgroup/c/memory.max", "1000\n"},
          {"sys/fs/cgroup/c/memory.current", "2000\n"}},
         0},
        {"v2 limit above MemAvailable changes nothing",
         {{"proc/meminfo", meminfo},
          {"proc/self/cgroup", "0::/c\n"},
          {"sys/fs/cgroup/c/memory.max", "107374182400\n"},
          {"sys/fs/cgroup/c/memory.current", "0\n"}},
         8 * GiB},
        {"v1 memory controller among others, root unlimited",
         {{"proc/meminfo", meminfo},
          {"proc/self/cgroup", "7:cpu,cpuacct:/x\n5:memory:/x\n0::/\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
          {"sys/fs/cgroup/memory/x/memory.limit_in_bytes", "1073741824\n"},
          {"sys/fs/cgroup/memory/x/memory.usage_in_bytes", "268435456\n"}},
         768 * MiB},
        {"v2 page cache on the file lists counts as room; the rest of the usage does not",
         {{"proc/meminfo", meminfo},
          {"proc/self/cgroup", "0::/c\n"},
          {"sys/fs/cgroup/c/memory.max", "1073741824\n"},
          {"sys/fs/cgroup/c/memory.current", "1073741824\n"},
          {"sys/fs/cgroup/c/memory.stat",
           "anon 268435456\nfile 805306368\nshmem 268435456\nactive_file 402653184\ninactive_file 134217728\n"}},
         512 * MiB},
        {"v1 a group filled with the cache of files it read: the subtree's file lists count as room",
         {{"proc/meminfo", meminfo},
          {"proc/self/cgroup", "5:memory:/x\n"},
          {"sys/fs/cgroup/memory/x/memory.limit_in_bytes", "1073741824\n"},
          {"sys/fs/cgroup/memory/x/memory.usage_in_bytes", "1073741824\n"},
          {"sys/fs/cgroup/memory/x/memory.stat",
           "cache 1006632960\ninactive_file 0\nactive_file 0\ntotal_cache 1006632960\n"
           "total_inactive_file 671088640\ntotal_active_file 335544320\n"}},
         1006632960},
        {"a cache counter above the usage leaves the whole limit",
         {{"proc/meminfo", meminfo},
          {"proc/self/cgroup", "0::/c\n"},
          {"sys/fs/cgroup/c/memory.max", "1073741824\n"},
          {"sys/fs/cgroup/c/memory.current", "1000\n"},
          {"sys/fs/cgroup/c/memory.stat", "active_file 5000\n"}},
         GiB},
        {"own cgroup not visible (another namespace): the root's limit",
         {{"proc/meminfo", meminfo},
          {"proc/self/cgroup", "0::/elsewhere/deep\n"},
          {"sys/fs/cgroup/memory.max", "4294967296\n"},
          {"sys/fs/cgroup/memory.current", "1073741824\n"}},
         3 * GiB},
    };
    for (const row& r : rows) {
        // Each row starts from an empty tree, so cgroup files from an earlier row cannot change
        // its result.
        std::filesystem::remove_all(root);
        // Both directories exist even when a row writes nothing under one of them, such as the
        // rows without sys files.
        std::filesystem::create_directories(root / "proc");
        std::filesystem::create_directories(root / "sys");
        for (const auto& [path, text] : r.files) write_file(root / path, text);
        // On a mismatch, the row's label is printed to name the failing case.
        EXPECT_EQ(free_ram_bytes_at((root / "proc").string(), (root / "sys").string()), r.want) << r.what;
    }
    // The fake tree is removed before the check against the real machine.
    std::filesystem::remove_all(root);
    // Reads the machine's real files, whose values vary, so only a nonzero result is required.
    EXPECT_GT(free_ram_bytes(), 0u);  // this machine's own
}
