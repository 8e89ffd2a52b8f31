// preview_url: the address at which the user's browser shows an HTML file of the project.
#include <vector>

#include "agent/tools/file_tools.h"
#include "agent/tools/preview_sites.h"
#include "agent/tools/project_paths.h"
#include "agent/tools/tool_arguments.h"
#include "common/process_state.h"
#include "common/settings_file.h"
#include "common/text_encoding.h"

namespace fs = std::filesystem;
using nlohmann::json;

std::string preview_url_for(const fs::path& path) {
    fs::path root;
    {
        project_folder_lock lock;
        root = fs::weakly_canonical(project_folder());
    }
    // The site is the top-level folder of the project that holds the path (or the project folder itself for a file
    // at its top): its pages reach each other's files by relative links ("../s.css"), and the project's other
    // top-level folders stay closed to them.
    const fs::path rel = path.lexically_relative(root);
    std::vector<fs::path> parts;
    for (const fs::path& part : rel) {
        if (!part.empty() && part != ".") parts.push_back(part);
    }
    std::error_code error;
    const bool folder = fs::is_directory(path, error);
    fs::path site = root;
    fs::path below;
    if (parts.size() > 1 || (parts.size() == 1 && folder)) {
        site = root / parts.front();
        for (size_t i = 1; i < parts.size(); ++i) below /= parts[i];
    } else if (parts.size() == 1) {
        below = parts.front();
    }
    std::string shown = below.generic_string();
    if (folder && !shown.empty()) shown += "/";  // a folder's address shows its index.html, its links resolve in it
    // A backslash is a plain character of a name here; a browser would read it as "/".
    const std::string encoded = percent_encode(shown, [](unsigned char c) { return c != ' ' && c != '\\'; });
    return "http://127.0.0.1:" + std::to_string(agent_state.preview_port) + "/preview/" + preview_site_key(site) +
           "/" + encoded;
}

json preview_url_tool(const json& arguments) {
    fs::path path;
    {
        project_folder_lock lock;
        bool inside = false;
        path = resolve_in_project(required_text(arguments, "path"), inside);
        if (!inside) throw std::runtime_error("only files inside the project folder can be previewed");
    }
    std::error_code error;
    if (!fs::exists(path, error)) throw std::runtime_error("no such file: " + path.string());
    return {{"url", preview_url_for(path)}};
}
