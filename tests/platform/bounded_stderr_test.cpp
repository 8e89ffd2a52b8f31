// The bounded stderr, in forked children whose descriptors 1 and 2 go to files: what each way of writing leaves in
// the file, line by line, and that a child that dies right after a line has written it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "fixtures/temp_folder.h"
#include "platform/bounded_stderr.h"

namespace {

constexpr size_t limit = stderr_line_limit;

struct child_output {
    std::string err, out;
    int status = 0;
};

// Runs `body` in a forked child with the bounded stderr installed, then _exit(0) unless the body ends it otherwise.
child_output run_in_child(const std::function<void()>& body) {
    temp_folder tmp;
    const std::string err_path = (tmp / "err").string(), out_path = (tmp / "out").string();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0 || out < 0 || dup2(err, 2) < 0 || dup2(out, 1) < 0) _exit(99);
        install_bounded_stderr();
        install_bounded_stderr();  // a second time changes nothing
        body();
        std::fflush(stdout);
        _exit(0);
    }
    child_output result;
    EXPECT_EQ(waitpid(pid, &result.status, 0), pid);
    result.err = read_text(err_path);
    result.out = read_text(out_path);
    return result;
}

std::string report(size_t left_out) {
    return "... (" + std::to_string(left_out) + (left_out == 1 ? " byte" : " bytes") + " left out)";
}

void put(const std::string& text) { std::fputs(text.c_str(), stderr); }

TEST(BoundedStderr, EachWayOfWritingKeepsLinesWithinTheLimit) {
    const std::string a_limit(limit, 'a');
    const std::string huge(200000, '(');
    const std::string warning = "WARNING: JSON schema conversion was incomplete: pattern ";
    const struct {
        const char* name;
        std::function<void()> write;
        std::string expected;
    } cases[] = {
        {"short lines as written", [] { put("one\ntwo\r\n\nthree"); }, "one\ntwo\r\n\nthree"},
        {"a line of the limit whole", [&] { put(a_limit + "\n"); }, a_limit + "\n"},
        {"a byte more cut", [&] { put(a_limit + "b\nnext\n"); }, a_limit + report(1) + "\nnext\n"},
        {"one fprintf of a 200 KB argument",
         [&] { std::fprintf(stderr, "%s%s\n", warning.c_str(), huge.c_str()); },
         warning + huge.substr(0, limit - warning.size()) + report(huge.size() - (limit - warning.size())) + "\n"},
        {"a line in many writes",
         [] {
             for (int i = 0; i < 300; ++i) std::fprintf(stderr, "%s", std::string(100, 'c').c_str());
             std::fputc('\n', stderr);
         },
         std::string(limit, 'c') + report(30000 - limit) + "\n"},
        {"std::cerr and std::clog",
         [&] {
             std::cerr << a_limit << "dd" << std::endl;
             std::clog << "clog\n" << std::flush;
         },
         a_limit + report(2) + "\nclog\n"},
        {"fwrite", [&] { std::fwrite(huge.data(), 1, huge.size(), stderr); }, huge.substr(0, limit)},
        {"a cut inside a character goes back to its start",
         [&] { put(std::string(limit - 1, 'e') + "\xC3\xA9z\n"); },
         std::string(limit - 1, 'e') + report(3) + "\n"},
        {"progress lines rewritten after a carriage return",
         [] {
             for (int i = 0; i < 2000; ++i) std::fprintf(stderr, "\r  pulling %4d of 2000", i);
             put("\n");
         },
         [] {
             std::string text;
             char line[32];
             for (int i = 0; i < 2000; ++i) {
                 text += std::string(line, std::snprintf(line, sizeof line, "\r  pulling %4d of 2000", i));
             }
             return text + "\n";
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const child_output r = run_in_child(c.write);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
        EXPECT_EQ(r.err.size(), c.expected.size());
        EXPECT_TRUE(r.err == c.expected) << r.err.substr(0, 200);
    }
}

// A client's line feeds cannot split its text into lines that each pass: within a scope a thread writes one line's
// worth in all, and the lines after the scope are whole again.
TEST(BoundedStderr, AScopeBoundsWhatAThreadWritesInAll) {
    std::string many_lines;
    for (int i = 0; i < 3000; ++i) many_lines += "xy\n";
    const std::string long_line = "WARNING: " + std::string(200000, '(') + "\n";
    const struct {
        const char* name;
        std::string inside;
        std::string expected;
    } cases[] = {
        {"short lines as written", "one\ntwo\n", "one\ntwo\n"},
        {"many short lines", many_lines, many_lines.substr(0, limit) + report(many_lines.size() - limit) + "\n"},
        {"empty lines count too", std::string(10000, '\n'), std::string(limit, '\n') + report(10000 - limit) + "\n"},
        {"one long line", long_line, long_line.substr(0, limit) + report(long_line.size() - limit) + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const child_output r = run_in_child([&] {
            {
                const stderr_bound_scope outer;
                const stderr_bound_scope inner;  // nested: the outer one's room counts
                std::fwrite(c.inside.data(), 1, c.inside.size(), stderr);
            }
            put("after the scope\n");
        });
        EXPECT_TRUE(r.err == c.expected + "after the scope\n") << r.err.size() << " bytes: " << r.err.substr(0, 200);
    }
}

// Each thread's line is its own: two threads that write long lines in small pieces at once each keep their head.
TEST(BoundedStderr, ThreadsAreCountedApart) {
    const child_output r = run_in_child([] {
        const auto writer = [](char c) {
            const std::string piece(64, c);
            for (int i = 0; i < 200; ++i) put(piece);
            put("\n");
        };
        std::thread a(writer, 'A'), b(writer, 'B');
        a.join();
        b.join();
    });
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), 'A'), std::ptrdiff_t(limit));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), 'B'), std::ptrdiff_t(limit));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2);
    EXPECT_NE(r.err.find(report(200 * 64 - limit) + "\n"), std::string::npos) << r.err;
}

// Nothing is held back: a process that aborts or calls _exit right after its lines has written them, the head of a
// cut line too; stdout is not touched.
TEST(BoundedStderr, LinesBeforeAnAbruptEndAreWrittenAndStdoutIsLeftAlone) {
    const std::string long_out(3 * limit, 'o');
    const child_output aborted = run_in_child([&] {
        std::fputs(long_out.c_str(), stdout);
        std::fputs("\n", stdout);
        std::fflush(stdout);
        std::fprintf(stderr, "mivra: expert read failed at offset %llu\n", 123456789ull);
        put(std::string(limit + 5, 'z'));
        std::signal(SIGABRT, SIG_DFL);
        std::abort();
    });
    EXPECT_TRUE(WIFSIGNALED(aborted.status) && WTERMSIG(aborted.status) == SIGABRT);
    EXPECT_EQ(aborted.err, "mivra: expert read failed at offset 123456789\n" + std::string(limit, 'z'));
    EXPECT_EQ(aborted.out, long_out + "\n");

    const child_output exited = run_in_child([] {
        const stderr_bound_scope bounded;
        put("a line in a scope\n");
        _exit(3);
    });
    EXPECT_TRUE(WIFEXITED(exited.status) && WEXITSTATUS(exited.status) == 3);
    EXPECT_EQ(exited.err, "a line in a scope\n");
}

}  // namespace
