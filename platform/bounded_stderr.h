// The process's stderr with a bound on its lines. The libraries we call write some of their warnings straight to
// stderr, and some quote a client's text whole (the chat library's JSON-schema converter copies every pattern it
// cannot take into one line): once installed, every line written through `stderr`, std::cerr or std::clog that is
// longer than stderr_line_limit bytes keeps its first stderr_line_limit bytes (cut at a UTF-8 character boundary)
// and ends in "... (N bytes left out)". A line ends at "\n" or "\r" (progress lines rewrite themselves after "\r").
// stdout is left as it is: it carries the launcher's protocol lines.
//
// Nothing is held back: each write goes to descriptor 2 before the call returns, so a process that aborts or calls
// _exit right after a line has still written it whole. A bound that a line reaches only in a later write leaves out
// the rest of that line and says how much at its end.
//
// A client can split its text with line feeds of its own; a library call made on a client's text therefore runs
// inside a stderr_bound_scope, which bounds everything the thread writes meanwhile to one line's worth.
//
// Threads: install on the main thread before other threads run. The stream is unbuffered and each thread's line is
// counted apart (stdio already lets one thread at a time write to the stream); what threads write is interleaved on
// descriptor 2 as before.
#pragma once

#include <cstddef>

// The longest line that passes whole; longer than every line this program and its libraries print by their own
// accord (usage, banners, statistics, errors with a path, a ggml assertion's 2 KB message).
inline constexpr size_t stderr_line_limit = 4096;

// Replaces the C library's `stderr` (and the buffers of std::cerr and std::clog) by the bounded stream over
// descriptor 2. A second call changes nothing; when the stream cannot be made, stderr stays as it was.
void install_bounded_stderr();

// While it lives, what the calling thread writes to stderr passes only up to stderr_line_limit bytes in all,
// line feeds counted as bytes; what it left out is named in one "... (N bytes left out)" line when it ends. Scopes
// nest (only the outermost counts). Without install_bounded_stderr it changes nothing. Not copyable.
class stderr_bound_scope {
public:
    stderr_bound_scope();
    ~stderr_bound_scope();
    stderr_bound_scope(const stderr_bound_scope&) = delete;
    stderr_bound_scope& operator=(const stderr_bound_scope&) = delete;
};
