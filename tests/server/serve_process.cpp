/*
 * Starts and talks to a `serve` child for the server tests. scratch_dir() makes one folder per
 * test process, and everything else writes into it. The pack builders make a fixture model and
 * pack it once through the fixture cache, then copy it out for each caller. The constructor calls
 * start() until the server binds its port: start() spawns the child with its output in files and
 * its environment redirected, then polls stderr and /health. The free helpers below count matches,
 * split event streams and build prlimit command lines.
 */
#include "serve_process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fixtures/fixture_cache.h"
#include "fixtures/test_support.h"
#include "fixtures/wait_for.h"
#include "fixtures/whole_file.h"

namespace {

// Its destructor runs at static destruction and removes the whole tree; the error_code keeps a
// failed removal from throwing at exit.
struct scratch_folder {
    std::string path = make_temp_dir("serve-test");
    ~scratch_folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

const std::string& scratch_dir() {
    // A function-local static, made on the first call, so every caller in this process shares one
    // folder.
    static const scratch_folder folder;
    return folder.path;
}

std::string fixture_pack_dir_made_with(const std::string& name, const std::vector<std::string>& make_model_args) {
    const std::string make_model = bin_dir() + "/mivra-make-model";
    const std::string mivra = bin_dir() + "/mivra";
    // The key holds a stamp of each program, so a different stamp of either one gives another
    // cache entry instead of the old pack.
    const std::filesystem::path made = cached_fixture(
        name + "-pack-" + program_stamp(make_model) + "-" + program_stamp(mivra), [&](const std::filesystem::path& out) {
            const std::string gguf = out.string() + ".gguf";
            std::vector<std::string> make = {make_model, "--out", gguf};
            make.insert(make.end(), make_model_args.begin(), make_model_args.end());
            child_result r = run_child(make);
            const bool model_made = r.exit_code == 0;
            // Packing runs only when the model was made, and `r` then holds the pack's result, so
            // the check below names whichever step failed.
            if (model_made) r = run_child({mivra, "pack", gguf, out.string()});
            std::error_code ec;
            // The intermediate .gguf is removed on success and on failure, before any throw.
            std::filesystem::remove(gguf, ec);
            if (r.exit_code != 0) {
                const std::string step = model_made ? "mivra pack" : "mivra-make-model";
                throw std::runtime_error(step + " failed: " + r.err);
            }
        });
    // The engine writes hot.bin and saved prompts into its pack, so each process serves a copy of its own.
    const std::string dir = scratch_dir() + "/" + name;
    copy_fixture(made, dir);
    return dir;
}

const std::string& fixture_pack_dir() {
    // Made and copied on the first call only; later calls return the same folder.
    static const std::string pack = fixture_pack_dir_made_with("qwen3moe", {"--arch", "qwen3moe", "--seed", "1"});
    return pack;
}

std::vector<std::string> server_environment(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> overrides = {
        {"MIVRA_CATALOG", scratch_dir() + "/no-catalog.json"},
        {"XDG_DATA_HOME", scratch_dir() + "/data"},
        {"XDG_CONFIG_HOME", scratch_dir() + "/config"},
        {"XDG_STATE_HOME", scratch_dir() + "/state"},
        {"HOME", scratch_dir() + "/home"},  // the default project folder is made below HOME
        // No connector catalog and no GitHub: the skill market and installs reach only a port where nothing listens.
        {"MIVRA_CONNECTORS", scratch_dir() + "/no-connectors.json"},
        {"MIVRA_GITHUB_WEB", "http://127.0.0.1:9/"},
        {"MIVRA_GITHUB_RAW", "http://127.0.0.1:9/"},
        {"MIVRA_GITHUB_API", "http://127.0.0.1:9/"},
    };
    // Assignment lets a name in `extra` replace the default above.
    for (const auto& [name, value] : extra) overrides[name] = value;
    std::vector<std::string> env = current_environment();
    // These two are dropped outright, unless `extra` names them, since the overrides are appended
    // after.
    remove_from_environment(env, "MIVRA_SETTINGS");
    remove_from_environment(env, "MIVRA_UI_DIR");
    for (const auto& [name, value] : overrides) {
        // Removing first keeps each name in the environment once.
        remove_from_environment(env, name);
        env.push_back(name + "=" + value);
    }
    return env;
}

serve_process::serve_process(const serve_options& o) {
    static int serial = 0;
    // The pid and a counter keep the output files of each server distinct, for example
    // "serve-4242-3.out" for this process's third server.
    const std::string tag = std::to_string(getpid()) + "-" + std::to_string(++serial);
    out_path_ = scratch_dir() + "/serve-" + tag + ".out";
    err_path_ = scratch_dir() + "/serve-" + tag + ".err";
    // free_port() only finds a port free at the moment it looks: another test's server or a client's outgoing
    // connection may take it before this server binds it, so a start refused for that tries another port.
    for (int attempt = 1; attempt <= 5; ++attempt) {
        if (start(o)) return;
        // Reaps the failed child before the next try; the next spawn truncates the same out and
        // err files.
        child_.reap();
    }
    // err() here reads the stderr of the last attempt.
    throw std::runtime_error("five free ports were taken before the server could bind them:\n" + err());
}

bool serve_process::start(const serve_options& o) {
    port_ = free_port();

    const std::string program = bin_dir() + "/" + o.program;
    std::vector<std::string> args = {program,
                                     "serve",
                                     o.pack.empty() ? fixture_pack_dir() : o.pack,
                                     "--port",
                                     std::to_string(port_),
                                     "-np",
                                     std::to_string(o.n_parallel),
                                     "-c",
                                     std::to_string(o.n_ctx),
                                     "-t",
                                     "1",
                                     "--io-threads",
                                     "1",
                                     "--cache-mb",
                                     "64",
                                     "--kv-disk-mb",
                                     "0"};
    args.insert(args.end(), o.extra_args.begin(), o.extra_args.end());
    // With `sh -c script sh args...`, "sh" becomes $0 and the server's argv becomes "$@", so
    // `exec` replaces the shell with the server. For example, shell_before "sleep 100 &" leaves
    // that sleep as an earlier child of the server.
    if (!o.shell_before.empty()) args.insert(args.begin(), {"/bin/sh", "-c", o.shell_before + "\nexec \"$@\"", "sh"});
    // Goes in front of everything, the shell included.
    args.insert(args.begin(), o.launcher.begin(), o.launcher.end());
    child_spec spec;
    spec.argv = args;
    spec.env = server_environment(o.env);
    // Runs after o.env is applied, so a name in both ends up unset.
    for (const std::string& name : o.unset_env) remove_from_environment(spec.env, name);
    spec.in = o.stdin_pipe ? child_stream::pipe() : child_stream::null_device();
    spec.out = child_stream::file_truncate(out_path_);
    spec.err = child_stream::file_truncate(err_path_);
    child_ = spawn_child(spec);
    stdin_ = child_.take_stdin();

    // Whoever took the port answers /health too: only an answer after this server's banner, with the server still
    // running after it, is its own.
    const std::string banner = ":" + std::to_string(port_) + " (chat UI at /";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    httplib::Client probe("127.0.0.1", port_);
    probe.set_connection_timeout(std::chrono::milliseconds(200));
    while (std::chrono::steady_clock::now() < deadline) {
        // A child that has already ended is checked before any probe.
        if (!child_.running()) {
            // false makes the constructor try again on another port.
            if (port_was_taken(err())) return false;
            throw std::runtime_error("the server ended before answering:\n" + err());
        }
        if (err().find(banner) != std::string::npos) {
            const auto res = probe.Get("/health");
            if (res && res->status == 200 && child_.running()) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the server did not answer /health:\n" + err());
}

std::unique_ptr<httplib::Client> serve_process::client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_read_timeout(std::chrono::seconds(120));
    return c;
}

std::string serve_process::err() const { return read_text(err_path_); }
std::string serve_process::out() const { return read_text(out_path_); }

void serve_process::send_line(const std::string& line) {
    const std::string text = line + "\n";
    if (!stdin_.valid() || !write_all(stdin_.get(), text.data(), text.size()))
        throw std::runtime_error("cannot write to the server's stdin");
}

int serve_process::stop() {
    // Returns -1 when there is no child, or exit_code() already reports one.
    if (!child_.valid() || child_.exit_code()) return -1;
    child_.signal(SIGTERM);
    return child_.reap();
}

bool serve_process::wait_for_err(const std::string& text, int count, std::chrono::milliseconds timeout) const {
    return wait_for(timeout, [&] { return count_of(err(), text) >= count; });
}

std::string serve_process::leak_check() {
    send_line("leak-check");
    // The result of wait_for is ignored: after 60 s this returns whatever stdout holds.
    wait_for(std::chrono::seconds(60), [&] { return out().find("leak-check") != std::string::npos; });
    return out();
}

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    // Each search resumes after the whole match, so overlapping matches count once: "aa" in "aaa"
    // gives 1.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

std::vector<std::string> sse_events(const std::string& stream) {
    std::vector<std::string> events;
    size_t at = 0;
    // Text after the last "\n\n" is an unfinished event and is not returned; an event without a
    // "data: " prefix, such as ": ping", is kept as it is.
    for (size_t end; (end = stream.find("\n\n", at)) != std::string::npos; at = end + 2) {
        const std::string event = stream.substr(at, end - at);
        events.push_back(event.starts_with("data: ") ? event.substr(6) : event);
    }
    return events;
}

std::vector<std::string> under_limits(const std::vector<std::string>& limits) {
    std::vector<std::string> argv = {"/usr/bin/prlimit"};
    // Under root, setpriv runs first and drops CAP_SYS_RESOURCE from the inheritable and bounding
    // sets, so the limits that prlimit sets bind the child.
    if (geteuid() == 0)
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--inh-caps=-sys_resource", "--bounding-set=-sys_resource"});
    argv.insert(argv.end(), limits.begin(), limits.end());
    // "--" ends prlimit's options; the caller appends the program and its arguments after it.
    argv.push_back("--");
    return argv;
}
