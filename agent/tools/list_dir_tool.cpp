// list_dir: a folder of the project as an indented tree.
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "agent/tools/file_tools.h"
#include "agent/tools/project_paths.h"
#include "agent/tools/tool_arguments.h"
#include "platform/beneath_files.h"
#include "platform/folder_listing.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t max_entry_lines = 400;

// The listing reads every folder through a descriptor opened beneath the boundary and judged there, never by its
// path again: a folder swapped for a link to the outside while the tool runs is not read.
struct dir_listing {
    int64_t depth;
    file_descriptor boundary;  // links to folders outside it are shown but not entered
    fs::path boundary_path;    // its real path
    size_t counter = 0;
    json entries = json::array();
};

// The file system library's error for a folder that cannot be listed, as its directory iterator words it.
[[noreturn]] void cannot_list(const fs::path& folder, const std::error_code& error) {
    throw fs::filesystem_error("directory iterator cannot open directory", folder, error);
}

// The folder that the link `name` of the open folder `folder_fd` leads to, when it stays within the boundary and
// does not hold the link itself (a loop); an invalid descriptor otherwise. The link's target is opened beneath the
// boundary by its real path, so a link to a folder within the project works however it is written (absolute too),
// and nothing swapped in on the way leads out.
file_descriptor open_linked_folder(int folder_fd, const std::string& name, const dir_listing& listing) {
    const fs::path home = descriptor_path(folder_fd);
    if (!lies_within(listing.boundary_path, home)) return {};
    std::error_code error;
    const fs::path target = fs::canonical(home / name, error);
    if (error || !lies_within(listing.boundary_path, target)) return {};
    file_descriptor opened =
        open_folder_beneath(listing.boundary.get(), target.lexically_relative(listing.boundary_path), error);
    if (!opened.valid() || lies_within(descriptor_path(opened.get()), home)) return {};
    return opened;
}

// Appends the lines of the open folder `folder_fd` (at `shown`) and, below the depth limit, of its subfolders.
void list_dir_visit(int folder_fd, const fs::path& shown, int64_t level, const std::string& indentation,
                    dir_listing& listing) {
    // Once the note is written nothing more is listed; a folder past it need not even be read.
    if (listing.counter > max_entry_lines) return;
    std::error_code error;
    std::vector<folder_entry> found = read_folder_entries(folder_fd, error);
    if (error) cannot_list(shown, error);
    std::sort(found.begin(), found.end(), [](const folder_entry& a, const folder_entry& b) {
        if (a.folder != b.folder) return a.folder;
        return a.name < b.name;
    });
    for (const folder_entry& item : found) {
        if (++listing.counter > max_entry_lines) {
            if (listing.counter == max_entry_lines + 1) listing.entries.push_back("... more entries not shown");
            return;
        }
        if (item.folder) {
            file_descriptor child;
            bool enter = !is_skipped_folder(item.name);
            if (enter && item.link) {
                child = open_linked_folder(folder_fd, item.name, listing);
                enter = child.valid();
            }
            listing.entries.push_back(indentation + item.name + "/" + (enter ? "" : "  (not listed)"));
            if (!enter || level >= listing.depth) continue;
            if (!child.valid()) {
                child = open_folder_in(folder_fd, item.name, error);
                // A link swapped in for the folder since it was read: entered only as such a link may be.
                if (error == std::errc::too_many_symbolic_link_levels || error == std::errc::not_a_directory) {
                    child = open_linked_folder(folder_fd, item.name, listing);
                    if (!child.valid()) continue;
                } else if (error) {
                    cannot_list(shown / item.name, error);
                }
            }
            list_dir_visit(child.get(), shown / item.name, level + 1, indentation + "  ", listing);
        } else {
            // What the file system reports, links followed: 0 for a FIFO or a device, all bits set for a dangling
            // link.
            const uintmax_t size = item.size < 0 ? static_cast<uintmax_t>(-1) : static_cast<uintmax_t>(item.size);
            listing.entries.push_back(indentation + item.name + "  (" + std::to_string(size) + " bytes)");
        }
    }
}

}  // namespace

json list_dir_tool(const json& arguments) {
    project_target target;
    dir_listing listing{0, {}, {}};
    {
        project_folder_lock lock;
        target = resolve_project_target(optional_text(arguments, "path", "."));
        listing.boundary_path = walk_boundary(target.path);
    }
    const fs::path& folder = target.path;
    if (target.led_out) throw std::runtime_error(link_leads_out("cannot list", target));
    listing.depth = clamp_integer(optional_integer(arguments, "depth", 1), 1, 4);

    // The folder is opened beneath the boundary (the project folder for a path inside it) and judged by what was
    // opened, as read_file judges its file.
    std::error_code error;
    const fs::path rel = folder.lexically_relative(listing.boundary_path);
    listing.boundary = open_folder(listing.boundary_path, error);
    if (error) cannot_list(folder, error);
    listing.boundary_path = descriptor_path(listing.boundary.get());
    const file_descriptor opened = open_folder_beneath(listing.boundary.get(), rel, error);
    if (error || !lies_within(listing.boundary_path, descriptor_path(opened.get()))) {
        if (target.inside && (error == std::errc::cross_device_link || !error)) {
            throw std::runtime_error(link_leads_out("cannot list", target));
        }
        cannot_list(folder, error ? error : std::make_error_code(std::errc::cross_device_link));
    }
    list_dir_visit(opened.get(), folder, 1, "", listing);
    return {{"path", folder.string()}, {"entries", std::move(listing.entries)}};
}
