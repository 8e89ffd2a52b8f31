/*
 * Installs pinned npm packages into a test folder once, even when several test programs start
 * together. An exclusive flock on a lock file named after the folder makes installers wait their
 * turn. Under the lock, each package's package.json is checked for its pinned version, and `npm
 * ci` runs only when one is missing.
 */
#include "node_clients.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixtures/test_support.h"
#include "fixtures/whole_file.h"
#include "serve_process.h"

namespace {

bool package_installed(const std::string& dir, const std::string& package, const std::string& version) {
    // A package.json that spaces or orders its version field differently counts as not installed.
    return read_text(dir + "/node_modules/" + package + "/package.json").find("\"version\": \"" + version + "\"") !=
           std::string::npos;
}

bool all_installed(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& pinned) {
    for (const auto& [package, version] : pinned) {
        if (!package_installed(dir, package, version)) return false;
    }
    return true;
}

}  // namespace

void install_node_packages(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& pinned) {
    const std::string name = std::filesystem::path(dir).filename().string();
    const std::string lock_path = bin_dir() + "/../" + name + "-test-npm.lock";
    const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // A second test program blocks here until the first's install ends, then finds the packages
    // present.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    if (!all_installed(dir, pinned)) {
        const child_result r = run_child({"/bin/sh", "-c", "cd '" + dir + "' && npm ci --no-audit --no-fund"});
        // EXPECT rather than ASSERT, so a failed install still reaches the unlock below.
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    flock(fd, LOCK_UN);
    close(fd);
    std::string wanted;
    for (const auto& [package, version] : pinned) wanted += " " + package + "@" + version;
    ASSERT_TRUE(all_installed(dir, pinned)) << "npm ci in " << dir << " did not install" << wanted;
}

void install_node_clients() {
    install_node_packages(MIVRA_SERVER_NODE_DIR, {{"openai", "6.30.1"}, {"@anthropic-ai/sdk", "1.19.0"}});
}
