/*
 * Resolves XDG user folders by scanning user-dirs.dirs line by line and falling back to a folder
 * under home. documents_folder_path checks its own environment variable before that scan.
 */
#include "platform/user_dirs.h"

#include <cstdlib>
#include <fstream>

#include "platform/folders.h"

namespace fs = std::filesystem;

fs::path xdg_user_dir(const std::string& name, const std::string& fallback) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative or empty XDG_CONFIG_HOME is ignored, just as an unset one is.
    const fs::path config_dir = config && config[0] == '/' ? fs::path(config) : home_folder() / ".config";
    // The file holds shell assignments such as XDG_DOWNLOAD_DIR="$HOME/Downloads"; the last one counts.
    std::ifstream in(config_dir / "user-dirs.dirs");
    const std::string key = "XDG_" + name + "_DIR=\"";
    fs::path found;
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, key.size(), key) != 0) continue;
        const size_t end = line.find('"', key.size());
        if (end == std::string::npos) continue;
        std::string value = line.substr(key.size(), end - key.size());
        // Only a leading $HOME is expanded. Any other variable stays literal, so the value does
        // not start with '/' and the line is skipped.
        if (value.compare(0, 5, "$HOME") == 0) value = home_folder().string() + value.substr(5);
        if (!value.empty() && value[0] == '/') found = fs::path(value);
    }
    return found.empty() ? home_folder() / fallback : found;
}

fs::path documents_folder_path() {
    const char* value = std::getenv("XDG_DOCUMENTS_DIR");
    if (value && value[0] == '/') return fs::path(value);
    return xdg_user_dir("DOCUMENTS", "Documents");
}
