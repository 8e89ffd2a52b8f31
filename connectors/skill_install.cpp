/*
 * Installs a skill from GitHub or writes a new one from a request. For a link, the file tree is
 * listed and the skill folder found. Its blob files are then filtered and held against count and
 * size limits, downloaded into a hidden staging folder beside the target, and swapped in for the
 * target under that folder's lock. Afterwards the front matter of the installed SKILL.md fills the
 * reply. A request without url instead writes a single SKILL.md built from its name, description
 * and instructions. A failure during download or swap removes the staging folder before the error
 * is passed on.
 */
#include "connectors/skill_install.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/file_reading.h"
#include "common/http_client.h"
#include "common/json_members.h"
#include "common/text_encoding.h"
#include "common/text_matching.h"
#include "connectors/skill_folder.h"
#include "connectors/skill_github.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/private_files.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// With more files than this, the install is refused.
constexpr size_t max_skill_files = 400;
// Cap on the sum of the declared sizes of all files.
constexpr uint64_t max_skill_bytes = 41943040;
// Extra room over a file's declared size allowed for its download; the body must still match the
// declared size exactly.
constexpr size_t download_slack_bytes = 1024;
// Most folder names listed in the "several skills" error.
constexpr size_t max_listed_skills = 40;

// One file of the skill: its path below the skill folder and the size the tree declares.
struct skill_download_file {
    std::string rel;
    uint64_t size = 0;
};

// True when `rel` can only name a place below the folder it is joined to: non-empty '/'-separated segments, none
// "." or "..", and no NUL, control character, ':' or '\' anywhere. Also refuses every ".." (as in notes..txt).
bool tree_path_is_safe(const std::string& rel) {
    if (rel.empty() || rel.find("..") != std::string::npos) return false;
    for (const unsigned char c : rel) {
        if (c < 0x20 || c == 0x7f || c == ':' || c == '\\') return false;
    }
    for (const std::string& segment : split_slash(rel)) {
        if (segment.empty() || segment == ".") return false;
    }
    return !rel.ends_with('/');
}

// A root skill brings its top-level files and these three folders only.
bool belongs_to_root_skill(const std::string& rel) {
    // For example, "README.md" and "scripts/run.sh" are kept, while "docs/x.md" and
    // ".github/workflows/ci.yml" are dropped.
    return rel.find('/') == std::string::npos || rel.starts_with("scripts/") || rel.starts_with("references/") ||
           rel.starts_with("assets/");
}

// The tree's "size" of a blob: an integer of at least 0, or the install is refused.
uint64_t declared_size(const json& entry, const std::string& rel) {
    const auto size = entry.find("size");
    // The unsigned check comes first, so a large unsigned size is not read as a negative int64.
    // Negative and non-integer sizes are refused.
    if (size == entry.end() || !size->is_number_integer() || (!size->is_number_unsigned() && size->get<int64_t>() < 0)) {
        throw std::runtime_error("GitHub gave no usable size for " + rel);
    }
    return size->get<uint64_t>();
}

std::string last_component(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Finds the skill's folder below link.path (steps of the tree walk); may change link.path to the one folder below
// it that holds a SKILL.md.
void find_skill_folder(github_link& link, const json& tree) {
    // The prefix is empty for a skill at the repository root.
    const std::string prefix = link.path.empty() ? "" : link.path + "/";
    std::vector<std::string> candidates;
    for (const json& entry : tree) {
        const std::string path = entry.value("path", std::string());
        // When link.path itself holds SKILL.md, it is kept as it is, even if candidates were
        // already collected.
        if (path == prefix + "SKILL.md") return;
        // More than 9 bytes means there is a folder before "/SKILL.md". Candidates at any depth
        // count, so "a/b/c/SKILL.md" gives "a/b/c".
        if (path.starts_with(prefix) && path.size() > 9 && path.ends_with("/SKILL.md")) {
            candidates.push_back(path.substr(0, path.size() - 9));
        }
    }
    if (candidates.empty()) {
        throw std::runtime_error("no SKILL.md in " + link.owner + "/" + link.repo +
                                 (link.path.empty() ? "" : "/" + link.path) + ": that is not a skill");
    }
    // Several candidates are ambiguous: the error suggests the first one's link and lists up to
    // max_listed_skills names.
    if (candidates.size() > 1) {
        std::string names;
        for (size_t i = 0; i < candidates.size() && i < max_listed_skills; ++i) {
            if (i > 0) names += ", ";
            names += last_component(candidates[i]);
        }
        throw std::runtime_error("this folder has " + std::to_string(candidates.size()) +
                                 " skills; install one by its link (" + github_web_prefix() + link.owner + "/" +
                                 link.repo + "/tree/" + link.branch + "/" + candidates.front() +
                                 "). Skills here: " + names);
    }
    // For example, a link to "skills" whose only skill is skills/pdf becomes skills/pdf.
    link.path = candidates.front();
}

// The files of the skill at link.path, held against the limits.
std::vector<skill_download_file> select_skill_files(const github_link& link, const json& tree) {
    const std::string prefix = link.path.empty() ? "" : link.path + "/";
    std::vector<skill_download_file> files;
    uint64_t total = 0;
    for (const json& entry : tree) {
        // Only blobs are downloaded; tree and commit entries are skipped.
        if (entry.value("type", std::string()) != "blob") continue;
        const std::string path = entry.value("path", std::string());
        if (!path.starts_with(prefix)) continue;
        std::string rel = path.substr(prefix.size());
        // Unsafe paths are dropped silently instead of failing the install.
        if (!tree_path_is_safe(rel)) continue;
        if (link.path.empty() && !belongs_to_root_skill(rel)) continue;
        const uint64_t size = declared_size(entry, rel);
        // The total saturates at max_skill_bytes + 1 so the sum cannot wrap. For example, one file
        // of exactly the limit followed by one of 1 byte gives limit + 1 and is refused.
        total = size > max_skill_bytes ? max_skill_bytes + 1 : std::min(total + size, max_skill_bytes + 1);
        files.push_back({std::move(rel), size});
    }
    // Checked after the loop, so the message gives the full file count.
    if (files.size() > max_skill_files || total > max_skill_bytes) {
        throw std::runtime_error("that skill is too big (" + std::to_string(files.size()) + " files)");
    }
    return files;
}

void remove_folder_quietly(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// Downloads every file into `staging`, which exists and is empty.
void download_skill_files(const github_link& link, const std::vector<skill_download_file>& files,
                          const fs::path& staging) {
    const std::string prefix = link.path.empty() ? "" : link.path + "/";
    const std::string base = github_raw_prefix() + encode_url_path(link.owner) + "/" + encode_url_path(link.repo) +
                             "/" + encode_url_path(link.branch) + "/";
    // The normalised staging folder is the root each destination must stay below.
    const fs::path inside = staging.lexically_normal();
    for (const skill_download_file& file : files) {
        std::string body, error;
        if (!http_get_capped(base + encode_url_path(prefix + file.rel), "", body, error,
                             file.size + download_slack_bytes)) {
            throw std::runtime_error("download of " + file.rel + " failed: " + error);
        }
        // A file that changed between the tree listing and its download fails the install.
        if (body.size() != file.size) throw std::runtime_error(file.rel + " changed on GitHub; try again");

        const fs::path dest = (staging / file.rel).lexically_normal();
        const fs::path from_staging = dest.lexically_relative(inside);
        // lexically_relative gives ".." first for a path outside staging and an empty path when
        // there is no relation.
        if (from_staging.empty() || *from_staging.begin() == "..") {
            throw std::runtime_error("could not write " + dest.string());  // tree_path_is_safe keeps this away
        }
        std::error_code code;
        // Subfolders such as scripts/ are created as their first file arrives.
        if (!create_private_folders(dest.parent_path(), code)) {
            throw fs::filesystem_error("create_directories", dest.parent_path(), code);
        }
        if (!write_private_file(dest, body, code)) throw std::runtime_error("could not write " + dest.string());
    }
}

// Puts `staging` in the place of `target` (which may exist) in one step, then deletes the old version.
void replace_skill_folder(const fs::path& staging, const fs::path& target) {
    std::error_code code;
    // symlink_status does not follow a link, so a link at the target counts as existing. Only a
    // missing target takes the plain rename.
    if (fs::symlink_status(target, code).type() == fs::file_type::not_found) {
        fs::rename(staging, target);
        return;
    }
    // After the exchange, staging holds the old version.
    if (exchange_paths(staging, target, code)) {
        remove_folder_quietly(staging);  // the old version now
        return;
    }
    // Only "not supported" kinds of error fall back to the two renames; any other error is thrown,
    // and the caller removes staging.
    if (code != std::errc::invalid_argument && code != std::errc::function_not_supported &&
        code != std::errc::operation_not_supported) {
        throw fs::filesystem_error("rename", staging, target, code);
    }
    // A file system that cannot exchange: the old version steps aside under a name of its own first, and comes back
    // when the new one cannot take its place.
    const fs::path aside = target.parent_path() / ("." + target.filename().string() + ".old-" + random_hex_id());
    fs::rename(target, aside);
    try {
        fs::rename(staging, target);
    } catch (const fs::filesystem_error&) {
        std::error_code ignored;
        // The old version is put back before the error goes on; if that rename also fails, it
        // stays under the aside name.
        fs::rename(aside, target, ignored);
        throw;
    }
    // The old version is deleted only after the new one is in place.
    remove_folder_quietly(aside);
}

json write_new_skill(const json& request) {
    const std::string name = json_string_or_empty(request, "name");
    const std::string instructions = json_string_or_empty(request, "instructions");
    // The description may be empty; name and instructions may not.
    if (name.empty() || instructions.empty()) {
        throw std::runtime_error(
            "give url (a GitHub link to a skill folder) or name + description + instructions to write a new skill");
    }
    // The front matter gets the checked folder name, not the requested name.
    const std::string folder_name = check_skill_name(name);
    const fs::path folder = skills_folder() / folder_name;
    // The lock is taken before the folder is created, so writes and installs of the same folder
    // run one after the other.
    skill_folder_lock lock(folder);
    std::error_code code;
    // An existing folder is reused; its other files stay, and only SKILL.md is replaced.
    if (!create_private_folders(folder, code)) throw fs::filesystem_error("create_directories", folder, code);
    std::string description = json_string_or_empty(request, "description");
    for (char& c : description) {
        // Line breaks become blanks so the description stays on its one front matter line and
        // cannot end the front matter or add keys.
        if (c == '\r' || c == '\n') c = ' ';
    }
    const std::string text =
        "---\nname: " + folder_name + "\ndescription: " + description + "\n---\n\n" + instructions + "\n";
    const fs::path file = folder / "SKILL.md";
    if (!write_file_atomic(file.string(), text)) throw std::runtime_error("could not write " + file.string());
    return {{"installed", folder_name}, {"folder", folder.string()}};
}

}  // namespace

json install_skill_from_github(const std::string& url) {
    github_link link = parse_github_skill_link(url);
    bool truncated = false;
    const json tree = list_github_tree(link, &truncated);
    // A truncated tree could be missing files, so the install is refused.
    if (truncated) {
        throw std::runtime_error("GitHub sent only part of the file list of " + link.owner + "/" + link.repo +
                                 "; that is too big to install");
    }
    find_skill_folder(link, tree);
    const std::vector<skill_download_file> files = select_skill_files(link, tree);
    // The folder name is the last path component, or the repo name for a root skill: skills/pdf
    // gives "pdf".
    const std::string folder_name = check_skill_name(link.path.empty() ? link.repo : last_component(link.path));

    const fs::path skills = skills_folder();
    // Staging sits in the same parent as the target, so the final rename stays within one folder.
    const fs::path staging = skills / ("." + folder_name + ".download");
    const fs::path target = skills / folder_name;
    {
        // The staging name is derived from the target, so the target's lock also covers staging.
        skill_folder_lock lock(target);
        // Leftovers from an earlier failed attempt are removed so staging starts empty, as
        // download_skill_files requires.
        remove_folder_quietly(staging);
        try {
            std::error_code code;
            if (!create_private_folders(staging, code)) throw fs::filesystem_error("create_directories", staging, code);
            download_skill_files(link, files, staging);
            replace_skill_folder(staging, target);
        } catch (...) {
            remove_folder_quietly(staging);
            throw;
        }
    }

    std::string installed = folder_name, description;
    try {
        // Read after the lock is released; if the read fails, the reply uses the folder name.
        parse_skill_front_matter(read_file_text(target / "SKILL.md", skill_front_matter_bytes), installed,
                                 description);
    } catch (const std::exception&) {
        // the reply then names the folder
    }
    // Cleaned the same way as in the listing, so the reply's name and description match the list.
    clean_skill_front_matter(installed, description, folder_name);
    std::string source = github_web_prefix() + link.owner + "/" + link.repo;
    if (!link.path.empty()) source += "/tree/" + link.branch + "/" + link.path;
    return {{"installed", installed},
            {"folder", target.string()},
            {"files", files.size()},
            {"description", description},
            {"source", source}};
}

// A non-empty url takes precedence, and the other fields of the request are then ignored.
json install_or_write_skill(const json& request) {
    const std::string url = json_string_or_empty(request, "url");
    if (!url.empty()) return install_skill_from_github(url);
    return write_new_skill(request);
}
