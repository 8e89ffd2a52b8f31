/*
 * Finds, reads, names and removes installed skills on disk. skills_folder reads the folder from
 * the shared settings under the agent mutex. list_installed_skills walks that folder's subfolders,
 * passes the first bytes of each SKILL.md through parse_skill_front_matter and then
 * clean_skill_front_matter, and falls back to the folder name. check_skill_name turns any
 * requested name into the folder name that remove_skill and the installer use as a key.
 * skill_folder_lock keeps one mutex per normalised folder path in a process-wide table, so changes
 * to one folder run one at a time.
 */
#include "connectors/skill_folder.h"

#include <map>
#include <stdexcept>
#include <system_error>

#include "common/file_reading.h"
#include "common/process_state.h"
#include "common/settings_file.h"
#include "common/shared_state.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// check_skill_name holds a folder name to the same limit.
constexpr size_t max_skill_name_bytes = 64;
// What a skill's description may fill in the agent's state and in the model's tool list.
constexpr size_t max_skill_description_bytes = 1024;

bool is_lead_trimmed(char c) { return c == ' ' || c == '\t' || c == '"' || c == '\''; }
// A CR is trimmed only at the end, where next_line leaves it on lines of a CRLF file.
bool is_tail_trimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '"' || c == '\''; }

// Each quote is dropped on its own, not as a pair: for example "  'My skill\"\r" becomes My skill.
std::string trim_value(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size() && is_lead_trimmed(text[begin])) ++begin;
    size_t end = text.size();
    while (end > begin && is_tail_trimmed(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

// Block scalar indicators: the value follows on the indented lines below the key.
bool is_block_marker(const std::string& value) {
    return value == ">" || value == "|" || value == ">-" || value == "|-" || value == ">+" || value == "|+";
}

// The next line of `text` from `pos` (without its LF; a CR stays), moving `pos` past it. False at the end.
bool next_line(std::string_view text, size_t& pos, std::string_view& line) {
    // For example, "a\nb" gives "a" (pos 2), then "b" (pos 3), then false. A final LF yields no
    // empty last line.
    if (pos >= text.size()) return false;
    const size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
        line = text.substr(pos);
        pos = text.size();
    } else {
        line = text.substr(pos, end - pos);
        pos = end + 1;
    }
    return true;
}

// A filesystem error for anything but "not found" while looking at `path`.
void throw_unless_not_found(const std::error_code& error, const char* what, const fs::path& path) {
    // not_a_directory also counts as not found, as when a plain file sits where a folder is
    // expected.
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
        throw fs::filesystem_error(what, path, error);
    }
}

// A name that could pass for a path or break a line of a list: control characters, slashes and backslashes, a leading
// dot ("../../pwned"), or more bytes than a folder name may hold.
bool plain_skill_name(const std::string& name) {
    // Callers pass a non-empty name, which the read of name[0] relies on.
    if (name.size() > max_skill_name_bytes || name[0] == '.') return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes of 0x80 and above pass, so UTF-8 names are kept.
        if (byte < 0x20 || byte == 0x7f || c == '/' || c == '\\') return false;
    }
    return true;
}

// The bytes of `text` that end before `limit`, without cutting a UTF-8 sequence in two.
size_t utf8_cut(const std::string& text, size_t limit) {
    if (text.size() <= limit) return text.size();
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

}  // namespace

void clean_skill_front_matter(std::string& name, std::string& description, const std::string& folder_name) {
    // An empty name stays empty so that list_installed_skills can put in the folder name
    // afterwards.
    if (!name.empty() && !plain_skill_name(name)) name = folder_name;
    for (char& c : description) {
        const auto byte = static_cast<unsigned char>(c);
        // Tabs, CRs and LFs are included, so a joined or multi-line description ends up on one
        // line.
        if (byte < 0x20 || byte == 0x7f) c = ' ';
    }
    if (description.size() > max_skill_description_bytes) {
        // 1021 bytes plus "..." keep the result at 1024 bytes at most.
        description.resize(utf8_cut(description, max_skill_description_bytes - 3));
        description += "...";
    }
}

fs::path skills_folder_in(const json& settings) {
    if (settings.is_object() && settings.contains("skills_dir")) {
        return fs::path(settings.at("skills_dir").get<std::string>());
    }
    return app_data_folder() / "skills";
}

// Only "skills_dir" is copied under the lock. The path is built after the lock is released,
// through skills_folder_in, so both functions apply one rule.
fs::path skills_folder() {
    json skills_dir;
    {
        std::lock_guard<std::mutex> lock(agent_state.agent_mutex);
        if (agent_state.settings.is_object() && agent_state.settings.contains("skills_dir")) {
            skills_dir = agent_state.settings.at("skills_dir");
        }
    }
    return skills_dir.is_null() ? skills_folder_in(json::object())
                                : skills_folder_in(json{{"skills_dir", std::move(skills_dir)}});
}

void parse_skill_front_matter(std::string_view text, std::string& name, std::string& description) {
    size_t pos = 0;
    std::string_view line;
    // Front matter must start on the very first line; otherwise name and description are left as
    // they came in.
    if (!next_line(text, pos, line) || !line.starts_with("---")) return;
    std::string* continued = nullptr;
    while (next_line(text, pos, line)) {
        if (line.starts_with("---")) break;
        // A continuation is taken only while a block key is open and the line begins with a blank.
        // An empty line, or a bare "\r" from a CRLF file, ends the block.
        if (continued != nullptr && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            const std::string part = trim_value(line);
            if (!part.empty()) {
                // For example, "description: >" followed by "  first" and "  second" gives "first
                // second".
                if (!continued->empty()) continued->push_back(' ');
                continued->append(part);
            }
            continue;
        }
        continued = nullptr;
        std::string* target = nullptr;
        // Keys must start in the first column; an indented "  name:" outside a block is ignored.
        if (line.size() >= 5 && line.starts_with("name:")) {
            target = &name;
        } else if (line.size() >= 12 && line.starts_with("description:")) {
            target = &description;
        } else {
            continue;
        }
        // The value is everything after the key's colon, so "description: a: b" gives "a: b". A
        // later line with the same key overrides an earlier one.
        const std::string value = trim_value(line.substr(line.find(':') + 1));
        // The target is cleared so an earlier value does not carry over; a block with no indented
        // lines leaves it empty.
        if (is_block_marker(value)) {
            target->clear();
            continued = target;
        } else {
            *target = value;
        }
    }
    // Also trims values that the caller passed in and the front matter left unchanged.
    name = trim_value(name);
    description = trim_value(description);
}

std::vector<skill_info> list_installed_skills(const fs::path& folder) {
    std::vector<skill_info> skills;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    // A missing or unreadable skills folder just means no skills.
    if (error) return skills;
    for (; it != fs::directory_iterator(); ++it) {
        const fs::path entry = it->path();
        // status follows links, so a link to a folder counts as a skill folder.
        const fs::file_status entry_status = fs::status(entry, error);
        throw_unless_not_found(error, "status", entry);
        if (!fs::is_directory(entry_status)) continue;
        fs::path skill_file = entry / "SKILL.md";
        const fs::file_status file_status = fs::status(skill_file, error);
        throw_unless_not_found(error, "status", skill_file);
        // Any entry named SKILL.md counts, not only a regular file.
        if (!fs::exists(file_status)) continue;

        const std::string folder_name = entry.filename().string();
        // The name starts as the folder name, so front matter without a name key keeps it.
        skill_info skill{folder_name, "", std::move(skill_file)};
        try {
            // Only skill_front_matter_bytes are read; front matter cut off at that point runs to
            // the end of the text that was read.
            parse_skill_front_matter(read_file_text(skill.skill_file, skill_front_matter_bytes), skill.name,
                                     skill.description);
        } catch (const std::exception&) {
            // listed under its folder name
        }
        clean_skill_front_matter(skill.name, skill.description, folder_name);
        // Covers a "name:" key whose value is empty.
        if (skill.name.empty()) skill.name = folder_name;
        skills.push_back(std::move(skill));
    }
    return skills;
}

std::vector<skill_info> list_installed_skills() { return list_installed_skills(skills_folder()); }

// For example, "My Skill!" becomes "My-Skill-" and "../x" becomes "-x". A two-byte UTF-8 character
// becomes "--".
std::string check_skill_name(const std::string& requested) {
    std::string name = requested;
    for (char& c : name) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_';
        if (!kept) c = '-';
    }
    const size_t first_kept = name.find_first_not_of('.');
    // A name made only of dots is erased to nothing and then refused.
    name.erase(0, first_kept == std::string::npos ? name.size() : first_kept);
    if (name.empty() || name.size() > max_skill_name_bytes) throw std::runtime_error("bad skill name");
    return name;
}

json remove_skill(const std::string& name) {
    const std::string folder_name = check_skill_name(name);
    const fs::path folder = skills_folder() / folder_name;
    // The lock covers both the check and the delete, so an install of the same folder cannot
    // interleave.
    skill_folder_lock lock(folder);
    std::error_code error;
    // A status error is reported as "no skill", the same as a missing SKILL.md.
    if (!fs::exists(fs::status(folder / "SKILL.md", error)) || error) {
        throw std::runtime_error("no skill named " + name);
    }
    fs::remove_all(folder, error);
    if (error) throw std::runtime_error("could not delete " + folder.string() + ": " + error.message());
    return {{"removed", folder_name}};
}

// Takes the folder's mutex from the table under table_mutex, then waits on it after releasing the
// table, so waiting on one folder never blocks locks of other folders. mutex_ is declared before
// lock_, so lock_ unlocks before the shared_ptr lets go of the mutex.
skill_folder_lock::skill_folder_lock(const fs::path& folder) {
    static std::mutex table_mutex;
    static std::map<std::string, std::shared_ptr<std::mutex>> table;  // guarded by table_mutex; one per folder
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        // The key is the normalised path, so "a/./b" and "a/b" share one mutex. Table entries are
        // never removed.
        std::shared_ptr<std::mutex>& slot = table[folder.lexically_normal().string()];
        if (!slot) slot = std::make_shared<std::mutex>();
        mutex_ = slot;
    }
    lock_ = std::unique_lock<std::mutex>(*mutex_);
}
