// preview_url: the address at which the user's browser shows an HTML file of the project.
#include "agent/tools/file_tools.h"
#include "agent/tools/preview_sites.h"
#include "agent/tools/project_paths.h"
#include "agent/tools/tool_arguments.h"
#include "common/process_state.h"
#include "common/text_encoding.h"

namespace fs = std::filesystem;
using nlohmann::json;

std::string preview_url_for(const fs::path& path) {
    std::error_code error;
    const bool folder = fs::is_directory(path, error);
    // The site is the file's own folder: its address reaches that folder's files and nothing above it.
    const fs::path site = fs::weakly_canonical(folder ? path : path.parent_path());
    const std::string name = folder ? std::string() : path.filename().string();
    // A backslash is a plain character of a name here; a browser would read it as "/".
    const std::string encoded = percent_encode(name, [](unsigned char c) { return c != ' ' && c != '\\'; });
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
