// Limits the system sets on this process, read for messages that name them. No state; safe from any thread.
#pragma once

#include <cstdint>

// The number of descriptors this process may have open (the soft RLIMIT_NOFILE); 0 when it cannot be read.
uint64_t open_files_limit();
