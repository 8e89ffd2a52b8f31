/*
 * Lets the agent page upload a file, read a file, list files and choose the project folder. Each
 * handler reads the project folder or resolves a path while holding agent_state.agent_mutex, then
 * does all file or dialog work after releasing it. Upload and file reads report failures through
 * reply_json_error; the listing and the folder picker have no try block of their own.
 */
#include "agent/routes/project_file_routes.h"

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/http/agent_reply.h"
#include "agent/http/upload_names.h"
#include "agent/tools/project_paths.h"
#include "common/file_reading.h"
#include "common/process_state.h"
#include "common/settings_file.h"
#include "common/text_matching.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/folder_dialog.h"
#include "platform/safe_writes.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Cap on the bytes read by handle_agent_file; larger files come back truncated.
constexpr size_t max_file_bytes = 600000;
// Only this prefix is searched for NUL, so a NUL byte at offset 9000 still counts as text.
constexpr size_t binary_probe_bytes = 8000;
// The listing stops at this many files.
constexpr size_t max_listed_files = 3000;
// Far more clash names than a folder ever needs; a bound keeps a full folder from looping without end.
constexpr int max_upload_names = 100000;

// The fallback is used only when the parameter is absent. "dir=" with no value returns "", not
// "uploads".
std::string query_value(const httplib::Request& req, const char* name, const std::string& fallback) {
    return req.has_param(name) ? req.get_param_value(name) : fallback;
}

}  // namespace

void handle_agent_upload(const httplib::Request& req, httplib::Response& res) {
    try {
        // The name is cleaned before it is used in any path.
        const std::string name = clean_upload_name(query_value(req, "name", ""));
        const std::string dir = query_value(req, "dir", "uploads");
        fs::path folder;
        fs::path root;
        bool inside = false;
        {
            std::lock_guard<std::mutex> lock(agent_state.agent_mutex);
            // The folder and the root are read under the same lock, so both come from one setting
            // of the project folder.
            folder = resolve_in_project(dir, inside);
            root = fs::weakly_canonical(project_folder());
        }
        // Tested after unlocking; folder and inside are local copies.
        if (!inside) throw std::runtime_error("uploads go inside the project folder");
        std::error_code error;
        // The user's own project: folders and files get the modes of the user's umask, as write_file's do.
        fs::create_directories(folder, error);
        // Turned into an exception so the catch answers 400 with the library's text.
        if (error) throw fs::filesystem_error("create_directories", folder, error);
        // write_new_file asks the lambda for clash name n on each try, at most max_upload_names
        // times, and reports failure through error.
        const fs::path stored = write_new_file(
            folder, [&name](int n) { return upload_clash_name(name, n); }, req.body, root, max_upload_names, error);
        // The message names the cleaned requested name, not any clash name that was tried.
        if (error) throw std::runtime_error("cannot write " + (folder / name).string());
        reply_json(res, 200, {{"path", stored.lexically_relative(root).generic_string()}, {"bytes", req.body.size()}},
                   utf8_check::replacing);
    } catch (const std::exception& e) {
        reply_json_error(req, res, e);
    }
}

void handle_agent_file(const httplib::Request& req, httplib::Response& res) {
    try {
        const std::string path_text = query_value(req, "path", "");
        project_target target;
        {
            std::lock_guard<std::mutex> lock(agent_state.agent_mutex);
            target = resolve_project_target(path_text);
        }
        if (!target.inside) throw std::runtime_error("outside the project folder");
        // The read stays beneath target.boundary and stops at max_file_bytes.
        const std::string content = read_file_text_within(target.boundary, target.path, max_file_bytes);
        // substr clamps its length, so a 100-byte file is probed in full and the call cannot
        // throw.
        if (contains_nul(std::string_view(content).substr(0, binary_probe_bytes))) {
            throw std::runtime_error("binary file");
        }
        // "path" echoes the query text as sent, not the resolved path.
        reply_json(res, 200, {{"path", path_text}, {"content", content}}, utf8_check::replacing);
    } catch (const std::exception& e) {
        reply_json_error(req, res, e);
    }
}

void handle_agent_files(const httplib::Request& req, httplib::Response& res) {
    fs::path root;
    {
        std::lock_guard<std::mutex> lock(agent_state.agent_mutex);
        root = project_folder();
    }
    json files = json::array();
    // The listing runs on the copied root with no lock held.
    for (const fs::path& rel : list_project_files(root, max_listed_files)) {
        // file_size reports a negative value when the size cannot be read, and it is sent as
        // UINT64_MAX.
        const int64_t size = file_size((root / rel).string());
        files.push_back({rel.generic_string(), size < 0 ? UINT64_MAX : static_cast<uint64_t>(size)});
    }
    // The root is sent as project_folder() returned it, not canonicalized.
    reply_json(res, 200, {{"root", root.string()}, {"files", std::move(files)}}, utf8_check::replacing);
}

void handle_agent_pick_folder(const httplib::Request& req, httplib::Response& res) {
    // The worker thread blocks here until the dialog closes.
    const std::string path = pick_folder_dialog("Mivra: choose the project folder", current_environment());
    // An empty result means no folder was chosen.
    if (path.empty()) {
        reply_json(res, 200, {{"cancelled", true}}, utf8_check::strict);
    } else {
        reply_json(res, 200, {{"path", path}}, utf8_check::replacing);
    }
}
