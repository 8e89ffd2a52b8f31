/*
 * Builds the agent page's state reply and merges its settings changes, both while the handlers
 * hold agent_mutex. handle_agent_state gathers the version, the installed skills, the tools, the
 * connector entries, the project instructions and a settings view with the secrets blanked.
 * handle_agent_settings parses only the members that can change the settings, merges them, creates
 * the project folder, checks the size and saves. It snapshots the settings and the kept secrets
 * first and restores both on any failure. Most helpers here read or change agent_state directly
 * and rely on that lock.
 */
#include "agent/routes/state_routes.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "agent/gate/tool_table.h"
#include "agent/http/agent_body.h"
#include "agent/http/agent_reply.h"
#include "agent/routes/provider_relay.h"
#include "common/file_reading.h"
#include "common/json_members.h"
#include "common/process_state.h"
#include "common/program_version.h"
#include "common/settings_file.h"
#include "connectors/connector_registry.h"
#include "connectors/skill_folder.h"

using nlohmann::json;

namespace {

// Tried in this order in the project folder; the first regular file is the project's instructions.
const char* const instruction_files[] = {"MIVRA.md", "AGENTS.md", "CLAUDE.md"};
// The byte limit handed to read_file_text for the chosen instructions file.
constexpr size_t instruction_bytes = 8000;
// The largest settings body taken: real settings are a few KB, connectors and keys included.
constexpr size_t settings_body_limit = size_t{1} << 20;

// Returns {"file", "text"} for the first name that is a regular file, or JSON null when none is;
// an is_regular_file error, such as a missing file, counts as not a file, so the next name is
// tried.
json project_instructions() {
    const std::filesystem::path folder = project_folder();
    for (const char* name : instruction_files) {
        const std::filesystem::path path = folder / name;
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error)) continue;
        return {{"file", name}, {"text", read_file_text(path, instruction_bytes)}};
    }
    return nullptr;
}

// "command" followed, for every string element of "args", by one space and that element.
std::string connector_command_line(const json& config) {
    // Example: {"command": "npx", "args": ["-y", 3, "pkg"]} gives "npx -y pkg", because the number
    // is skipped.
    std::string line = json_string_or_empty(config, "command");
    const auto args = config.find("args");
    if (args != config.end() && args->is_array()) {
        for (const json& arg : *args) {
            if (arg.is_string()) line += " " + arg.get<std::string>();
        }
    }
    return line;
}

// One entry per server in "mcpServers", joined by name to the registry. An enabled server with no
// registry entry gets error "not started", tools 0 and ok false. "starting" is set only while that
// holds and connectors_starting is set. A disabled server always has an empty error.
json connector_entries() {
    json entries = json::array();
    const auto servers = agent_state.settings.find("mcpServers");
    if (servers == agent_state.settings.end() || !servers->is_object()) return entries;
    const auto& registry = agent_connectors().connectors;
    for (const auto& [name, config] : servers->items()) {
        const bool enabled = connector_entry_enabled(config);
        const auto found = registry.find(name);
        const connector* running = found == registry.end() ? nullptr : found->second.get();
        std::string error;
        if (enabled) error = running ? running->error : "not started";
        json entry = {{"name", name},
                      {"market", json_string_or_empty(config, "market")},
                      {"enabled", enabled},
                      {"command", connector_command_line(config)},
                      {"starting", enabled && !running && agent_state.connectors_starting},
                      {"ok", enabled && running && running->error.empty()},
                      {"error", error},
                      {"tools", running && running->tools.is_array() ? running->tools.size() : 0},
                      {"tool_names", connector_tool_names(running, !enabled)}};
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The settings as the page may see them: no provider keys, the search key blanked with a flag telling whether one
// is stored, and whether the provider's address has a key.
json settings_view() {
    // A copy, so erasing and blanking here never touch the stored settings.
    json view = agent_state.settings;
    view.erase("provider_keys");
    const auto key = agent_state.settings.find("brave_api_key");
    view["brave_key_set"] = key != agent_state.settings.end() && key->is_string() && !key->get<std::string>().empty();
    view["brave_api_key"] = "";
    // read_provider_config reads agent_state.settings, not the view, and needs agent_mutex; its
    // type error, like operator[] on a "provider" that is not an object, reaches
    // handle_agent_state's 500.
    view["provider"]["has_key"] = !read_provider_config().key.empty();
    return view;
}

json agent_state_reply() {
    json reply;
    reply["version"] = program_version;
    reply["update"] = agent_state.update_notice;
    reply["skills"] = json::array();
    // Skills are listed from the folder that the current settings name.
    for (const skill_info& skill : list_installed_skills(skills_folder_in(agent_state.settings))) {
        reply["skills"].push_back({{"name", skill.name}, {"description", skill.description}});
    }
    reply["tools"] = agent_tool_definitions();
    reply["connectors"] = connector_entries();
    reply["instructions"] = project_instructions();
    reply["settings"] = settings_view();
    reply["settings_file"] = agent_state.settings_path.string();
    return reply;
}

// The place of a secret in the settings as common/settings_file.h names it (a JSON pointer).
std::string provider_key_place(const std::string& base) {
    return (json::json_pointer("/provider_keys") / base).to_string();
}

// The provider part of a settings request: the address trimmed and checked, the key stored or cleared.
void merge_provider(const json& body) {
    // Works on whatever "provider" now holds in the settings, which merge_settings_request has
    // already copied from the body when "provider" is a default key.
    json& provider = agent_state.settings["provider"];
    provider.erase("has_key");  // the JSON library's type error when "provider" is not an object
    std::string base = json_string_or_empty(provider, "base_url");
    while (!base.empty() && (base.back() == '/' || base.back() == ' ')) base.pop_back();
    base.erase(0, std::min(base.find_first_not_of(' '), base.size()));
    provider["base_url"] = base;
    // get throws a type error when "kind" is not a string; a missing kind counts as "mivra", whose
    // address is never checked here.
    const std::string kind = provider.contains("kind") ? provider["kind"].get<std::string>() : "mivra";
    if (kind != "mivra" && !base.empty()) {
        // rfind with position 0 is a prefix test.
        if (base.rfind("http://", 0) != 0 && base.rfind("https://", 0) != 0) {
            throw std::runtime_error(
                "the provider address must start with https:// (or http:// for a program on this PC)");
        }
        check_provider_address(base);  // the relay would refuse it on every call: refuse it now
    }
    json& keys = agent_state.settings["provider_keys"];
    if (!keys.is_object()) keys = json::object();
    const auto new_key = body.find("provider_key");
    // A key is stored only when it is a nonempty string and there is an address, under the trimmed
    // address that read_provider_config looks it up by.
    if (new_key != body.end() && new_key->is_string() && !new_key->get<std::string>().empty() && !base.empty()) {
        keys[base] = *new_key;
    }
    const auto clear = body.find("provider_key_clear");
    // The clearing comes after the storing, so a request carrying both a new key and
    // provider_key_clear ends with no key; the kept secret at that key's pointer is dropped too.
    if (clear != body.end() && *clear == true) {
        keys.erase(base);
        agent_state.kept_secrets.erase(provider_key_place(base));
    }
}

void merge_settings_request(const json& body) {
    // A null body changes nothing.
    if (body.is_null()) return;
    if (!body.is_object()) throw std::runtime_error("the settings must be a JSON object");
    const json defaults = default_settings();
    // Taken before the copy: the page gets this key blanked from settings_view, so an empty one
    // coming back means unchanged.
    const std::string kept_search_key = json_string_or_empty(agent_state.settings, "brave_api_key");
    for (const auto& [key, value] : body.items()) {
        // Only keys that default_settings has are copied, each replacing its whole value, and
        // "provider_keys" never is.
        if (key != "provider_keys" && defaults.contains(key)) agent_state.settings[key] = value;
    }
    const auto search_key = body.find("brave_api_key");
    if (search_key != body.end() && *search_key == "") {
        const auto clear = body.find("brave_key_clear");
        if (clear != body.end() && *clear == true) {
            agent_state.kept_secrets.erase("/brave_api_key");
        } else {
            // An empty search key without brave_key_clear true puts the stored key back; with it,
            // the empty key stays and its kept secret is dropped.
            agent_state.settings["brave_api_key"] = kept_search_key;
        }
    }
    if (body.contains("provider")) merge_provider(body);
    const auto permissions = agent_state.settings.find("permissions");
    if (permissions != agent_state.settings.end() && permissions->is_object()) {
        for (auto& [group, value] : permissions->items()) {
            // Any value but "allow", "ask" or "deny" is rewritten in place, so "maybe" or a number
            // becomes "ask".
            if (value != "allow" && value != "ask" && value != "deny") value = "ask";
        }
    }
}

// The error_code overloads never throw; a create_directories failure is ignored and only
// is_directory decides.
void make_project_folder() {
    const std::filesystem::path folder = project_folder();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (!std::filesystem::is_directory(folder, error)) {
        throw std::runtime_error("the project folder doesn't exist and can't be created");
    }
}

}  // namespace

void handle_agent_state(const httplib::Request& req, httplib::Response& res) {
    json reply;
    try {
        // The lock ends with the try block, so both replies are written after it is released.
        std::lock_guard<std::mutex> lock(agent_state.agent_mutex);
        reply = agent_state_reply();
    } catch (const std::exception& error) {
        reply_json(res, 500, json{{"error", error.what()}}, utf8_check::replacing);
        return;
    }
    reply_json(res, 200, reply, utf8_check::replacing);
}

void handle_agent_settings(const httplib::Request& req, httplib::Response& res) {
    // Checked before parsing and before the lock; the text reads "request body larger than 1 MB"
    // because 1 << 20 shifted right by 20 is 1.
    if (req.body.size() > settings_body_limit) {
        const std::string text = "request body larger than " + std::to_string(settings_body_limit >> 20) + " MB";
        reply_json(res, 413, json{{"error", text}}, utf8_check::strict);
        return;
    }
    try {
        // Only the members that can change the settings are built.
        const json defaults = default_settings();
        // Besides the settings keys, only the three flags read by merge_settings_request and
        // merge_provider pass.
        const agent_body parsed = parse_agent_body(req.body, [&defaults](const std::string& name) {
            return (name != "provider_keys" && defaults.contains(name)) || name == "brave_key_clear" ||
                   name == "provider_key" || name == "provider_key_clear";
        });
        const json& body = parsed.value;
        std::lock_guard<std::mutex> lock(agent_state.agent_mutex);
        // Snapshots for the rollback below, taken under the lock so that no other request's change
        // is lost or restored.
        const json saved = agent_state.settings;
        const auto saved_secrets = agent_state.kept_secrets;
        const json servers_before = agent_state.settings.value("mcpServers", json::object());
        try {
            merge_settings_request(body);
            make_project_folder();
            if (!settings_text_fits(agent_state.settings, max_settings_text_bytes)) {
                throw std::runtime_error("the settings would take more than " +
                                         std::to_string(max_settings_text_bytes >> 20) + " MB in " +
                                         agent_state.settings_path.filename().string());
            }
            save_settings();
        } catch (...) {
            agent_state.settings = saved;
            agent_state.kept_secrets = saved_secrets;
            throw;
        }
        // Compared only after a successful save, so a rolled-back request never resets
        // connectors_started.
        if (agent_state.settings.value("mcpServers", json::object()) != servers_before) {
            agent_state.connectors_started = false;
        }
    } catch (const std::exception& error) {
        reply_json(res, agent_error_status(error), json{{"error", error.what()}}, utf8_check::strict);
        return;
    }
    reply_json(res, 200, json{{"ok", true}}, utf8_check::strict);
}
