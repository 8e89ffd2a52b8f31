// Where a connector's child looks for programs, what environment it gets, and where its log goes.
#include <cstdlib>
#include <string>
#include <vector>

#include "common/settings_file.h"
#include "connectors/connector.h"
#include "platform/split_text.h"

namespace {

// This process's PATH as it was when first asked (nothing in this program changes its own environment).
const std::string& start_up_path() {
    static const std::string path = [] {
        const char* value = std::getenv("PATH");
        return std::string(value ? value : "");
    }();
    return path;
}

}  // namespace

std::string log_safe_name(const std::string& name) {
    std::string safe = name;
    for (char& c : safe) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!keep) c = '_';
    }
    return safe;
}

std::filesystem::path connector_log_path(const std::string& name) {
    return app_data_folder() / "logs" / ("connector-" + log_safe_name(name) + ".log");
}

std::string connector_search_path() {
    // An empty entry would stand for the child's current folder (the folder mivra was started from, often a
    // project): a program placed there must never be run for a configured command name.
    std::vector<std::string> listed;
    for (const std::string& folder : path_list_entries(start_up_path())) {
        if (!folder.empty()) listed.push_back(folder);
    }
    const char* home = std::getenv("HOME");
    std::vector<std::string> extra;
    if (home && home[0]) {
        extra.push_back(std::string(home) + "/.local/bin");
        extra.push_back(std::string(home) + "/.cargo/bin");
    }
    for (const char* folder : {"/usr/local/bin", "/usr/bin", "/bin"}) extra.push_back(folder);
    for (const std::string& folder : extra) {
        bool present = false;
        for (const std::string& item : listed) present = present || item == folder;
        if (!present) listed.push_back(folder);
    }
    std::string path;
    for (const std::string& folder : listed) path += (path.empty() ? "" : ":") + folder;
    return path;
}

std::vector<std::string> connector_environment(const nlohmann::json& config) {
    std::vector<std::string> env = current_environment();
    set_in_environment(env, "PATH", connector_search_path());
    auto extra = config.find("env");
    if (extra != config.end() && extra->is_object()) {
        for (const auto& [name, value] : extra->items()) set_in_environment(env, name, value.get<std::string>());
    }
    return env;
}
