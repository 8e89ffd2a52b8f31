// A program that adopts orphans as mivra serve does, for the tests of what it ends and what it spares. Run in a
// folder of the test's own, with the marker of the test's sleeps in MIVRA_ORPHAN_MARKER (not among its own
// arguments, where the test would count it):
// 1. waits for the file "forked" (the test's shell starts helpers before it execs this program: they are the
//    children it had before), then adopts orphans and handles the stop signals;
// 2. starts a command that leaves two processes with the marker behind ("one" from a shell that keeps running,
//    "two" orphaned as soon as it has written its file) and keeps running with the marker itself;
// 3. sweeps whenever the file "sweep" appears (removes it, sweeps, writes "swept") until it is stopped.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "platform/signals.h"

namespace fs = std::filesystem;

int main() {
    const char* marker_value = std::getenv("MIVRA_ORPHAN_MARKER");
    if (!marker_value) return 2;
    const std::string marker = marker_value;
    while (!fs::exists("forked")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!adopt_orphans()) return 3;
    install_stop_handler("");

    const std::string sleeper = "sh -c 'touch $0; exec sleep " + marker + "'";
    // The sweep ends an orphan whenever it runs, so "two" is left only once its file is there: left sooner, it could be
    // ended before it wrote it.
    child_spec command;
    command.argv = {"/bin/sh", "-c",
                    "setsid " + sleeper + " one & "
                    "(setsid " + sleeper + " two & while [ ! -e two ]; do sleep 0.01; done); "
                    "sleep 300 " + marker};
    command.env = {"PATH=/usr/bin:/bin"};
    child_process running = spawn_child(command);

    for (;;) {
        std::error_code ec;
        if (fs::remove("sweep", ec)) {
            end_adopted_processes();
            std::FILE* done = std::fopen("swept", "w");
            if (done) std::fclose(done);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
