// A program that adopts orphans as mivra serve does (platform-orphan-holder), started by a shell that first started
// helpers of its own, as a container's entry that runs a helper and then `exec mivra serve`: a helper that becomes
// the program's child, a helper's child that left the helper's session, and a helper's child that the program
// inherits only later, in its own process group. A sweep ends what the program's command left behind and spares
// those; so does a stop signal, which ends every process that came from the command before the program ends.
// This test program does not adopt orphans itself: what the holder spares goes on running after it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/process_tree.h"
#include "fixtures/processes_with_argument.h"
#include "fixtures/temp_folder.h"
#include "fixtures/test_support.h"
#include "fixtures/wait_for.h"
#include "platform/child_process.h"

using namespace std::chrono_literals;

namespace {

// The names in a test's folder, for a failure's message: which steps the program got to.
std::string files_in(const std::filesystem::path& folder) {
    std::string names = "files:";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        names += " " + entry.path().filename().string();
    }
    return names + "\n";
}

}  // namespace

TEST(ChildOrphansSpared, SweepsAndTheStopSignalSpareWhatRanBefore) {
    const std::string marker = unique_sleep_marker();
    const std::string helper_marker = unique_sleep_marker();
    temp_folder folder;
    const auto exists = [&](const char* name) { return std::filesystem::exists(folder / name); };
    child_spec holder;
    holder.argv = {"/bin/sh", "-c", "setsid sleep " + helper_marker + " & "
                              "(setsid sleep " + helper_marker + " & touch forked; "
                              "while [ ! -e go ]; do sleep 0.02; done; sleep " + helper_marker + " &) & "
                              "exec " + program_path("platform-orphan-holder")};
    holder.env = {"PATH=/usr/bin:/bin", "MIVRA_ORPHAN_MARKER=" + marker};
    holder.working_folder = folder.path.string();
    child_process program = spawn_child(holder);
    const marked_processes_killed_at_end cleanup{helper_marker};

    // The command's processes have started; the helpers' subshell ends and leaves its last sleep to the program.
    ASSERT_TRUE(wait_for(30s, [&] { return exists("one") && exists("two"); }))
        << files_in(folder.path) << describe_processes_with_argument(marker);
    ASSERT_TRUE(wait_for(10s, [&] { return pids_with_argument(helper_marker).size() == 2; }));
    write_text(folder / "go", "");
    ASSERT_TRUE(wait_for(30s, [&] {
        const std::vector<pid_t> helpers = pids_with_argument(helper_marker);
        if (helpers.size() != 3) return false;
        for (pid_t pid : helpers) {
            if (parent_of(pid) != program.pid()) return false;
        }
        return true;
    }));

    write_text(folder / "sweep", "");
    ASSERT_TRUE(wait_for(30s, [&] { return exists("swept"); }));
    EXPECT_EQ(pids_with_argument(helper_marker).size(), 3u);
    // "two" was orphaned once it had started and is ended; "one" and the command itself still run.
    EXPECT_EQ(pids_with_argument(marker).size(), 2u);

    ::kill(program.pid(), SIGTERM);
    program.reap();
    EXPECT_TRUE(wait_for(10s, [&] { return pids_with_argument(marker).empty(); }));
    EXPECT_EQ(pids_with_argument(helper_marker).size(), 3u);
}

// Ctrl-\ stops the program as the other stop signals do, ending what its command left; the user signals, whose
// default would end it at once past the handler and leave all that running, change nothing.
TEST(ChildOrphansSpared, QuitStopsAndTheUserSignalsAreIgnored) {
    for (int sig : {SIGQUIT, SIGUSR1, SIGUSR2}) {
        SCOPED_TRACE(sig);
        const std::string marker = unique_sleep_marker();
        const marked_processes_killed_at_end cleanup{marker};
        temp_folder folder;
        write_text(folder / "forked", "");
        child_spec holder;
        holder.argv = {program_path("platform-orphan-holder")};
        holder.env = {"PATH=/usr/bin:/bin", "MIVRA_ORPHAN_MARKER=" + marker};
        holder.working_folder = folder.path.string();
        child_process program = spawn_child(holder);
        ASSERT_TRUE(wait_for(30s, [&] {
            return std::filesystem::exists(folder / "one") && std::filesystem::exists(folder / "two");
        })) << (program.running() ? "the program runs\n" : "the program has ended\n") << files_in(folder.path)
            << describe_processes_with_argument(marker);
        // "two" is orphaned once it has written its file, and the program's own sweep, every half second, may end it
        // before this test ever sees it; the command's shell holds the two others until the signal.
        ASSERT_TRUE(wait_for(10s, [&] {
            int held = 0;
            for (pid_t pid : pids_with_argument(marker)) {
                const pid_t parent = parent_of(pid);
                if (parent != 0 && parent != program.pid()) ++held;
            }
            return held == 2;
        })) << "the program is " << program.pid() << "\n" << describe_processes_with_argument(marker);
        // The stop handler is in place once the command runs; a user signal is then sent twice, a sweep between.
        program.signal(sig);
        if (sig != SIGQUIT) {
            write_text(folder / "sweep", "");
            ASSERT_TRUE(wait_for(30s, [&] { return std::filesystem::exists(folder / "swept"); }))
                << files_in(folder.path);
            program.signal(sig);
            write_text(folder / "sweep", "");
            ASSERT_TRUE(wait_for(30s, [&] { return !std::filesystem::exists(folder / "sweep"); }))
                << files_in(folder.path);
            program.signal(SIGTERM);
        }
        EXPECT_EQ(program.reap(), 0);
        EXPECT_EQ(program.killed_by(), 0);
        EXPECT_TRUE(wait_for(10s, [&] { return pids_with_argument(marker).empty(); }))
            << describe_processes_with_argument(marker);
    }
}

// The scans of /proc above read processes that may end at any moment, even between the open of one of their files
// and its read ("No such process"): such a process reads as gone, never as a failed test. A folder fails its read the
// same way after an open that went well; and scans go on while a shell starts and ends short processes beside them.
TEST(ChildOrphansSpared, ScansOfProcessesBearProcessesThatEnd) {
    temp_folder folder;
    EXPECT_EQ(read_text(folder.path), "");

    const std::string marker = unique_sleep_marker();
    child_spec churn;
    churn.argv = {"/bin/sh", "-c", "i=0; while [ $i -lt 400 ]; do /bin/true " + marker + " & i=$((i+1)); done; wait"};
    churn.env = {"PATH=/usr/bin:/bin"};
    child_process shell = spawn_child(churn);
    int scans = 0;
    while (shell.running() && scans < 100000) {
        EXPECT_NO_THROW(pids_with_argument(marker));
        ++scans;
    }
    EXPECT_EQ(shell.reap(), 0);
    EXPECT_TRUE(pids_with_argument(marker).empty());
}

