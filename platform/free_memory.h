// Free physical memory, as the expert cache's budget counts it: MemAvailable, the cgroup memory limits and the
// address-space limit.
// Reads the files on every call; keeps no state; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

// Physical memory available to this process: MemAvailable, capped by the tightest cgroup memory limit (less its
// usage but for the page cache on its file lists, which the kernel reclaims as the group needs memory) on the path
// from the cgroup root to the process's own cgroup, v2 or v1, and by the address space that the
// process's RLIMIT_AS still leaves it (memory it cannot map is no use to it). 0 when it cannot be read.
uint64_t free_ram_bytes();
// Physical memory available to this process as free_ram_bytes counts it, but for the address-space limit: what
// memory the process has already mapped (an expert cache's reservation) can still be backed by. Address space that
// is reserved but untouched is no RAM in use.
uint64_t free_physical_ram_bytes();
// The bytes of address space RLIMIT_AS leaves this process beyond what it has mapped now (its VmSize, reservations
// included); UINT64_MAX without a limit.
uint64_t address_space_room();
// The same, reading <proc_root>/meminfo, <proc_root>/self/cgroup and the cgroup files under <sys_root>/fs/cgroup
// (free_ram_bytes uses "/proc" and "/sys").
uint64_t free_ram_bytes_at(const std::string& proc_root, const std::string& sys_root);

