/*
 * Runs a throwaway HTTPS server for tests. The constructor makes a private temporary folder and
 * has openssl write a self-signed EC certificate and key into it. It then starts the Node.js
 * script with those files, plus an optional plugin, and reads the script's first stdout line,
 * "listening <https port> <http port>". The destructor stops the child and deletes the folder. url
 * and plain_url only format addresses from the two ports read at start.
 */
#include "common/https_server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace {

// A program found along this process's PATH, with this process's environment and stdin on /dev/null.
child_spec program(const std::vector<std::string>& argv) {
    child_spec spec;
    spec.argv = argv;
    spec.env = current_environment();
    spec.search_path = true;
    // The child's stderr goes to this process's stderr, so messages from openssl or node appear in
    // the test output.
    spec.err = child_stream::descriptor(STDERR_FILENO);
    return spec;
}

} // namespace

https_test_server::https_test_server(const std::string& plugin_file) {
    // mkdtemp replaces the trailing six X characters in place, so the pattern must end with them
    // and the buffer must be writable.
    std::string pattern = (std::filesystem::temp_directory_path() / "mivra-https-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    cert_ = folder_ + "/cert.pem";
    const std::string key = folder_ + "/key.pem";
    child_spec maker = program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                "-nodes", "-keyout", key, "-out", cert_, "-days", "2", "-subj", "/CN=localhost",
                                "-addext", "subjectAltName=DNS:localhost,DNS:cdn.localhost,IP:127.0.0.1"});
    maker.out = child_stream::descriptor(STDOUT_FILENO);
    // Starting at -1 means a program that cannot be started, whose child_start_error is swallowed
    // below, fails the same way as a nonzero exit.
    int made = -1;
    try {
        made = run_to_end(maker).exit_code;
    } catch (const child_start_error&) {
    }
    if (made != 0) throw std::runtime_error("openssl could not make a test certificate");

    std::vector<std::string> argv = {"node", std::string(MIVRA_SOURCE_DIR) + "/tests/common/https_server.js",
                                     "--cert", cert_, "--key", key};
    if (!plugin_file.empty()) {
        argv.push_back("--plugin");
        argv.push_back(plugin_file);
    }
    child_spec server = program(argv);
    // Piped stdout lets the constructor read the line that announces the ports.
    server.out = child_stream::pipe();
    std::string line;
    try {
        server_ = spawn_child(server);
    } catch (const child_start_error& e) {
        // On a failed start the error text becomes the line shown in the exception, and server_
        // stays invalid, so the read loop below is skipped.
        line = e.what();
    }
    // Bytes are read one at a time up to the first newline or end of file, so nothing past the
    // first line is consumed; "listening 40123 40124\n" gives port_ 40123 and http_port 40124.
    char c;
    while (server_.valid() && read(server_.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    server_.take_stdout();
    int http_port = 0;
    // Both numbers must be read; a line with only one port also counts as a failed start.
    if (!server_.valid() || std::sscanf(line.c_str(), "listening %d %d", &port_, &http_port) != 2) {
        server_ = child_process();  // killed and reaped
        throw std::runtime_error("the test HTTPS server did not start: " + line);
    }
    http_port_ = http_port;
}

https_test_server::~https_test_server() {
    if (server_.valid()) {
        server_.signal(SIGTERM);
        server_.reap();
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

std::string https_test_server::url(const std::string& path, const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port_) + path;
}

std::string https_test_server::plain_url(const std::string& path, const std::string& host) const {
    return "http://" + host + ":" + std::to_string(http_port_) + path;
}
