/*
 * Resolves path text against the project folder and walks the project's files without leaving a
 * canonical boundary. Both resolving functions weakly canonicalise project_folder() and the text
 * after turning backslashes into slashes. resolve_project_target also normalises the written path
 * without touching the disk, so that a link leading out can be told from a path written outside.
 * The walk is a recursive project_walk that checks each symbolic link with link_followable and
 * stops at `max` files. A thread-local flag, set and restored by outside_call_scope, carries the
 * gate's approval into resolve_project_target.
 */
#include "agent/tools/project_paths.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "common/process_state.h"
#include "common/settings_file.h"

namespace fs = std::filesystem;

const char* const skipped_folders[10] = {".git", "node_modules", "__pycache__", ".venv", "venv",
                                         ".mivra", ".next", ".cache", ".idea", ".vs"};

// filename() of a path ending in "/" is empty, so "x/node_modules/" would not match; the walk
// passes directory_entry paths, which have no trailing separator.
bool is_skipped_folder(const fs::path& path) {
    const std::string name = path.filename().string();
    for (const char* skipped : skipped_folders) {
        if (name == skipped) return true;
    }
    return false;
}

// With a project_override, lock_ stays an unowned unique_lock, and its destructor then releases
// nothing.
project_folder_lock::project_folder_lock() {
    if (project_override.empty()) lock_ = std::unique_lock<std::mutex>(agent_state.agent_mutex);
}

// An unrelatable pair (one path relative, one absolute) gives an empty rel and so false. The
// folder itself gives ".", which counts as within. For /p and /p/..cache, rel is "..cache", whose
// first element is not "..", so it lies within.
bool path_within(const fs::path& folder, const fs::path& path) {
    const fs::path rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

fs::path resolve_in_project(std::string_view text, bool& inside) {
    const fs::path root = fs::weakly_canonical(project_folder());
    // The NUL check runs before any path is built from the text, and the error takes
    // weakly_canonical's form, so callers catch a single exception type.
    if (text.find('\0') != std::string_view::npos) {
        throw fs::filesystem_error("weakly_canonical", fs::path(std::string(text)),
                                   std::make_error_code(std::errc::invalid_argument));
    }
    std::string separated(text);
    std::replace(separated.begin(), separated.end(), '\\', '/');
    fs::path path(separated);
    // Absolute text is kept as written: "/etc/x" stays outside and gets inside = false.
    if (!path.is_absolute()) path = root / path;
    // Links in the existing prefix are followed here, so a link inside the project that points out
    // yields an outside path.
    path = fs::weakly_canonical(path);
    inside = path_within(root, path);
    return path;
}

namespace {

// Thread-local, so one worker's approved call never marks a call that another thread runs.
thread_local bool approved_outside_call = false;

}  // namespace

bool outside_call_approved() { return approved_outside_call; }

// Keeping the previous value lets an inner scope restore the outer one's mark instead of clearing
// it.
outside_call_scope::outside_call_scope() : before_(approved_outside_call) { approved_outside_call = true; }

outside_call_scope::~outside_call_scope() { approved_outside_call = before_; }

project_target resolve_project_target(std::string_view text) {
    project_target target;
    target.path = resolve_in_project(text, target.inside);
    const fs::path root = fs::weakly_canonical(project_folder());
    std::string separated(text);
    std::replace(separated.begin(), separated.end(), '\\', '/');
    const fs::path written(separated);
    // This is lexical only and follows no link: with root /p, "a/../b" gives /p/b, and
    // "src/link/x" stays under /p even when link leads out. That difference from target.path is
    // what exposes a swapped link.
    target.written = (written.is_absolute() ? written : root / written).lexically_normal();
    // led_out is only ever set for a path that resolved outside; an inside target keeps false.
    if (!target.inside) target.led_out = path_within(root, target.written) && !outside_call_approved();
    target.boundary = target.inside ? root : target.path.parent_path();
    return target;
}

std::string link_leads_out(const std::string& what, const project_target& target) {
    return what + " " + target.written.string() + ": a symbolic link on the way leads outside the project folder";
}

fs::path walk_boundary(const fs::path& folder) {
    std::error_code error;
    const fs::path root = fs::weakly_canonical(project_folder(), error);
    // When the project folder cannot be made canonical or is empty, the folder itself becomes the
    // boundary.
    if (!error && !root.empty() && path_within(root, folder)) return root;
    return folder;
}

bool link_followable(const fs::path& link, const fs::path& boundary) {
    std::error_code error;
    // canonical fails for a dangling link, which is therefore never followed.
    const fs::path target = fs::canonical(link, error);
    if (error || !path_within(boundary, target)) return false;
    if (!fs::is_directory(target, error)) return true;
    // A folder that holds the link would be walked again and again, each time one level deeper.
    const fs::path home = fs::canonical(link.parent_path(), error);
    // A link /p/a/up pointing at /p is refused because its home /p/a lies within /p. A link from
    // /p/a to the sibling /p/b passes.
    return !error && !path_within(target, home);
}

namespace {

// root and boundary are references, so the values passed in must outlive the walk. Once set,
// stopped ends every enclosing visit as the recursion unwinds.
struct project_walk {
    const fs::path& root;
    const fs::path& boundary;
    size_t max;
    std::vector<fs::path> files;
    bool stopped = false;

    void visit(const fs::path& folder) {
        std::error_code error;
        // With skip_permission_denied, an unreadable folder iterates as empty. Any other open
        // error, the root's included, stops the whole walk.
        fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
        if (error) {
            stopped = true;
            return;
        }
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error) break;
            const fs::directory_entry& entry = *it;
            std::error_code ignored;
            // This check comes before is_directory, which follows links, so a refused link to a
            // folder is neither entered nor listed.
            if (entry.is_symlink(ignored) && !link_followable(entry.path(), boundary)) continue;
            if (entry.is_directory(ignored)) {
                if (is_skipped_folder(entry.path())) continue;
                visit(entry.path());
            } else if (entry.is_regular_file(ignored)) {
                files.push_back(entry.path().lexically_relative(root));
            }
            // The check follows every entry, so files never exceeds max, and a stop inside a
            // subfolder also ends this loop.
            if (stopped || files.size() >= max) {
                stopped = true;
                return;
            }
        }
        // This catches an increment error that ended the loop as well as one that reached the
        // break.
        if (error) stopped = true;
    }
};

}  // namespace

std::vector<fs::path> list_project_files(const fs::path& root, size_t max, const fs::path& boundary) {
    // Without this early return, the walk would list one file before it checked the limit.
    if (max == 0) return {};
    std::error_code error;
    // An empty boundary becomes the canonical root; if that fails, the list is empty.
    fs::path limit = boundary.empty() ? fs::weakly_canonical(root, error) : boundary;
    if (error) return {};
    project_walk walk{root, limit, max, {}};
    walk.visit(root);
    return std::move(walk.files);
}
