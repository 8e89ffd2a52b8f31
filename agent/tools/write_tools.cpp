// write_file and edit_file: the two tools that change the user's files, each after an undo backup.
#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <system_error>

#include "agent/tools/file_tools.h"
#include "agent/tools/project_paths.h"
#include "agent/tools/tool_arguments.h"
#include "agent/tools/undo_backups.h"
#include "common/settings_file.h"
#include "platform/beneath_files.h"
#include "platform/files.h"
#include "platform/safe_writes.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The most that edit_file reads and rewrites, as much as read_file shows: a model never edits what it could not read.
constexpr size_t max_edit_bytes = 4194304;

// The "path" argument resolved for a write. Throws when a symbolic link leads a path that names a place inside the
// project out of it after the gate judged the call inside.
project_target resolve_write_target(const json& arguments) {
    const std::string text = required_text(arguments, "path");
    project_folder_lock lock;
    project_target target = resolve_project_target(text);
    if (target.led_out) throw std::runtime_error(link_leads_out("cannot write", target));
    return target;
}

// The text for a file that could not be opened within the target's boundary: within the project, EXDEV means that
// a link met on the way leads out (swapped in after the path was judged).
std::string open_failure(const char* what, const project_target& target, const fs::path& path,
                         const std::error_code& error) {
    if (target.inside && error == std::errc::cross_device_link) return link_leads_out(what, target);
    return std::string(what) + " " + path.string();
}

// Backs up the file that a write to target.path changes, then writes `content` there. `old_file` is the file there
// as the caller opened and judged it; without one (write_file) it is opened here. Returns the undo id.
std::string write_with_backup(const project_target& target, const std::string& content,
                              const file_descriptor* old_file) {
    std::error_code error;
    const fs::path destination = write_destination(target.path, target.boundary, error);
    if (error) throw std::runtime_error("cannot write " + target.path.string());
    std::string undo_id;
    if (old_file != nullptr) {
        undo_id = backup_before_write(destination, *old_file);
    } else {
        const file_descriptor current = open_backup_source(destination, target.boundary, error);
        if (error) throw std::runtime_error(open_failure("cannot back up", target, destination, error));
        undo_id = backup_before_write(destination, current);
    }
    if (!replace_file_contents(destination, content, target.boundary, error)) {
        throw std::runtime_error("cannot write " + target.path.string());
    }
    return undo_id;
}

bool has_extension(const fs::path& path, std::initializer_list<const char*> extensions) {
    const std::string extension = path.extension().string();
    for (const char* e : extensions) {
        if (extension == e) return true;
    }
    return false;
}

}  // namespace

json write_file_tool(const json& arguments) {
    const project_target target = resolve_write_target(arguments);
    fs::create_directories(target.path.parent_path());
    const std::string content = required_text(arguments, "content");
    std::error_code error;
    const bool existed = fs::exists(fs::symlink_status(target.path, error));
    const std::string undo_id = write_with_backup(target, content, nullptr);

    json result = {{"path", target.path.string()},
                   {"bytes", content.size()},
                   {"created", !existed},
                   {"undo_id", undo_id}};
    if (target.inside && has_extension(target.path, {".html", ".htm"})) {
        // The file is written: an address that cannot be kept is left out rather than the write reported failed,
        // and the result says why there is none.
        try {
            result["preview"] = preview_url_for(target.path);
        } catch (const std::exception& e) {
            result["note"] = std::string("no preview address: ") + e.what();
        }
    }
    return result;
}

json edit_file_tool(const json& arguments) {
    const project_target target = resolve_write_target(arguments);
    // The file is opened once: what is read, checked and backed up is the same file.
    std::error_code error;
    const file_descriptor old_file = open_read_file_within(target.boundary, target.path, error);
    if (!old_file.valid()) throw std::runtime_error(open_failure("cannot read", target, target.path, error));
    // One byte past the limit tells a file that is too large.
    std::string text;
    read_rest(old_file.get(), text, max_edit_bytes + 1);
    if (text.size() > max_edit_bytes) {
        throw std::runtime_error("the file is larger than 4 MiB and edit_file changes only files up to 4 MiB");
    }
    const std::string old_text = required_text(arguments, "old_text");
    const std::string new_text = required_text(arguments, "new_text");
    if (old_text.empty()) throw std::runtime_error("old_text is empty");
    const size_t pos = text.find(old_text);
    if (pos == std::string::npos) {
        throw std::runtime_error("old_text was not found in the file; read the file again and copy the text exactly");
    }
    if (text.find(old_text, pos + 1) != std::string::npos) {
        throw std::runtime_error("old_text appears more than once; include more surrounding lines");
    }
    const int64_t line = 1 + static_cast<int64_t>(std::count(text.begin(), text.begin() + pos, '\n'));
    text.replace(pos, old_text.size(), new_text);
    const std::string undo_id = write_with_backup(target, text, &old_file);

    json result = {{"path", target.path.string()}, {"replaced", true}, {"line", line}, {"undo_id", undo_id}};
    if (target.inside && has_extension(target.path, {".html", ".htm", ".css", ".js"})) {
        result["changed_web_file"] = true;
    }
    return result;
}
