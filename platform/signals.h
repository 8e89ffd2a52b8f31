// Process-wide signal set-up: the console stop handler and SIGPIPE.
// Call these from the main thread at start, before other threads exist (block_sigpipe_on_this_thread: any thread).
#pragma once

// Ignores SIGPIPE, so that a write to a closed pipe or socket fails with EPIPE instead of ending the process.
void ignore_sigpipe();

// Blocks SIGPIPE for the rest of the calling thread's life (the other threads are not touched): a write of this
// thread to a pipe whose reader has gone fails with EPIPE, and the signal stays pending on this thread, to vanish
// with it. For writer threads that must not end the process where SIGPIPE was not ignored. Safe from any thread.
void block_sigpipe_on_this_thread();

// Unblocks and handles SIGINT (Ctrl-C), SIGTERM, SIGHUP (terminal closed) and SIGQUIT (Ctrl-\): the handler writes
// `message` (a string that lives for the whole process) to stderr, ends the children of a process that adopts
// orphans (end_children_at_exit, platform/child_process.h) and ends the process at once with the current stop exit
// code, running no destructors and no exit handlers. The handler is async-signal-safe (write(2), kill(2), _exit).
// SIGUSR1 and SIGUSR2 are ignored from then on (children start with every disposition at default).
void install_stop_handler(const char* message);

// The exit code the stop handler ends the process with (0 until set). Safe to call at any time from any thread.
void set_stop_exit_code(int code);
