/*
 * Builds and runs one shell command line for run_command. process_command_shell picks pwsh or bash
 * once through a function-local static. shell_command_argv turns a command into that shell's
 * arguments. run_shell_command reads the project folder under project_folder_lock, fills a
 * child_spec and child_run_options, passes them to run_to_end and shapes its result into JSON.
 */
#include "agent/tools/shell_command.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "agent/tools/project_paths.h"
#include "common/settings_file.h"
#include "common/text_encoding.h"
#include "common/text_matching.h"
#include "platform/child_process.h"

// The trailing "; " separates these settings from the user's command that follows.
const char* const powershell_command_prefix =
    "$ProgressPreference='SilentlyContinue'; [Console]::OutputEncoding=[Text.Encoding]::UTF8; "
    "$OutputEncoding=[Text.Encoding]::UTF8; ";

namespace {

constexpr size_t output_limit = 12000;
// The drain keeps the latest output: past 4 MiB its beginning is dropped down to the last 2 MiB.
constexpr size_t drain_keep_max = size_t(4) << 20;
// After a trim, 2 MiB remain, so the kept output stays between 2 and 4 MiB once trimming starts.
constexpr size_t drain_keep_after_trim = size_t(2) << 20;

// The low byte of each unit comes first: 'A' (0x0041) becomes 0x41 0x00, the little-endian order
// that -EncodedCommand decodes.
std::string utf16le_bytes(std::u16string_view text) {
    std::string bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t unit : text) {
        bytes.push_back(char(unit & 0xFF));
        bytes.push_back(char(unit >> 8));
    }
    return bytes;
}

// Every CR is erased, a lone one as well as one in CRLF.
std::string without_carriage_returns(std::string text) {
    std::erase(text, '\r');
    return text;
}

}  // namespace

command_shell choose_command_shell(const std::string& path) {
    // A pwsh on PATH wins even where bash is present too.
    if (std::string pwsh = find_program("pwsh", path); !pwsh.empty()) return {true, "PowerShell", std::move(pwsh)};
    std::string bash = find_program("bash", path);
    // "/bin/bash" is not checked here; if it is missing, the start fails later and surfaces as
    // "cannot start bash".
    return {false, "bash", bash.empty() ? "/bin/bash" : std::move(bash)};
}

const command_shell& process_command_shell() {
    // The static is initialised once and thread-safely, so later changes to PATH do not change the
    // shell.
    static const command_shell shell = [] {
        const char* path = std::getenv("PATH");
        return choose_command_shell(path ? path : "/usr/bin:/bin");
    }();
    return shell;
}

const std::string& command_shell_name() { return process_command_shell().name; }

std::vector<std::string> shell_command_argv(const command_shell& shell, const std::string& command) {
    if (!shell.powershell) return {shell.program, "--noprofile", "--norc", "-c", command};
    const std::string script = powershell_command_prefix + command;
    // Passing the script as Base64 spares quoting it for the command line and for PowerShell's
    // parser.
    return {shell.program,      "-NoLogo", "-NoProfile",      "-NonInteractive",
            "-ExecutionPolicy", "Bypass",  "-EncodedCommand", base64_encode(utf16le_bytes(wide_from_utf8(script)))};
}

std::string run_command_description_start() { return "Run a " + command_shell_name() + " command"; }

std::string run_command_description() {
    return run_command_description_start() +
           " in the project folder and return its output and exit code. Don't start servers or programs that keep "
           "running (they are stopped at the timeout); websites are previewed with preview_url.";
}

nlohmann::json run_shell_command(const std::string& command, int timeout_s) {
    const command_shell& shell = process_command_shell();
    std::filesystem::path folder;
    {
        project_folder_lock lock;
        // The lock is released before the command runs, so a long command never holds agent_mutex.
        folder = project_folder();
    }
    const std::string cannot_start = "cannot start " + shell.name;
    // An empty folder would leave the command in this server's own working folder.
    if (folder.empty()) throw std::runtime_error(cannot_start);

    child_spec spec;
    spec.argv = shell_command_argv(shell, command);
    spec.env = current_environment();
    spec.working_folder = folder.string();
    // A command that waits for input reads end-of-file instead of hanging until the time limit.
    spec.in = child_stream::null_device();
    spec.out = child_stream::pipe();
    // Sharing one pipe keeps stdout and stderr in the order they were written.
    spec.err = child_stream::same_as_stdout();
    // The HTTP worker thread waits for the command, so the shell ends with this process.
    spec.parent_death_signal = SIGKILL;

    child_run_options options;
    options.time_limit = std::chrono::seconds(timeout_s);
    options.after_kill_wait = std::chrono::seconds(5);
    options.keep_max = drain_keep_max;
    options.keep_after_trim = drain_keep_after_trim;

    child_run_result run;
    try {
        run = run_to_end(spec, options);
    } catch (const child_start_error&) {
        throw std::runtime_error(cannot_start);
    }
    // A negative code (not collected) becomes 0, and a timeout forces 1 whatever the shell
    // returned.
    int exit_code = run.exit_code < 0 ? 0 : run.exit_code;
    if (run.timed_out) exit_code = 1;
    // CRs are removed before cut_middle, so the 12000 bytes hold no CR.
    return {{"exit_code", exit_code},
            {"output", cut_middle(without_carriage_returns(std::move(run.out)), output_limit)},
            {"timed_out", run.timed_out}};
}
