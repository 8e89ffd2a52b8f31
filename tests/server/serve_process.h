// A `serve` child process for the server tests: a fixture pack, a free port, the server started with its stdout and
// stderr in files and its environment pointed at a scratch folder (no catalog fetch, no user settings), and small
// HTTP and event-stream helpers to talk to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "httplib.h"
#include "fixtures/free_port.h"
#include "platform/child_process.h"

// A qwen3moe fixture model (real qwen2 vocabulary, real Qwen3 template) packed into "<scratch>/qwen3moe": packed
// once per test program (fixtures/fixture_cache.h) and copied for each process. Returns the pack folder.
const std::string& fixture_pack_dir();
// A fixture model made by mivra-make-model with `make_model_args` and packed into "<scratch>/<name>", cached as
// fixture_pack_dir() is (one name for one set of arguments). Returns the pack folder.
std::string fixture_pack_dir_made_with(const std::string& name, const std::vector<std::string>& make_model_args);
// The scratch folder of this test process (removed at exit).
const std::string& scratch_dir();


struct serve_options {
    std::string program = "mivra-test-server";  // mivra-test-server (scripted output) or mivra
    std::string pack;                            // empty: fixture_pack_dir()
    int n_parallel = 1;
    int n_ctx = 2048;
    std::vector<std::string> extra_args;
    bool stdin_pipe = false;  // keep a pipe on the child's stdin (for commands of the test server)
    std::map<std::string, std::string> env;  // variables set (or replaced) on top of server_environment()
    std::vector<std::string> unset_env;      // variables removed from the child's environment (after `env`)
    // Shell commands run before the server, by a shell that then replaces itself with the server (`exec`), as a
    // container's entry does: what they leave running are children the server had before it began.
    std::string shell_before;
    std::vector<std::string> launcher;  // put before all (such as setpriv, to run the server as another user)
};

class serve_process {
public:
    // Starts the server and waits until GET /health answers; throws with the child's stderr when it exits first.
    explicit serve_process(const serve_options& options);
    ~serve_process() = default;  // SIGKILL to the server's group if still running
    serve_process(const serve_process&) = delete;
    serve_process& operator=(const serve_process&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return child_.pid(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::unique_ptr<httplib::Client> client() const;
    std::string err() const;  // everything on the child's stderr so far
    std::string out() const;
    // Writes a line to the child's stdin (stdin_pipe only).
    void send_line(const std::string& line);
    // The test server's "leak-check" command (stdin_pipe, in an address-sanitizer build): what the server wrote on
    // stdout once its answer came, at most 60 s later ("leak-check 0\n" when nothing leaked).
    std::string leak_check();
    // SIGTERM, then waits; returns the exit code (128 + signal when killed by one).
    int stop();
    // Waits until the child's stderr holds `text` (count times), at most `timeout`.
    bool wait_for_err(const std::string& text, int count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

private:
    // Spawns the server on a free port and waits for /health: false when the port was taken before it bound it.
    bool start(const serve_options& options);

    child_process child_;
    file_descriptor stdin_;
    int port_ = 0;
    std::string out_path_, err_path_;
};

// Occurrences of `needle` in `text`.
int count_of(const std::string& text, const std::string& needle);

// The events of a server-sent event stream: each "data: " payload, or ": ping" for a comment line.
std::vector<std::string> sse_events(const std::string& stream);

// Environment of a server child: this process's environment with the catalog, home, data and config folders in the
// scratch folder (the update check then reads no network and no user file), the connector catalog a missing file
// and the GitHub addresses a closed port on 127.0.0.1, and `overrides` on top.
std::vector<std::string> server_environment(const std::map<std::string, std::string>& overrides = {});

// The words that start a program under prlimit with `limits` (prlimit's options, such as "--as=<bytes>"). A child of
// root runs without the capability to raise a limit, so that its limits bind as they do for every other user.
std::vector<std::string> under_limits(const std::vector<std::string>& limits);
