// run_command through the gate of a real `mivra serve` with "command" allowed: exit codes and output in write
// order, the time limit and the kill of the whole group, a program that left the group, standard input, large
// output, and the PowerShell command line when a pwsh is on the server's PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/agent_user.h"
#include "common/text_encoding.h"
#include "fixtures/wait_for.h"

namespace fs = std::filesystem;
using nlohmann::json;
using clock_type = std::chrono::steady_clock;

namespace {

// A server whose settings allow every command, running with `path` as its PATH.
agent_server command_server(const std::string& path = "/usr/bin:/bin") {
    return agent_server({{"permissions", {{"command", "allow"}}}}, {{"PATH", path}});
}

// The gate's reply to run_command with `arguments`.
json command_reply(const agent_server& s, const json& arguments) {
    return s.tool({{"name", "run_command"}, {"arguments", arguments}});
}

// The result of a run_command that ran.
json command_result(const agent_server& s, const json& arguments) {
    const json reply = command_reply(s, arguments);
    EXPECT_EQ(reply["status"], "ok") << reply.dump().substr(0, 400);
    return reply["result"];
}

// Processes whose command line is exactly `argv`.
std::vector<pid_t> processes_running(const std::vector<std::string>& argv) {
    std::string wanted;
    for (const std::string& a : argv) wanted += a + '\0';
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (read_text(e.path() / "cmdline") != wanted) continue;
        // A zombie (ended, not yet reaped by its parent) runs no more.
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const size_t paren = line.rfind(')');
        if (paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z') continue;
        out.push_back(pid_t(std::stol(name)));
    }
    return out;
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

}  // namespace

TEST(RunCommandServe, OutputExitCodesAndTheProjectFolder) {
    const agent_server s = command_server();
    EXPECT_EQ(command_reply(s, {{"command", "echo one; echo two >&2; exit 3"}}).dump(),
              R"({"group":"command","result":{"exit_code":3,"output":"one\ntwo\n","timed_out":false},"status":"ok",)"
              R"("summary":"echo one; echo two >&2; exit 3"})");

    struct row {
        const char* command;
        json expected;
    };
    const std::string folder = fs::canonical(s.user.workspace).string();
    const row rows[] = {
        // No standard input: cat ends at once; the command runs in the project folder.
        {"cat; pwd", {{"exit_code", 0}, {"output", folder + "\n"}, {"timed_out", false}}},
        {"printf 'a\\r\\nb\\r\\r\\n'; printf x >&2; printf 'y\\n'", {{"exit_code", 0}, {"output", "a\nb\nxy\n"},
                                                                      {"timed_out", false}}},
        {"printf '%s\\n' 'caf\xC3\xA9 \xE2\x80\x99quoted\xE2\x80\x99'",
         {{"exit_code", 0}, {"output", "caf\xC3\xA9 \xE2\x80\x99quoted\xE2\x80\x99\n"}, {"timed_out", false}}},
        // Bytes that are not UTF-8 reach the page as U+FFFD.
        {"printf 'a\\377b'", {{"exit_code", 0}, {"output", "a\xEF\xBF\xBD" "b"}, {"timed_out", false}}},
        {"kill -TERM $$", {{"exit_code", 128 + SIGTERM}, {"output", ""}, {"timed_out", false}}},
    };
    for (const row& r : rows) EXPECT_EQ(command_result(s, {{"command", r.command}}), r.expected) << r.command;

    // The time limit is read before the command: a wrong type fails before a missing command is noticed.
    const json wrong = command_reply(s, {{"timeout_s", "5"}});
    EXPECT_EQ(wrong["status"], "error");
    EXPECT_NE(wrong["result"].get<std::string>().find("type_error"), std::string::npos) << wrong.dump();
    EXPECT_EQ(command_reply(s, {{"timeout_s", 5}})["result"], "error: missing \"command\"");
}

TEST(RunCommandServe, TheTimeLimitEndsTheWholeGroup) {
    const agent_server s = command_server();
    const std::vector<std::string> sleeper = {"sleep", "31.7"};
    const auto start = clock_type::now();
    // A time limit of 1 s is raised to 5 s.
    const json result = command_result(s, {{"command", "sleep 31.7 & sleep 31.7"}, {"timeout_s", 1}});
    const double took = seconds_since(start);
    EXPECT_EQ(result, (json{{"exit_code", 1}, {"output", ""}, {"timed_out", true}}));
    EXPECT_GE(took, 4.5);
    EXPECT_LT(took, 25.0);  // far below the sleeps' 31.7 s, however busy the machine
    EXPECT_TRUE(processes_running(sleeper).empty());

    // A program left running in the background when the shell ends is ended too.
    const std::vector<std::string> background = {"sleep", "32.7"};
    EXPECT_EQ(command_result(s, {{"command", "sleep 32.7 & echo started"}}),
              (json{{"exit_code", 0}, {"output", "started\n"}, {"timed_out", false}}));
    EXPECT_TRUE(processes_running(background).empty());
}

TEST(RunCommandServe, AProgramThatLeftTheGroupDoesNotHoldTheCall) {
    const agent_server s = command_server();
    const std::vector<std::string> detached = {"sleep", "300.25"};
    const auto start = clock_type::now();
    const json result = command_result(s, {{"command", "setsid sleep 300.25 & echo left"}, {"timeout_s", 5}});
    const double took = seconds_since(start);
    EXPECT_EQ(result, (json{{"exit_code", 0}, {"output", "left\n"}, {"timed_out", false}}));
    EXPECT_LT(took, 60.0);  // far below the detached sleep's 300 s, however busy the machine
    // It escaped the group kill; the server, its subreaper, ends it once the command's shell has ended.
    EXPECT_TRUE(wait_for(std::chrono::seconds(10), [&] { return processes_running(detached).empty(); }));
}

// A helper that the server's own shell started before it replaced itself with the server (a container's entry) is
// no business of the commands': what a command leaves behind is ended, the helper runs on, through a stop signal too.
TEST(RunCommandServe, AHelperStartedBeforeTheServerOutlivesItsCommands) {
    const std::vector<std::string> helper = {"sleep", "301.25"};
    const std::vector<std::string> left = {"sleep", "302.25"};
    const std::vector<std::string> orphaned = {"sleep", "303.25"};
    struct end_helper {
        std::vector<std::string> helper;
        ~end_helper() {
            for (pid_t pid : processes_running(helper)) kill(pid, SIGKILL);
        }
    } cleanup{helper};
    agent_server s({{"permissions", {{"command", "allow"}}}}, {{"PATH", "/usr/bin:/bin"}}, {}, "setsid sleep 301.25 &");
    ASSERT_EQ(processes_running(helper).size(), 1u);
    EXPECT_EQ(command_result(s, {{"command", "setsid sleep 302.25 & (setsid sleep 303.25 &); echo left"}}),
              (json{{"exit_code", 0}, {"output", "left\n"}, {"timed_out", false}}));
    EXPECT_TRUE(wait_for(std::chrono::seconds(10), [&] {
        return processes_running(left).empty() && processes_running(orphaned).empty();
    }));
    EXPECT_EQ(processes_running(helper).size(), 1u);
    EXPECT_EQ(s.server->stop(), 0);
    EXPECT_EQ(processes_running(helper).size(), 1u);
}

namespace {

// Moves into the process group of its first ancestor outside its command's group (the server), touches the file
// named by its second argument, and becomes `sleep` with its first argument.
const char* const join_script =
    "import os, sys\n"
    "p = os.getppid()\n"
    "while p > 1 and os.getpgid(p) == os.getpgid(0):\n"
    "    p = int(open('/proc/%d/stat' % p).read().rsplit(')', 1)[1].split()[1])\n"
    "try:\n    os.setpgid(0, os.getpgid(p))\nexcept OSError:\n    pass\n"
    "open(sys.argv[2], 'w').close()\n"
    "os.execvp('sleep', ['sleep', sys.argv[1]])\n";

struct end_sleepers {
    std::vector<std::vector<std::string>> sleepers;
    ~end_sleepers() {
        for (const auto& sleeper : sleepers) {
            for (pid_t pid : processes_running(sleeper)) kill(pid, SIGKILL);
        }
    }
};

}  // namespace

// A program of a command that tries to move into the server's process group (whose processes the server spares, as
// those of what started it) ends with its command all the same.
TEST(RunCommandServe, AProgramThatTriesToJoinTheServersGroupEndsWithItsCommand) {
    const std::vector<std::string> joined = {"sleep", "304.25"};
    end_sleepers cleanup{{joined}};
    const agent_server s = command_server();
    write_text(s.user.workspace / "join.py", join_script);
    EXPECT_EQ(command_result(s, {{"command", "python3 join.py 304.25 tried & "
                                             "while [ ! -e tried ]; do sleep 0.01; done; echo started"}}),
              (json{{"exit_code", 0}, {"output", "started\n"}, {"timed_out", false}}));
    EXPECT_TRUE(wait_for(std::chrono::seconds(10), [&] { return processes_running(joined).empty(); }));
}

// The server's stop while a command runs ends the command and a program of it that tried to join the server's group:
// SIGTERM to the server, and Ctrl-C in its terminal (SIGINT to its whole group, which the commands are not in).
TEST(RunCommandServe, TheServersStopEndsARunningCommand) {
    const std::vector<std::string> joined = {"sleep", "305.25"};
    const std::vector<std::string> command_itself = {"sleep", "306.25"};
    end_sleepers cleanup{{joined, command_itself}};
    for (const bool ctrl_c : {false, true}) {
        SCOPED_TRACE(ctrl_c ? "Ctrl-C" : "SIGTERM");
        const agent_server s = command_server();
        write_text(s.user.workspace / "join.py", join_script);
        auto client = s.client();
        auto call = std::async(std::launch::async, [&] {
            try {
                s.post(*client, "/agent/tool",
                       json{{"name", "run_command"},
                            {"arguments", {{"command", "python3 join.py 305.25 tried & sleep 306.25"},
                                           {"timeout_s", 600}}}}
                           .dump());
            } catch (const std::exception&) {
                // The stop closes the connection.
            }
        });
        ASSERT_TRUE(wait_for(std::chrono::seconds(30), [&] {
            return fs::exists(s.user.workspace / "tried") && !processes_running(joined).empty() &&
                   !processes_running(command_itself).empty();
        }));
        if (ctrl_c) kill(-s.server->pid(), SIGINT);
        EXPECT_EQ(s.server->stop(), 0);  // reaps it after Ctrl-C
        EXPECT_TRUE(wait_for(std::chrono::seconds(10), [&] {
            return processes_running(joined).empty() && processes_running(command_itself).empty();
        }));
        call.get();
    }
}

TEST(RunCommandServe, LargeOutputIsCutInTheMiddle) {
    const agent_server s = command_server();
    const json result = command_result(s, {{"command", "head -c 10000000 /dev/zero | tr '\\0' x; echo; echo end"}});
    const std::string output = result["output"];
    EXPECT_LT(output.size(), 12100u);
    EXPECT_EQ(output.substr(0, 6000), std::string(6000, 'x'));
    EXPECT_EQ(output.substr(output.size() - 6000), std::string(6000 - 5, 'x') + "\nend\n");
    const size_t mark = output.find("\n[... ");
    ASSERT_EQ(mark, 6000u);
    // Only the latest 2 to 4 MiB were kept before the cut.
    const long cut = std::stol(output.substr(mark + 6));
    EXPECT_GE(cut, (2l << 20) - 12000);
    EXPECT_LE(cut, (4l << 20) + 8192);
    EXPECT_EQ(result["exit_code"], 0);
}

TEST(RunCommandServe, AFailedStartAndAPwshOnThePath) {
    // A stand-in pwsh that prints its arguments, one a line.
    temp_folder bin;
    write_text(bin / "pwsh", "#!/bin/sh\nprintf '%s\\n' \"$@\"\n");
    chmod((bin / "pwsh").c_str(), 0755);
    const agent_server s = command_server(bin.path.string() + ":/usr/bin:/bin");
    const std::string command = "Write-Output 'caf\xC3\xA9'";
    const json result = command_result(s, {{"command", command}});
    const std::string output = result["output"];
    const std::string head = "-NoLogo\n-NoProfile\n-NonInteractive\n-ExecutionPolicy\nBypass\n-EncodedCommand\n";
    ASSERT_EQ(output.substr(0, head.size()), head);
    const std::string encoded = output.substr(head.size(), output.size() - head.size() - 1);
    std::u16string expected = wide_from_utf8(
        "$ProgressPreference='SilentlyContinue'; [Console]::OutputEncoding=[Text.Encoding]::UTF8; "
        "$OutputEncoding=[Text.Encoding]::UTF8; " + command);
    std::string bytes;
    for (char16_t u : expected) bytes += {char(u & 0xFF), char(u >> 8)};
    EXPECT_EQ(encoded, base64_encode(bytes));

    // The project folder is gone: the shell cannot start there.
    fs::remove_all(s.user.workspace);
    EXPECT_EQ(command_reply(s, {{"command", "pwd"}}).dump(),
              R"({"group":"command","result":"error: cannot start PowerShell","status":"error","summary":"pwd"})");
}
