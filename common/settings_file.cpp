/*
 * Loads, saves and locates the program's settings, which are kept as one JSON object in
 * agent_state.settings. load_settings starts from default_settings, lays the file's top-level
 * members over them, decrypts each secret place, and saves at once if a plain secret was found.
 * save_settings encrypts a copy, writes it to a .tmp file and renames that over the settings file.
 * Secrets that cannot be decrypted are remembered in agent_state.kept_secrets under their JSON
 * pointer, so a save writes them back unchanged unless the setting has since been given a new
 * value.
 */
#include "common/settings_file.h"

#include <cstdio>
#include <iomanip>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <vector>

#include "common/file_reading.h"
#include "common/process_state.h"
#include "common/secret_strings.h"
#include "common/unusable_files.h"
#include "platform/folders.h"
#include "platform/private_files.h"
#include "platform/secret_store.h"
#include "platform/user_dirs.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The file's text: two spaces per level, members in key order (the object keeps them so), UTF-8 checked.
constexpr int settings_indent = 2;

// Counts the characters written through it and stops the writing once they pass a limit.
class counting_buffer : public std::streambuf {
public:
    // Thrown from add to abandon the write; settings_text_fits catches it.
    struct passed_limit {};
    explicit counting_buffer(size_t limit) : limit_(limit) {}

protected:
    // The characters are dropped and only counted. With no put area set, every write reaches
    // either this or overflow.
    std::streamsize xsputn(const char*, std::streamsize count) override {
        add(size_t(count));
        return count;
    }
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) add(1);
        return traits_type::not_eof(c);
    }

private:
    void add(size_t count) {
        written_ += count;
        // Throws only once the count exceeds limit_, so a text of exactly limit_ characters fits.
        if (written_ > limit_) throw passed_limit{};
    }

    size_t limit_;
    size_t written_ = 0;
};

// A string shorter than the prefix compares unequal, so it counts as plain.
bool is_protected(const std::string& value) { return value.compare(0, secret_prefix.size(), secret_prefix) == 0; }

// The settings file's content when it is a JSON object; null when it cannot be read or parsed or is no object.
json read_settings_object(const fs::path& file) {
    try {
        // Comments are rejected and a parse error throws; that error, and any std::exception from
        // reading the file, give null below.
        json value = json::parse(read_file_text(file), nullptr, true, false);
        return value.is_object() ? value : json();
    } catch (const std::exception&) {
        return json();
    }
}

// Renames an unusable settings file aside (common/unusable_files.h), so that the next save cannot overwrite what
// the user wrote into it.
void keep_unusable_file(const fs::path& file) {
    std::error_code error;
    const fs::path aside = set_unusable_file_aside(file, error);
    // An empty path means the file stayed where it was, and error holds the reason.
    if (!aside.empty()) {
        std::fprintf(stderr, "%s is not a usable settings file: kept it as %s and started with the default settings\n",
                     file.c_str(), aside.c_str());
        return;
    }
    std::fprintf(stderr, "%s is not a usable settings file and cannot be renamed (%s): using the default settings\n",
                 file.c_str(), error.message().c_str());
}

// The transform of load_settings for one secret: a stored form is decrypted (or kept aside when it cannot be); a
// plain value stays as it is and asks for a save, which stores it encrypted.
void unprotect_setting_value(const std::string& place, json& value, bool& needs_save) {
    // Only string values reach here, since for_each_secret_place visits only strings.
    const std::string stored = value.get<std::string>();
    if (!is_protected(stored)) {
        if (!stored.empty()) needs_save = true;
        return;
    }
    const std::optional<std::string> plain = try_unprotect_secret(stored);
    if (plain) {
        value = *plain;
    } else {
        // The setting reads as empty while its stored form is kept under its pointer.
        // save_settings writes that form back for as long as the setting stays empty.
        agent_state.kept_secrets[place] = stored;
        value = "";
    }
}

}  // namespace

// load_settings replaces only top-level keys, so a nested object in the file, such as provider,
// replaces its default object whole. For example, a file provider of {"kind":"x"} has no context
// member.
json default_settings() {
    return {
        {"workspace", (documents_folder_path() / "Mivra Projects").string()},
        {"full_permission", false},
        {"permissions",
         {{"read", "allow"}, {"write", "ask"}, {"command", "ask"}, {"web", "allow"}, {"mcp", "ask"}, {"setup", "ask"}}},
        {"brave_api_key", ""},
        {"skills_dir", (app_data_folder() / "skills").string()},
        {"mcpServers", json::object()},
        {"thinking", false},
        {"mode", "exact"},
        {"max_steps", 25},
        {"provider", {{"kind", "mivra"}, {"base_url", ""}, {"model", ""}, {"context", 128000}}},
        {"provider_keys", json::object()},
    };
}

// Visits each string that holds a secret: brave_api_key, each member of provider_keys, and each
// env member of every mcpServers entry. Each is passed with its JSON pointer as the place, for
// example /mcpServers/git/env/TOKEN. to_string escapes key characters, so a key "a/b" gives
// /provider_keys/a~1b. Non-string values and members that are not objects are skipped.
void for_each_secret_place(json& settings, const std::function<void(const std::string&, json&)>& visit) {
    if (!settings.is_object()) return;
    const auto brave = settings.find("brave_api_key");
    if (brave != settings.end() && brave->is_string()) visit("/brave_api_key", *brave);

    const auto keys = settings.find("provider_keys");
    if (keys != settings.end() && keys->is_object()) {
        for (auto it = keys->begin(); it != keys->end(); ++it) {
            if (it->is_string()) visit((json::json_pointer("/provider_keys") / it.key()).to_string(), *it);
        }
    }

    const auto servers = settings.find("mcpServers");
    if (servers == settings.end() || !servers->is_object()) return;
    for (auto entry = servers->begin(); entry != servers->end(); ++entry) {
        if (!entry->is_object()) continue;
        const auto env = entry->find("env");
        if (env == entry->end() || !env->is_object()) continue;
        const json::json_pointer base = json::json_pointer("/mcpServers") / entry.key() / "env";
        for (auto it = env->begin(); it != env->end(); ++it) {
            if (it->is_string()) visit((base / it.key()).to_string(), *it);
        }
    }
}

void for_each_secret_setting(json& settings, const std::function<std::string(const std::string&)>& transform) {
    // Replaces each secret string with what transform returns for it; the place is ignored.
    for_each_secret_place(settings, [&](const std::string&, json& value) { value = transform(value.get<std::string>()); });
}

void load_settings() {
    agent_backend_state& state = agent_state;
    state.settings = default_settings();
    state.kept_secrets.clear();
    bool needs_save = false;
    try {
        std::error_code error;
        // With an error_code, status does not throw. A missing file leaves the defaults, and so
        // does any other status error, which also leaves the file unmoved.
        const fs::file_status status = fs::status(state.settings_path, error);
        if (status.type() != fs::file_type::not_found && !error) {
            json file = read_settings_object(state.settings_path);
            if (file.is_null()) {
                // Only a regular file is renamed aside; a folder or other entry at the path is
                // left alone.
                if (fs::is_regular_file(status)) keep_unusable_file(state.settings_path);
            } else {
                // Each top-level member of the file overwrites the default of the same name, and
                // keys the defaults lack are added.
                for (auto it = file.begin(); it != file.end(); ++it) state.settings[it.key()] = std::move(*it);
                for_each_secret_place(state.settings, [&](const std::string& place, json& value) {
                    unprotect_setting_value(place, value, needs_save);
                });
            }
        }
    } catch (const std::exception&) {
        // The settings keep what they had reached: the defaults, or the file's members so far.
    }
    if (needs_save) {
        try {
            save_settings();
        } catch (const std::exception&) {
            // The secret stays in plain text until a later save succeeds.
        }
    }
    // workspace is always present because the defaults set it; its value must be a string, or get
    // throws.
    const fs::path workspace = state.settings.at("workspace").get<std::string>();
    std::error_code ignored;
    // A failure to create the folder is ignored here.
    fs::create_directories(workspace, ignored);
}

void save_settings() {
    agent_backend_state& state = agent_state;
    const fs::path& file = state.settings_path;
    std::error_code error;
    const fs::path folder = file.parent_path();
    if (!folder.empty() && !create_private_folders(folder, error)) {
        throw fs::filesystem_error("create_directories", folder, error);
    }

    // Secrets are sealed in a copy, so state.settings keeps the plain values.
    json copy = state.settings;
    std::vector<std::string> replaced;
    for_each_secret_place(copy, [&](const std::string& place, json& value) {
        const std::string plain = value.get<std::string>();
        const auto kept = state.kept_secrets.find(place);
        if (plain.empty()) {
            if (kept != state.kept_secrets.end()) value = kept->second;
            return;
        }
        // The new value replaces the kept one, but the kept entry is erased only after the rename
        // succeeds, so a failed save still has it.
        if (kept != state.kept_secrets.end()) replaced.push_back(place);
        const std::optional<std::string> sealed = try_protect_secret(plain);
        // A sealing failure ends the save before anything is written.
        if (!sealed) {
            throw std::runtime_error("cannot encrypt the secrets of the settings with the key in " +
                                     secret_key_path().string() + ", so the settings were not saved");
        }
        value = *sealed;
    });
    // The strict handler throws on invalid UTF-8 in any string instead of writing it.
    const std::string text = copy.dump(settings_indent, ' ', false, json::error_handler_t::strict);

    // The text is written beside the file and renamed over it, so the settings file is replaced in
    // one step rather than rewritten in place.
    const fs::path temp = file.string() + ".tmp";
    if (!write_private_file(temp, text, error)) {
        std::error_code ignored;
        // Only a regular file is removed, so a symlink or another entry at the temp path stays.
        if (fs::is_regular_file(fs::symlink_status(temp, ignored))) fs::remove(temp, ignored);
        throw std::runtime_error("cannot write " + temp.string() + ": " + error.message());
    }
    try {
        fs::rename(temp, file);
    } catch (const fs::filesystem_error&) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
    for (const std::string& place : replaced) state.kept_secrets.erase(place);
}

fs::path app_data_folder() { return app_data_folder_path(); }

fs::path backups_folder() { return app_data_folder() / "backups"; }

// A non-empty per-thread project_override comes first. Otherwise the result is the workspace
// setting, or an empty path when the settings are not an object or have no workspace.
fs::path project_folder() {
    if (!project_override.empty()) return fs::path(project_override);
    const json& settings = agent_state.settings;
    if (!settings.is_object()) return {};
    const auto workspace = settings.find("workspace");
    if (workspace == settings.end()) return {};
    return fs::path(workspace->get<std::string>());
}

bool settings_text_fits(const json& settings, size_t max_bytes) {
    // Memory use does not grow with the size of the text. With max_bytes 10, a 10-character text
    // returns true, and the eleventh character throws so the result is false.
    counting_buffer counter(max_bytes);
    std::ostream out(&counter);
    out.exceptions(std::ios::badbit);  // the stream hands on what its buffer throws
    try {
        // Written as dump(settings_indent, ' ', false, strict) writes it.
        out << std::setw(settings_indent) << std::setfill(' ') << settings;
    } catch (const counting_buffer::passed_limit&) {
        return false;
    }
    return true;
}
