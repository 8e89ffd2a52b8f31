/*
 * Finds complete packs of catalog models that already sit elsewhere on the PC and records them as
 * links. locate_packs_in first collects the catalog models whose standard or linked folder holds
 * no complete pack. Only when some are missing does it walk each search root up to two folder
 * levels down (scan_for_packs), skipping hidden and system folders and excluded mount points. It
 * identifies each pack folder by the repo in its pull state or by name clues. The chosen copy of
 * each model becomes its link, the user is told, and links.json is rewritten once.
 */
#include "distribution/pack_finder.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/file_reading.h"
#include "common/json_members.h"
#include "common/program_paths.h"
#include "distribution/launcher_events.h"
#include "distribution/pull_state.h"
#include "platform/folders.h"
#include "platform/mount_table.h"
#include "platform/user_dirs.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Folder names (lower-cased) the search never enters, besides every name that begins with "." or "$".
const char* const skip_folder_names[] = {"windows",  "program files", "program files (x86)",
                                         "programdata", "appdata", "$recycle.bin",
                                         "system volume information", "recovery", "msocache",
                                         "perflogs", "node_modules", ".git", "windowsapps"};

// Only A to Z are changed; other bytes pass through, so skip_folder_names matches ASCII spellings
// only.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool is_skipped_name(const std::string& lowered) {
    if (lowered.empty() || lowered[0] == '.' || lowered[0] == '$') return true;
    return std::any_of(std::begin(skip_folder_names), std::end(skip_folder_names),
                       [&](const char* name) { return lowered == name; });
}

// A member that is present but no string: the folder's files are not what this program writes.
bool has_non_string(const json& doc, const char* name) {
    // A file that is missing, unreadable or not an object gives no clue either way.
    if (!doc.is_object()) return false;
    auto it = doc.find(name);
    return it != doc.end() && !it->is_string();
}

// Either mismatch keeps the folder out of the search, even when is_pack_folder accepts it.
bool has_malformed_clues(const fs::path& folder) {
    return has_non_string(read_json_file(folder / "manifest.json"), "source") ||
           has_non_string(read_json_file(folder / pull_state_name), "repo");
}

// Holds every complete copy per id; locate_packs_in later picks one of them.
struct pack_search {
    const std::vector<catalog_entry>& catalog;
    const std::vector<fs::path>& excluded;
    std::map<std::string, std::vector<fs::path>> found;  // id -> complete packs, in the order found
};

bool is_excluded(const pack_search& search, const fs::path& folder) {
    return std::find(search.excluded.begin(), search.excluded.end(), folder) != search.excluded.end();
}

// depth is the level of `folder` below a root, with the root itself at 1; subfolders are entered
// only from level 1, so a pack is found at most two levels below a root. An error opening or
// advancing the iterator quietly ends the walk of that folder.
void scan_for_packs(pack_search& search, const fs::path& folder, int depth) {
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        std::error_code type_ec;
        // An entry whose type cannot be read counts as no folder.
        if (!fs::is_directory(entry, type_ec)) continue;  // follows links
        if (is_skipped_name(ascii_lower(entry.filename().string())) || is_excluded(search, entry)) continue;
        if (is_pack_folder(entry)) {
            if (has_malformed_clues(entry)) continue;
            const std::string id = identify_pack(entry, search.catalog);
            // A pack still holding .part files is mid-download: it is neither linked nor entered.
            bool partial = true;
            try {
                partial = has_partial_files(entry);
            } catch (const fs::filesystem_error&) {
                // A folder that cannot be read through is no usable copy.
            }
            // A pack no catalog entry matches is dropped as well.
            if (!id.empty() && !partial) search.found[id].push_back(entry);
            continue;  // a pack folder is never entered
        }
        if (depth < 2) scan_for_packs(search, entry, depth + 1);
    }
}

}  // namespace

bool is_pack_folder(const fs::path& folder) {
    const json manifest = read_json_file(folder / "manifest.json");
    if (!manifest.is_object()) return false;
    auto it = manifest.find("format");
    if (it == manifest.end() || !it->is_string()) return false;
    const std::string& format = it->get_ref<const std::string&>();
    return format == "mivra-pack-1" || format == "miva-pack-1";
}

// A folder that cannot be opened reports false, but a failure while iterating throws, which
// scan_for_packs catches and treats as partial.
bool has_partial_files(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    for (const fs::directory_iterator end; it != end;) {
        // Only the last extension counts, whatever the entry's type: "experts.bin.part" matches,
        // and so does a folder named "x.part".
        if (it->path().filename().extension() == ".part") return true;
        it.increment(ec);
        if (ec) throw fs::filesystem_error("directory_iterator::operator++", folder, ec);
    }
    return false;
}

bool is_complete_pack(const fs::path& folder) { return is_pack_folder(folder) && !has_partial_files(folder); }

// Keeps only lower-cased ASCII letters and digits: "Qwen2.5-7B" becomes "qwen257b".
std::string normalise_model_name(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += c;
        }
    }
    return out;
}

std::string identify_pack(const fs::path& folder, const std::vector<catalog_entry>& catalog) {
    const std::string repo = json_string_or_empty(read_json_file(folder / pull_state_name), "repo");
    for (const catalog_entry& e : catalog) {
        // A repo matches exactly or followed by "@revision": "owner/name@main" matches
        // "owner/name", while "owner/name2" does not.
        if (repo == e.repo || repo.compare(0, e.repo.size() + 1, e.repo + "@") == 0) return e.id;
    }
    const std::string source = json_string_or_empty(read_json_file(folder / "manifest.json"), "source");
    // The blank keeps a match from spanning the source and the folder name.
    const std::string clues = normalise_model_name(source) + " " + normalise_model_name(folder.filename().string());
    // Catalog order decides when several ids occur in the clues; the first normalised id found as
    // a substring wins, so a short id can match inside a longer name.
    for (const catalog_entry& e : catalog) {
        const std::string id = normalise_model_name(e.id);
        if (!id.empty() && clues.find(id) != std::string::npos) return e.id;
    }
    return "";
}

// The standard folder wins. A linked folder is used only when it holds a complete pack; otherwise
// the standard path is returned even though it is incomplete.
fs::path resolve_model_folder(const fs::path& models_dir, const std::string& id, const model_links& links) {
    const fs::path standard = models_dir / id;
    if (is_complete_pack(standard)) return standard;
    auto it = links.find(id);
    if (it != links.end() && is_complete_pack(fs::path(it->second))) return fs::path(it->second);
    return standard;
}

// Roots are searched in this order, so copies under an earlier root come first in found; a folder
// reachable from two roots is scanned and listed again.
pack_search_area pc_search_area() {
    pack_search_area area;
    area.roots.push_back(program_folder());
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    if (!ec) area.roots.push_back(here);
    area.roots.push_back(xdg_user_dir("DOWNLOAD", "Downloads"));
    area.roots.push_back(xdg_user_dir("DOCUMENTS", "Documents"));
    area.roots.push_back(xdg_user_dir("DESKTOP", "Desktop"));
    for (const fs::path& p : local_disk_mount_points()) area.roots.push_back(p);
    area.roots.push_back(home_folder());
    for (const mount_entry& m : read_mount_table()) {
        // Every mount point that is_local_disk_mount rejects is left out of the walk, even when a
        // root lies above it.
        if (!is_local_disk_mount(m)) area.excluded.push_back(fs::path(m.mount_point));
    }
    return area;
}

void locate_packs_in(const std::vector<catalog_entry>& catalog, const fs::path& models_dir, model_links& links,
                     const pack_search_area& area) {
    std::vector<const catalog_entry*> missing;
    for (const catalog_entry& e : catalog) {
        // A catalog id listed twice is checked only once.
        const bool listed = std::any_of(missing.begin(), missing.end(), [&](auto* m) { return m->id == e.id; });
        if (!listed && !is_complete_pack(resolve_model_folder(models_dir, e.id, links))) missing.push_back(&e);
    }
    if (missing.empty()) return;

    pack_search search{catalog, area.excluded, {}};
    for (const fs::path& root : area.roots) {
        std::error_code ec;
        if (fs::is_directory(root, ec)) scan_for_packs(search, root, 1);
    }

    bool linked = false;
    for (const catalog_entry* e : missing) {
        auto it = search.found.find(e->id);
        if (it == search.found.end()) continue;
        const std::vector<fs::path>& copies = it->second;
        // A copy holding a pull state file is preferred; otherwise the first copy in search order
        // is used.
        auto pulled = std::find_if(copies.begin(), copies.end(), [](const fs::path& f) {
            std::error_code ec;
            return fs::exists(f / pull_state_name, ec);
        });
        const std::string folder = (pulled != copies.end() ? *pulled : copies.front()).string();
        links[e->id] = folder;
        linked = true;
        if (gui_mode) {
            emit_json_line(gui_note_event("Found " + e->name + " already on this PC (" + folder +
                                          "). Mivra uses it from there; nothing is downloaded."));
        } else {
            const std::string line = "  Found " + e->name + " already on this PC in " + folder + "; using it from there.\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        }
    }
    // links.json is written once for all new links, and only when at least one was added.
    if (linked) write_links(models_dir, links);
}

void locate_packs_on_pc(const std::vector<catalog_entry>& catalog, const fs::path& models_dir, model_links& links) {
    locate_packs_in(catalog, models_dir, links, pc_search_area());
}
