/*
 * Adds, saves, removes, enables and disables connector entries in the settings' "mcpServers"
 * object and keeps the running registry in step. add_connector_from_request builds a config from a
 * catalog id, a remote address or a raw command, normalises the name and hands it to
 * save_connector_entry. That validates it, starts the connector without holding agent_mutex, and
 * only then takes the lock to store the entry, save the settings and, once connectors have been
 * started, swap the new connector into the registry. Connectors taken out of the registry sit in a
 * local declared before the lock, so they are released after agent_mutex is.
 */
#include "connectors/connector_management.h"

#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/json_members.h"
#include "common/process_state.h"
#include "common/settings_file.h"
#include "connectors/connector.h"
#include "connectors/connector_catalog.h"
#include "connectors/connector_registry.h"
#include "platform/child_process.h"

namespace {

// Download page quoted in the messages for a missing runtime.
constexpr const char* node_site = "https://nodejs.org/en/download";

bool executable_on_search_path(const std::string& program) {
    // A program counts as installed when find_program locates it on the search path that connector
    // children get, which adds fixed folders to this process's start-up PATH.
    return !find_program(program, connector_search_path()).empty();
}

}  // namespace

bool connector_server_address_allowed(const std::string& url) {
    if (url.rfind("https://", 0) == 0) return true;
    for (const std::string host : {"http://localhost", "http://127.0.0.1"}) {
        if (url.rfind(host, 0) != 0) continue;
        if (url.size() == host.size()) return true;
        char next = url[host.size()];
        if (next == ':' || next == '/' || next == '?' || next == '#') return true;
    }
    return false;
}

namespace {

void validate_config(const nlohmann::json& config) {
    auto command = config.find("command");
    // The command must be a non-empty string; args and env are optional but, when present, must
    // hold only strings, since they are later read with get<std::string>.
    if (command == config.end() || !command->is_string() || command->get<std::string>().empty())
        throw std::runtime_error("a connector needs a command (for example npx or uvx)");
    auto args = config.find("args");
    if (args != config.end()) {
        if (!args->is_array()) throw std::runtime_error("args must be a list of strings");
        for (const auto& arg : *args) {
            if (!arg.is_string()) throw std::runtime_error("args must be a list of strings");
        }
    }
    auto env = config.find("env");
    if (env != config.end()) {
        if (!env->is_object()) throw std::runtime_error("env must be an object of strings");
        for (const auto& [name, value] : env->items()) {
            if (!value.is_string()) throw std::runtime_error("env values must be strings");
        }
    }
}

// The settings' "mcpServers" object, made one when it is missing or of another type. REQUIRES: agent_mutex.
nlohmann::json& servers_in_settings() {
    nlohmann::json& servers = agent_state.settings["mcpServers"];
    if (!servers.is_object()) servers = nlohmann::json::object();
    return servers;
}

// Forgets the secrets that could not be decrypted and were kept for the entry `name`: they belong to an entry that
// is gone or replaced. REQUIRES: agent_mutex.
void forget_kept_secrets(const std::string& name) {
    std::string escaped;
    // The name is escaped as in a JSON Pointer ("~" to "~0", "/" to "~1") to match the keys of
    // kept_secrets; e.g. "a/b" gives the prefix "/mcpServers/a~1b/". The trailing slash keeps
    // entry "ab" from matching keys of "abc".
    for (char c : name) escaped += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
    const std::string prefix = "/mcpServers/" + escaped + "/";
    auto& kept = agent_state.kept_secrets;
    // erase returns the following iterator, so the loop advances by hand only when nothing was
    // erased.
    for (auto it = kept.begin(); it != kept.end();) it = it->first.rfind(prefix, 0) == 0 ? kept.erase(it) : std::next(it);
}

// Takes the connector of that name out of the registry and its tool keys out of the index. REQUIRES: agent_mutex.
connector_ptr unregister_connector(const std::string& name) {
    auto& registry = agent_connectors().connectors;
    connector_ptr dropped;
    auto found = registry.find(name);
    if (found != registry.end()) {
        dropped = std::move(found->second);
        registry.erase(found);
    }
    // Called after the erase, it only removes this name's tool keys, since no registered connector
    // is left to add them back.
    index_connector_tools(name);
    // A removed or disabled connector's child ends now, even while calls still hold the connector (they end with
    // it); a replaced one lives on until its calls return, each bounded by its own time limit.
    if (dropped) end_connector_process(*dropped);
    // The caller keeps the pointer until agent_mutex is released, so the last reference does not
    // go while the lock is held.
    return dropped;
}

nlohmann::json save_connector_entry(const std::string& name, nlohmann::json config, bool new_entry) {
    // Validation throws before anything starts or is saved; "disabled" is erased so a stored entry
    // is enabled, which is how set_connector_enabled turns one back on.
    validate_config(config);
    config.erase("disabled");
    connector_ptr conn = new_connector(name, connector_log_path(name));
    // Started before agent_mutex is taken, so a slow start does not block other users of the lock;
    // its outcome is read from conn->error below.
    start_connector(*conn, config);

    connector_ptr replaced;  // declared before the lock: let go of after it is released
    std::lock_guard<std::mutex> hold(agent_state.agent_mutex);
    // The entry is stored even when the start failed, so a misconfigured connector stays listed
    // together with its error.
    servers_in_settings()[name] = config;
    // A new or replaced entry discards secrets kept for the old one; re-enabling passes false and
    // keeps them.
    if (new_entry) forget_kept_secrets(name);
    save_settings();
    // Before the first start_all_connectors there is no running registry: the connector started
    // above only reports whether it connects and is released on return, after the lock.
    if (agent_state.connectors_started) {
        auto& slot = agent_connectors().connectors[name];
        // The previous connector of that name moves into replaced and is released once the lock is
        // gone.
        replaced = std::move(slot);
        slot = std::move(conn);
        index_connector_tools(name);
        return connector_status(name);
    }
    nlohmann::json reply = {{"name", name}, {"connected", conn->error.empty()}};
    if (!conn->error.empty()) reply["error"] = conn->error;
    return reply;
}

}  // namespace

nlohmann::json find_runtimes() {
    // Each runtime is reported by the launcher its connectors use: npx for node, uvx for uv.
    return {{"node", executable_on_search_path("npx")}, {"uv", executable_on_search_path("uvx")}};
}

std::string normalise_connector_name(const std::string& text) {
    std::string name;
    for (char c : text) {
        // Keeps lowercase letters, digits, '-' and '_', lowers capitals, turns spaces into '-' and
        // drops all else; e.g. "My Files!" becomes "my-files" and "/usr/bin/node" becomes
        // "usrbinnode". An empty result or one over 40 characters is refused.
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            name += c;
        } else if (c >= 'A' && c <= 'Z') {
            name += char(c - 'A' + 'a');
        } else if (c == ' ') {
            name += '-';
        }
    }
    if (name.empty() || name.size() > 40)
        throw std::runtime_error("give the connector a short name (letters, digits, - or _)");
    return name;
}

nlohmann::json add_connector_from_request(const nlohmann::json& request) {
    std::string id = json_string_or_empty(request, "id");
    std::string url = json_string_or_empty(request, "url");
    std::string command = json_string_or_empty(request, "command");
    std::string name = json_string_or_empty(request, "name");
    nlohmann::json config;
    // One source is used, in the order id, url, command; later ones are ignored when an earlier
    // one is given.
    if (!id.empty()) {
        nlohmann::json entry = find_catalog_connector(id);
        std::string runtime = json_string_or_empty(entry, "runtime");
        nlohmann::json runtimes = find_runtimes();
        // The runtime is checked before any field is filled, so a missing runtime is reported
        // ahead of missing values.
        if (runtime == "node" && !runtimes["node"].get<bool>()) {
            throw std::runtime_error(std::string("this connector needs Node.js, which is not installed. Install it from ") +
                                     node_site +
                                     " (LTS) or with: sudo apt install nodejs npm, then add the connector again");
        }
        if (runtime == "python" && !runtimes["uv"].get<bool>()) {
            throw std::runtime_error(
                "this connector needs uv (Python), which is not installed. Install it with: "
                "sudo apt install pipx && pipx install uv, then add the connector again");
        }
        auto values = request.find("values");
        // Without "values" an empty object is used, so any field named in args or env fails with
        // "needs ...".
        config = connector_from_catalog(entry, values != request.end() ? *values : nlohmann::json::object());
        if (name.empty()) name = id;
    } else if (!url.empty()) {
        if (!connector_server_address_allowed(url)) throw std::runtime_error("the server address must start with https://");
        if (!find_runtimes()["node"].get<bool>())
            throw std::runtime_error(std::string("remote connectors need Node.js (") + node_site + ")");
        // A remote server is reached through npx running mcp-remote with the address as its last
        // argument, hence the node check.
        config = {{"command", "npx"}, {"args", {"-y", "mcp-remote", url}}};
        if (name.empty()) name = "remote";
    } else if (!command.empty()) {
        auto args = request.find("args");
        // Raw args and env are copied as given; validate_config rejects them later if they are not
        // strings.
        config = {{"command", command}, {"args", args != request.end() ? *args : nlohmann::json::array()}};
        auto env = request.find("env");
        if (env != request.end()) config["env"] = *env;
        // The default name is the catalog id, "remote" or the command itself, each still passed
        // through normalise_connector_name.
        if (name.empty()) name = command;
    } else {
        throw std::runtime_error("give either id (from find_connectors), url (a remote server), or command (+ args, env)");
    }
    // Saving under a name that already exists replaces that entry and its running connector.
    return save_connector(normalise_connector_name(name), config);
}

nlohmann::json save_connector(const std::string& name, const nlohmann::json& config) {
    return save_connector_entry(name, config, true);
}

nlohmann::json delete_connector(const std::string& name) {
    // Declared before the lock guard, so the removed connector is released after agent_mutex.
    connector_ptr dropped;  // let go of after the lock is released
    std::lock_guard<std::mutex> hold(agent_state.agent_mutex);
    nlohmann::json& servers = agent_state.settings["mcpServers"];
    // A missing or non-object "mcpServers", or an unknown name, is an error and changes nothing.
    if (!servers.is_object() || !servers.contains(name)) throw std::runtime_error("no connector named " + name);
    servers.erase(name);
    forget_kept_secrets(name);
    save_settings();
    dropped = unregister_connector(name);
    return {{"removed", name}};
}

nlohmann::json set_connector_enabled(const std::string& name, bool enabled) {
    nlohmann::json entry;
    {
        connector_ptr dropped;
        std::lock_guard<std::mutex> hold(agent_state.agent_mutex);
        nlohmann::json& servers = agent_state.settings["mcpServers"];
        if (!servers.is_object() || !servers.contains(name)) throw std::runtime_error("no connector named " + name);
        // Disabling marks the stored entry, keeps its kept secrets and stops the running
        // connector; returning leaves the block, releasing the lock before dropped.
        if (!enabled) {
            servers[name]["disabled"] = true;
            save_settings();
            dropped = unregister_connector(name);
            return {{"name", name}, {"enabled", false}};
        }
        // Enabling copies the entry and leaves the block before calling save_connector_entry,
        // which takes agent_mutex itself and erases the "disabled" mark; passing false keeps the
        // kept secrets.
        entry = servers[name];
    }
    return save_connector_entry(name, entry, false);
}
