/*
 * Finds the running program's path, the user's home folder and the XDG base folders, and creates
 * chains of private folders. Each XDG lookup takes an absolute variable value or falls back to a
 * path under home_folder. home_folder prefers HOME, then the password database, then "/".
 * create_private_folders makes the missing parents first by recursion, so each new folder is made
 * inside one that already exists.
 */
#include "platform/folders.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>


namespace fs = std::filesystem;

namespace {

// An XDG base folder: the variable when it holds an absolute path, else home / fallback.
fs::path xdg_folder(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    // An empty or relative value, such as "data", fails the '/' test and gives home_folder() /
    // fallback.
    if (value && value[0] == '/') return fs::path(value);
    return home_folder() / fallback;
}

} // namespace

fs::path executable_path() {
    std::string buffer(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink neither terminates the text nor reports truncation. A result that fills all 4096
    // bytes may be cut short, so it fails like an error does.
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return {};
    buffer.resize(static_cast<size_t>(n));
    return fs::path(buffer);
}

fs::path home_folder() {
    const char* home = std::getenv("HOME");
    if (home && home[0]) return fs::path(home);
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::string buffer(16384, '\0');
    // getpwuid_r can return 0 with found null when no entry exists, so found and a non-empty
    // pw_dir are both checked.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0]) {
        return fs::path(found->pw_dir);
    }
    return fs::path("/");
}

bool create_private_folders(const fs::path& folder, std::error_code& error) {
    error.clear();
    if (folder.empty()) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
        return false;
    }
    std::error_code ec;
    // An existing folder ends the recursion with its mode untouched. The error from is_directory
    // is ignored because mkdir below reports the actual cause.
    if (fs::is_directory(folder, ec)) return true;
    const fs::path parent = folder.parent_path();
    // The root's parent path is itself ("/" gives "/"), so the parent != folder test ends the
    // recursion there.
    if (!parent.empty() && parent != folder && !create_private_folders(parent, error)) return false;
    if (mkdir(folder.c_str(), 0700) == 0) {
        // The umask may have taken bits away (0277 leaves 0500): a folder of ours must be usable by its owner.
        if (chmod(folder.c_str(), 0700) != 0) {
            error = std::error_code(errno, std::generic_category());
            return false;
        }
        return true;
    }
    const int mkdir_error = errno;
    // Another creator may make the folder between the checks, and that EEXIST counts as success.
    // EEXIST from a file in the way becomes ENOTDIR.
    if (mkdir_error == EEXIST && fs::is_directory(folder, ec)) return true;
    error = std::error_code(mkdir_error == EEXIST ? ENOTDIR : mkdir_error, std::generic_category());
    return false;
}

bool create_private_folders(const fs::path& folder) {
    std::error_code error;
    return create_private_folders(folder, error);
}

fs::path app_data_folder_path() {
    fs::path folder = xdg_folder("XDG_DATA_HOME", ".local/share") / "Mivra";
    create_private_folders(folder);
    return folder;
}

fs::path local_app_data_folder_path() { return xdg_folder("XDG_STATE_HOME", ".local/state") / "Mivra"; }

fs::path user_config_home() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }

fs::path user_data_home() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }

fs::path config_folder_path() { return xdg_folder("XDG_CONFIG_HOME", ".config") / "mivra"; }
