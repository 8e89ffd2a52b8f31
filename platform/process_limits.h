// Limits the system sets on this process, read for messages that name them. No state; safe from any thread.
#pragma once

#include <cstdint>

// The number of descriptors this process may have open (the soft RLIMIT_NOFILE); 0 when it cannot be read.
uint64_t open_files_limit();
// The address space this process may map in all (the soft RLIMIT_AS), in bytes; UINT64_MAX without a limit or when
// it cannot be read. A child never gets more than this: only a privileged process may raise a limit it inherits.
uint64_t address_space_limit();
