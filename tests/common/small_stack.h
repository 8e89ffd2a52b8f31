// Runs a function on a thread with a stack of a chosen size, to show that code stays within it.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/own_stack.h"

// Runs `fn` on a new thread whose stack is `stack_bytes` large, waits for it and rethrows what it threw.
inline void run_with_stack(size_t stack_bytes, const std::function<void()>& fn) { run_on_own_stack(stack_bytes, fn); }
