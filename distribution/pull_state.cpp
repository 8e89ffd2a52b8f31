/*
 * Reads and writes a pack folder's pull state. read_pull_state loads the state file and replays
 * the append-only log on top of it. record_pulled_file updates the in-memory state and appends one
 * synced log line per file. write_pull_state, or compact_pull_state when a log exists, then stores
 * the whole object through a temp file and a rename, and only after the rename drops the log.
 */
#include "distribution/pull_state.h"

#include <stdexcept>
#include <string>
#include <system_error>

#include "common/file_reading.h"
#include "distribution/pull_files.h"
#include "platform/files.h"
#include "platform/part_file.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Applies the complete, well-formed lines of the log to state["files"].
void apply_log(const fs::path& log, json& state) {
    // A failed status check reads as no log.
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(log, ec);
    if (!fs::exists(status)) return;
    // Our log is a plain file; a symbolic link there is not followed but removed, so appends create a new log.
    if (fs::is_symlink(status)) {
        fs::remove(log, ec);
        return;
    }
    file_descriptor fd = open_read(log.string());
    if (!fd.valid()) return;
    std::string text;
    char block[65536];
    // The whole log is loaded into memory before any line is parsed.
    for (uint64_t offset = 0;;) {
        const size_t got = read_at(fd.get(), offset, block, sizeof block);
        if (got == 0) break;
        text.append(block, got);
        offset += got;
    }
    if (!state.contains("files") || !state["files"].is_object()) state["files"] = json::object();
    json& files = state["files"];
    // Only text ending in '\n' is parsed, so a last line cut off before its newline is ignored; a
    // later line for the same path overwrites an earlier one.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const json entry = json::parse(text.begin() + std::ptrdiff_t(start), text.begin() + std::ptrdiff_t(end),
                                       nullptr, false);
        if (!entry.is_object()) continue;
        const auto path = entry.find("path"), id = entry.find("id"), size = entry.find("size");
        // The size must be a non-negative integer; a negative or fractional size skips the line.
        if (path == entry.end() || id == entry.end() || size == entry.end() || !path->is_string() ||
            !id->is_string() || !size->is_number_unsigned())
            continue;
        files[path->get<std::string>()] = {{"id", *id}, {"size", *size}};
    }
}

}  // namespace

json read_pull_state(const fs::path& pack_dir) {
    json state = read_json_file(pack_dir / pull_state_name);
    // A missing or broken file and a file holding null all read as "nothing recorded".
    if (state.is_null()) state = json::object();
    if (state.is_object()) apply_log(pack_dir / pull_log_name, state);
    return state;
}

void write_pull_state(const fs::path& pack_dir, const json& state) {
    const fs::path tmp = pack_dir / (std::string(pull_state_name) + ".tmp");
    const std::string text = state.dump(2);
    file_descriptor fd = open_write_fresh(tmp.string());
    // The data is synced before the rename, so the renamed state file holds the complete text.
    bool ok = fd.valid() && write_all(fd.get(), text.data(), text.size()) && sync_file_data(fd.get());
    // close is attempted even after a failed write, and a failed close also fails the write.
    ok = fd.close() && ok;
    if (!ok) throw std::runtime_error("cannot write " + tmp.string());
    checked_rename(tmp, pack_dir / pull_state_name);
    std::error_code ignored;  // a log left behind only repeats entries the state file now holds
    fs::remove(pack_dir / pull_log_name, ignored);
}

void record_pulled_file(const fs::path& pack_dir, json& state, const std::string& path, const std::string& id,
                        uint64_t size) {
    state["files"][path] = {{"id", id}, {"size", size}};
    const fs::path log = pack_dir / pull_log_name;
    const std::string line = json{{"path", path}, {"id", id}, {"size", size}}.dump() + "\n";
    file_descriptor fd = open_append(log.string());
    bool ok = fd.valid() && write_all(fd.get(), line.data(), line.size()) && sync_file_data(fd.get());
    ok = fd.close() && ok;
    if (!ok) throw std::runtime_error("cannot write " + log.string());
}

void compact_pull_state(const fs::path& pack_dir, const json& state) {
    std::error_code ec;
    // symlink_status makes a log that is a dangling link count as present; a status error reads as
    // no log.
    if (fs::exists(fs::symlink_status(pack_dir / pull_log_name, ec))) write_pull_state(pack_dir, state);
}
