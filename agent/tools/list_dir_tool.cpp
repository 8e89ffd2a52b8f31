// list_dir: a folder of the project as an indented tree.
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "agent/tools/file_tools.h"
#include "agent/tools/project_paths.h"
#include "agent/tools/tool_arguments.h"
#include "platform/files.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t max_entry_lines = 400;

struct dir_listing {
    int64_t depth;
    fs::path boundary;  // links to folders outside it are shown but not entered
    size_t counter = 0;
    json entries = json::array();
};

struct listed_entry {
    fs::directory_entry entry;
    bool folder;
    std::string name;
};

// Appends the lines of `folder` and, below the depth limit, of its subfolders.
void list_dir_visit(const fs::path& folder, int64_t level, const std::string& indentation, dir_listing& listing) {
    // Once the note is written nothing more is listed; a folder past it need not even be opened.
    if (listing.counter > max_entry_lines) return;
    std::vector<listed_entry> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        std::error_code ignored;
        found.push_back({entry, entry.is_directory(ignored), entry.path().filename().string()});
    }
    std::sort(found.begin(), found.end(), [](const listed_entry& a, const listed_entry& b) {
        if (a.folder != b.folder) return a.folder;
        return a.name < b.name;
    });
    for (const listed_entry& item : found) {
        if (++listing.counter > max_entry_lines) {
            if (listing.counter == max_entry_lines + 1) listing.entries.push_back("... more entries not shown");
            return;
        }
        if (item.folder) {
            std::error_code ignored;
            const bool enter = !is_skipped_folder(item.entry.path()) &&
                               (!item.entry.is_symlink(ignored) ||
                                link_followable(item.entry.path(), listing.boundary));
            listing.entries.push_back(indentation + item.name + "/" + (enter ? "" : "  (not listed)"));
            if (enter && level < listing.depth) {
                list_dir_visit(item.entry.path(), level + 1, indentation + "  ", listing);
            }
        } else {
            // What the file system reports, links followed: 0 for a FIFO or a device, all bits set for a dangling
            // link.
            const int64_t reported = file_size(item.entry.path().string());
            const uintmax_t size = reported < 0 ? static_cast<uintmax_t>(-1) : static_cast<uintmax_t>(reported);
            listing.entries.push_back(indentation + item.name + "  (" + std::to_string(size) + " bytes)");
        }
    }
}

}  // namespace

json list_dir_tool(const json& arguments) {
    project_target target;
    dir_listing listing{0, {}};
    {
        project_folder_lock lock;
        target = resolve_project_target(optional_text(arguments, "path", "."));
        listing.boundary = walk_boundary(target.path);
    }
    const fs::path& folder = target.path;
    if (target.led_out) throw std::runtime_error(link_leads_out("cannot list", target));
    listing.depth = clamp_integer(optional_integer(arguments, "depth", 1), 1, 4);
    list_dir_visit(folder, 1, "", listing);
    return {{"path", folder.string()}, {"entries", std::move(listing.entries)}};
}
