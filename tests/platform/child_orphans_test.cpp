// What a child leaves outside its process group (a `setsid` command in the background, a daemon that forked twice)
// ends with the run once this program adopts orphans, as mivra serve does: after the leader's end, after the time
// limit, and when the program is stopped by a signal.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/processes_with_argument.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_for.h"
#include "platform/child_process.h"
#include "platform/signals.h"

namespace {

using namespace std::chrono_literals;

[[maybe_unused]] const bool adopted = adopt_orphans();

// A `sleep` duration no other process uses, to find the sleeper by its argument.
std::string unique_marker() {
    std::random_device random;
    return "2000." + std::to_string(random() % 1000000000);
}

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
// second one as soon as its parent subshell has ended: only their start is waited for.
std::string leave_two_behind(const std::string& marker) {
    const std::string sleeper = "sh -c 'touch $0; exec sleep " + marker + "'";
    return "setsid " + sleeper + " one & (setsid " + sleeper + " two &); " +
           "while [ ! -e one ] || [ ! -e two ]; do sleep 0.01; done; echo x";
}

child_spec shell_in(const temp_folder& folder, const std::string& script) {
    child_spec s = shell(script);
    s.working_folder = folder.path.string();
    return s;
}

}  // namespace

TEST(ChildOrphans, WhatAFinishedCommandLeftBehindEndsWithIt) {
    ASSERT_TRUE(adopted);
    const std::string marker = unique_marker();
    temp_folder folder;
    const child_run_result r = run_to_end(shell_in(folder, leave_two_behind(marker)));
    EXPECT_EQ(r.out, "x\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(wait_for(10s, [&] { return pids_with_argument(marker).empty(); }));
}

TEST(ChildOrphans, WhatATimedOutCommandLeftBehindEndsWithIt) {
    ASSERT_TRUE(adopted);
    const std::string marker = unique_marker();
    child_run_options limited;
    limited.time_limit = 2s;
    temp_folder folder;
    const child_run_result r = run_to_end(shell_in(folder, leave_two_behind(marker) + "; sleep 300"), limited);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.out, "x\n");
    EXPECT_TRUE(wait_for(10s, [&] { return pids_with_argument(marker).empty(); }));
}

// A program that adopts orphans and is stopped by a signal ends all its children's descendants before it ends.
TEST(ChildOrphans, AStopSignalEndsEveryDescendant) {
    const std::string marker = unique_marker();
    child_spec holder;
    holder.argv = {"/proc/self/exe", "--gtest_filter=ChildOrphans.HolderForTheStopSignal"};
    holder.env = {"PATH=/usr/bin:/bin", "MIVRA_ORPHAN_MARKER=" + marker};
    holder.out = child_stream::pipe();
    temp_folder folder;
    holder.working_folder = folder.path.string();
    child_process program = spawn_child(holder);
    // The escaped sleeps have started; the holder's command keeps running.
    ASSERT_TRUE(wait_for(20s, [&] { return std::filesystem::exists(folder / "one") && std::filesystem::exists(folder / "two"); }));
    ASSERT_FALSE(pids_with_argument(marker).empty());
    ::kill(program.pid(), SIGTERM);
    program.reap();
    EXPECT_TRUE(wait_for(10s, [&] { return pids_with_argument(marker).empty(); }));
}

// Run only by the test above, in a program of its own: starts a command that leaves two processes behind while it
// keeps running, and waits to be stopped as mivra serve is.
TEST(ChildOrphans, HolderForTheStopSignal) {
    const char* marker = std::getenv("MIVRA_ORPHAN_MARKER");
    if (!marker) GTEST_SKIP() << "started by AStopSignalEndsEveryDescendant only";
    install_stop_handler("");
    child_process command = spawn_child(shell(leave_two_behind(marker) + "; sleep 300 " + marker));
    while (true) ::pause();
}
