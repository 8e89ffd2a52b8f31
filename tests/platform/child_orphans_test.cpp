// What a child leaves outside its process group (a `setsid` command in the background, a daemon that forked twice)
// ends with the run once this program adopts orphans, as mivra serve does: after the leader's end and after the time
// limit. What the program starts on purpose runs outside its tree. (child_orphans_spared_test: what ran before, and
// the stop signal.)
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/process_tree.h"
#include "fixtures/processes_with_argument.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_for.h"
#include "platform/child_process.h"
#include "platform/shell_open.h"

namespace {

using namespace std::chrono_literals;

[[maybe_unused]] const bool adopted = adopt_orphans();

child_spec shell(const std::string& script) {
    child_spec s;
    s.argv = {"/bin/sh", "-c", script};
    s.env = {"PATH=/usr/bin:/bin"};
    s.out = child_stream::pipe();
    s.err = child_stream::same_as_stdout();
    return s;
}

// Starts, in the background, a `setsid sleep` and a twice-forked `setsid sleep`, each with the marker, and goes on
// once both have started (each touches a file of its own in the working folder first). This program may end the
// second one as soon as its parent subshell has ended, so the subshell ends only once that file is there: only
// their start is waited for.
std::string leave_two_behind(const std::string& marker) {
    const std::string sleeper = "sh -c 'touch $0; exec sleep " + marker + "'";
    return "setsid " + sleeper + " one & (setsid " + sleeper + " two & while [ ! -e two ]; do sleep 0.01; done); " +
           "while [ ! -e one ]; do sleep 0.01; done; echo x";
}

child_spec shell_in(const temp_folder& folder, const std::string& script) {
    child_spec s = shell(script);
    s.working_folder = folder.path.string();
    return s;
}

}  // namespace

TEST(ChildOrphans, WhatAFinishedCommandLeftBehindEndsWithIt) {
    ASSERT_TRUE(adopted);
    const std::string marker = unique_sleep_marker();
    temp_folder folder;
    const child_run_result r = run_to_end(shell_in(folder, leave_two_behind(marker)));
    EXPECT_EQ(r.out, "x\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(wait_for(10s, [&] { return pids_with_argument(marker).empty(); }));
}

TEST(ChildOrphans, WhatATimedOutCommandLeftBehindEndsWithIt) {
    ASSERT_TRUE(adopted);
    const std::string marker = unique_sleep_marker();
    child_run_options limited;
    limited.time_limit = 2s;
    temp_folder folder;
    const child_run_result r = run_to_end(shell_in(folder, leave_two_behind(marker) + "; sleep 300"), limited);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.out, "x\n");
    EXPECT_TRUE(wait_for(10s, [&] { return pids_with_argument(marker).empty(); }));
}

// What this process starts on purpose (the browser of `start`) runs outside its tree: neither the program nor
// what it starts in turn is a descendant of this process, and a sweep leaves both alone.
TEST(ChildOrphans, WhatItStartsOnPurposeRunsOutsideItsTree) {
    ASSERT_TRUE(adopted);
    const std::string marker = unique_sleep_marker();
    temp_folder folder;
    // A stand-in for xdg-open: writes its pid and its child's pid, and waits for that child.
    write_text(folder / "opener", "#!/bin/sh\nsleep " + marker + " & echo $! > \"$1/child\"\n"
                                  "echo $$ > \"$1/opener.tmp\"; mv \"$1/opener.tmp\" \"$1/opener.pid\"; wait\n");
    std::filesystem::permissions(folder / "opener", std::filesystem::perms::owner_all);
    start_detached({(folder / "opener").string(), folder.path.string()});
    ASSERT_TRUE(wait_for(20s, [&] { return std::filesystem::exists(folder / "opener.pid"); }));
    const pid_t opener = std::stoi(read_text(folder / "opener.pid"));
    const pid_t child = std::stoi(read_text(folder / "child"));
    EXPECT_FALSE(descends_from(opener, getpid()));
    EXPECT_FALSE(descends_from(child, getpid()));
    end_adopted_processes();
    EXPECT_TRUE(process_runs(opener));
    EXPECT_TRUE(process_runs(child));
    ::kill(child, SIGKILL);
    EXPECT_TRUE(wait_for(10s, [&] { return !process_runs(opener); }));
}
