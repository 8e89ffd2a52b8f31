#include "platform/bounded_stderr.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ext/stdio_sync_filebuf.h>
#include <iostream>

namespace {

// What the calling thread has written of its current line, and what its outermost scope still lets pass.
struct thread_line {
    size_t written = 0;   // bytes of the current line written so far (at most stderr_line_limit)
    size_t left_out = 0;  // bytes left out and not yet reported
    int scope_depth = 0;
    size_t scope_room = 0;
};

thread_local thread_line line;

bool installed = false;

void write_out(const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere to write: the bytes are lost, as a plain stderr loses them
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void write_report(size_t left_out, bool end_line) {
    char text[64];
    const int n = std::snprintf(text, sizeof text, "... (%zu %s left out)%s", left_out,
                                left_out == 1 ? "byte" : "bytes", end_line ? "\n" : "");
    if (n > 0) write_out(text, std::min(static_cast<size_t>(n), sizeof text - 1));
}

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// The first `pass` of `size` bytes, moved back to the first byte of a character when the cut falls inside one.
size_t cut_at_character(const char* data, size_t pass, size_t size) {
    if (pass >= size) return pass;
    while (pass > 0 && (static_cast<unsigned char>(data[pass]) & 0xC0) == 0x80) --pass;
    return pass;
}

// The stream's write function: runs on the writing thread, which the stream's own lock makes the only one in here.
ssize_t write_bounded(void*, const char* data, size_t size) {
    thread_line& t = line;
    const char* const end = data + size;
    const char* at = data;
    while (at < end) {
        const char* const stop = std::find_if(at, end, is_line_end);
        const size_t body = static_cast<size_t>(stop - at);
        // Once a line has lost bytes, the rest of it goes too: what is written is always the line's head.
        size_t room = t.left_out > 0 ? 0 : stderr_line_limit - t.written;
        if (t.scope_depth > 0) room = std::min(room, t.scope_room);
        const size_t pass = cut_at_character(at, std::min(body, room), body);
        write_out(at, pass);
        t.written += pass;
        if (t.scope_depth > 0) t.scope_room -= pass;
        t.left_out += body - pass;
        at = stop;
        if (at == end) break;
        if (t.scope_depth > 0 && t.scope_room == 0) {
            ++t.left_out;  // a spent scope passes no line ends either: empty lines would still add up
        } else {
            if (t.left_out > 0) write_report(t.left_out, false);
            write_out(at, 1);
            if (t.scope_depth > 0) --t.scope_room;
            t.written = 0;
            t.left_out = 0;
        }
        ++at;
    }
    return static_cast<ssize_t>(size);
}

}  // namespace

void install_bounded_stderr() {
    if (installed) return;
    cookie_io_functions_t io{};
    io.write = write_bounded;
    FILE* stream = fopencookie(nullptr, "w", io);
    if (stream == nullptr) return;
    std::setvbuf(stream, nullptr, _IONBF, 0);
    std::fflush(stderr);
    stderr = stream;
    // std::cerr and std::clog write to the FILE they were made with; they never go away, nor does their new buffer.
    static auto* const buffer = new __gnu_cxx::stdio_sync_filebuf<char>(stream);
    std::cerr.rdbuf(buffer);
    std::clog.rdbuf(buffer);
    installed = true;
}

stderr_bound_scope::stderr_bound_scope() {
    if (line.scope_depth++ == 0) line.scope_room = stderr_line_limit;
}

stderr_bound_scope::~stderr_bound_scope() {
    thread_line& t = line;
    if (--t.scope_depth > 0 || t.left_out == 0) return;
    write_report(t.left_out, true);
    t.written = 0;
    t.left_out = 0;
}
