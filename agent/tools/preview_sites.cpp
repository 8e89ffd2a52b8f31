/*
 * Keeps the preview site keys and the listener's port in one process-wide store behind one mutex,
 * and mirrors them to a JSON file once load_preview_sites has named one. keep_preview_port and
 * preview_site_key change the store in memory and then save it. Each save first takes in the sites
 * the file already holds, so keys written by another process survive. A new key whose save fails
 * is removed again, while a port whose save fails stays in memory. Lookups read memory only, never
 * the file.
 */
#include "agent/tools/preview_sites.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/file_reading.h"
#include "common/text_encoding.h"
#include "common/unusable_files.h"
#include "platform/folders.h"
#include "platform/private_files.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// is_key accepts only names of exactly this many characters, so a key of any other length read
// from the file is dropped.
constexpr size_t key_length = 32;

struct kept_sites {
    int32_t port = 0;
    std::map<std::string, fs::path> folders;  // by key
};

struct preview_site_store {
    std::mutex mutex;
    fs::path file;  // [mutex]; empty: nothing is written
    kept_sites kept;  // [mutex]
};

preview_site_store& store() {
    static preview_site_store instance;
    return instance;
}

// Only lower-case hexadecimal passes: a key written as "AB…" is dropped on load.
bool is_key(std::string_view text) {
    if (text.size() != key_length) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Never throws on a bad document: a non-object gives port 0 and no folders. A non-integer port, or
// one outside 1..65535 (70000, say), also leaves 0, and relative folders are skipped.
kept_sites kept_sites_of(const json& document) {
    kept_sites kept;
    if (!document.is_object()) return kept;
    const auto port = document.find("port");
    if (port != document.end() && port->is_number_integer()) {
        const int64_t value = port->get<int64_t>();
        if (value > 0 && value < 65536) kept.port = static_cast<int32_t>(value);
    }
    const auto sites = document.find("sites");
    if (sites == document.end() || !sites->is_object()) return kept;
    for (const auto& [key, folder] : sites->items()) {
        if (!is_key(key) || !folder.is_string()) continue;
        const fs::path path = folder.get<std::string>();
        if (path.is_absolute()) kept.folders.emplace(key, path);
    }
    return kept;
}

kept_sites read_kept_sites(const fs::path& file) { return kept_sites_of(read_json_file(file)); }

// Renames a file that is there but is no JSON object (it does not parse, say) aside before the save replaces it,
// as the settings file is: what it held is kept for whoever wrote it. A file that cannot be renamed is replaced
// all the same (the store cannot stop keeping keys for it); stderr says which happened.
void keep_unusable_file(const fs::path& file, const json& document) {
    std::error_code error;
    // A missing file, a link or a folder at the path is not regular, so nothing is renamed; only a
    // regular file that parsed to something other than an object is set aside.
    if (document.is_object() || !fs::is_regular_file(fs::symlink_status(file, error))) return;
    const fs::path aside = set_unusable_file_aside(file, error);
    if (!aside.empty()) {
        std::fprintf(stderr, "%s is not a usable preview sites file: kept it as %s\n", file.c_str(), aside.c_str());
    } else {
        std::fprintf(stderr, "%s is not a usable preview sites file and cannot be renamed (%s): replacing it\n",
                     file.c_str(), error.message().c_str());
    }
}

[[noreturn]] void cannot_keep(const fs::path& file, const std::error_code& error) {
    throw std::runtime_error("cannot keep the preview addresses in " + file.string() + ": " + error.message());
}

// Writes the store to its file, with the sites that the file holds besides ours. REQUIRES: s.mutex held.
void save_kept_sites(preview_site_store& s) {
    if (s.file.empty()) return;
    const json document = read_json_file(s.file);
    keep_unusable_file(s.file, document);
    // emplace never overwrites, so our own key wins over the file's for the same key. The file's
    // other keys join memory, so later lookups find them too.
    for (auto& [key, folder] : kept_sites_of(document).folders) s.kept.folders.emplace(key, std::move(folder));
    json sites = json::object();
    for (const auto& [key, folder] : s.kept.folders) sites[key] = folder.string();
    // The replace handler writes invalid UTF-8 in a folder name as replacement characters instead
    // of throwing from dump.
    const std::string text = json{{"port", s.kept.port}, {"sites", std::move(sites)}}.dump(
        2, ' ', false, json::error_handler_t::replace);

    std::error_code error;
    if (!create_private_folders(s.file.parent_path(), error)) cannot_keep(s.file, error);
    // Writing beside the file and renaming over it means a reader never sees half a document; a
    // failed step removes the temporary file.
    const fs::path temp = s.file.string() + ".tmp";
    if (!write_private_file(temp, text, error)) {
        std::error_code ignored;
        if (fs::is_regular_file(fs::symlink_status(temp, ignored))) fs::remove(temp, ignored);
        cannot_keep(s.file, error);
    }
    fs::rename(temp, s.file, error);
    if (error) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        cannot_keep(s.file, error);
    }
}

}  // namespace

void load_preview_sites(const fs::path& file) {
    preview_site_store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.file = file;
    s.kept = file.empty() ? kept_sites{} : read_kept_sites(file);
}

int32_t kept_preview_port() {
    preview_site_store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.kept.port;
}

void keep_preview_port(int32_t port) {
    preview_site_store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    // An unchanged port skips the save, so a start on the same port writes nothing.
    if (s.kept.port == port) return;
    s.kept.port = port;
    save_kept_sites(s);
}

std::string preview_site_key(const fs::path& folder) {
    preview_site_store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Folders compare as exact paths, so the same folder spelled differently would get a second
    // key.
    for (const auto& [key, kept_folder] : s.kept.folders) {
        if (kept_folder == folder) return key;
    }
    const std::string key = random_hex_id();
    s.kept.folders[key] = folder;
    try {
        save_kept_sites(s);
    } catch (...) {
        s.kept.folders.erase(key);
        throw;
    }
    return key;
}

fs::path preview_site_folder(std::string_view key) {
    preview_site_store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.kept.folders.find(std::string(key));
    return it == s.kept.folders.end() ? fs::path() : it->second;
}
