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

namespace {

// The bytes an address carries as they are: the URL's unreserved ones and the separator. Everything else ("#", "?"
// and "%" above all, which would cut or change the address, a blank, a backslash, which a browser reads as "/",
// and every byte of a non-ASCII name) is written "%XY"; both listeners decode it back to the name.
bool kept_in_address(unsigned char c) { return url_unreserved(c) || c == '/'; }

}  // namespace

std::string preview_url_below(const fs::path& root, const fs::path& path) {
    const fs::path rel = path.lexically_relative(root);
    std::vector<fs::path> parts;
    for (const fs::path& part : rel) {
        if (!part.empty() && part != ".") parts.push_back(part);
    }
    std::error_code error;
    const bool folder = fs::is_directory(path, error);
    // A project that holds an index.html at its top is itself a site: its pages in subfolders load ../style.css.
    // Otherwise each top-level folder is a site of its own (the project folder, for a file at its top), and the
    // other top-level folders stay closed to its pages. A deeper folder with an index.html of its own does not
    // narrow its top-level folder's site: its pages may load the files beside that folder (../shared/s.css).
    const bool project_is_site = fs::is_regular_file(root / "index.html", error);
    fs::path site = root;
    fs::path below;
    if (!project_is_site && (parts.size() > 1 || (parts.size() == 1 && folder))) {
        site = root / parts.front();
        for (size_t i = 1; i < parts.size(); ++i) below /= parts[i];
    } else {
        for (const fs::path& part : parts) below /= part;
    }
    std::string shown = below.generic_string();
    if (folder && !shown.empty()) shown += "/";  // a folder's address shows its index.html, its links resolve in it
    return "http://127.0.0.1:" + std::to_string(agent_state.preview_port) + "/preview/" + preview_site_key(site) +
           "/" + percent_encode(shown, kept_in_address);
}

std::string preview_url_for(const fs::path& path) {
    fs::path root;
    {
        project_folder_lock lock;
        root = fs::weakly_canonical(project_folder());
    }
    return preview_url_below(root, path);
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
