#include "agent/gate/tool_gate.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "agent/gate/call_summary.h"
#include "agent/gate/tool_executor.h"
#include "agent/gate/tool_table.h"
#include "agent/http/agent_body.h"
#include "agent/http/agent_reply.h"
#include "agent/tools/project_paths.h"
#include "common/process_state.h"
#include "common/sha_hasher.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// This thread's project_override for one request: set by the gate, cleared when the request is done however it
// ends. The server's worker threads are pooled, so a folder left behind would serve the next request of another
// chat.
class project_override_scope {
public:
    project_override_scope() = default;
    ~project_override_scope() { project_override.clear(); }
    project_override_scope(const project_override_scope&) = delete;
    project_override_scope& operator=(const project_override_scope&) = delete;
    void set(const std::string& folder) { project_override = folder; }
};

// Step "folder": a non-empty "folder" string must name an existing folder (links followed).
void take_chat_folder(const json& body, project_override_scope& scope) {
    if (!body.is_object()) return;
    const auto folder = body.find("folder");
    if (folder == body.end() || !folder->is_string()) return;
    const std::string& text = folder->get_ref<const std::string&>();
    if (text.empty()) return;
    std::error_code error;
    if (!fs::is_directory(fs::path(text), error)) {
        throw std::runtime_error("this chat's project folder no longer exists: " + text);
    }
    scope.set(text);
}

// The settings' decision for a group: "allow", "ask" or "deny"; any other stored value reads as "ask".
std::string stored_decision(const json& settings, const std::string& group) {
    if (group == "skills") return "allow";
    const auto permissions = settings.find("permissions");
    if (permissions == settings.end()) return "ask";
    const std::string value = permissions->value(group, std::string("ask"));
    return value == "allow" || value == "deny" ? value : "ask";
}

// The calls that the gate answered "needs_approval" while their "path" lay inside the project, each by a digest of
// its folder, name and arguments: an approval of such a call covers a call inside the project. When the call comes
// back approved but its path now lies outside (a folder of the project became a link to the outside meanwhile),
// the user never saw that, so it is asked again, marked outside. An ask is forgotten when its call comes back, and
// the oldest once max_asked_calls are pending (a call declined is never resent). [agent_state.agent_mutex]
constexpr size_t max_asked_calls = 256;

struct asked_inside_calls {
    std::deque<std::string> digests;  // oldest first

    void remember(const std::string& digest) {
        if (std::find(digests.begin(), digests.end(), digest) != digests.end()) return;
        if (digests.size() == max_asked_calls) digests.pop_front();
        digests.push_back(digest);
    }
    // True when `digest` was pending; it is forgotten.
    bool take(const std::string& digest) {
        const auto it = std::find(digests.begin(), digests.end(), digest);
        if (it == digests.end()) return false;
        digests.erase(it);
        return true;
    }
};

asked_inside_calls& asked_calls() {
    static asked_inside_calls calls;
    return calls;
}

// Feeds what is written through it to a hasher: the arguments are digested as they are serialised, never held as
// text a second time (a write_file's content can be as large as the body budget allows).
class digest_buffer : public std::streambuf {
public:
    explicit digest_buffer(sha_hasher& hasher) : hasher_(hasher) {}

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        hasher_.update(data, size_t(count));
        return count;
    }
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const char byte = traits_type::to_char_type(c);
            hasher_.update(&byte, 1);
        }
        return traits_type::not_eof(c);
    }

private:
    sha_hasher& hasher_;
};

// The digest of a call: its project folder, name and arguments. Empty when the arguments cannot be serialised
// (such a call is neither remembered nor matched).
std::string call_digest(const std::string& name, const json& arguments) {
    sha_hasher hasher(sha_algorithm::sha256);
    for (const std::string& part : {project_override, name}) {
        hasher.update(part.data(), part.size());
        hasher.update("", 1);
    }
    digest_buffer buffer(hasher);
    std::ostream out(&buffer);
    try {
        out << arguments;
    } catch (const json::exception&) {
        return {};
    }
    return hasher.finish_hex();
}

}  // namespace

std::string tool_permission_group(const std::string& name) {
    if (const agent_tool* tool = find_agent_tool(name)) return tool->group;
    return is_connector_tool_key(name) ? "mcp" : "";
}

std::string blocked_message(const std::string& group) {
    return "This tool is blocked in Mivra's settings (" + group + "). Tell the user what you wanted to do instead.";
}

void handle_agent_tool(const httplib::Request& req, httplib::Response& res) {
    project_override_scope scope;
    json reply = json::object();
    try {
        agent_body parsed = parse_agent_body(req.body, json_members_named({"folder", "name", "arguments", "approved"}));
        json& body = parsed.value;
        take_chat_folder(body, scope);
        const std::string name = body.at("name").get<std::string>();
        // Taken out of the body rather than copied: the budget holds the memory of one of them. Arguments given as
        // JSON text are parsed within the budget too, and their text goes once they are.
        json arguments = json::object();
        if (const auto given = body.find("arguments"); given != body.end()) arguments = std::move(*given);
        agent_body parsed_arguments;
        if (arguments.is_string()) {
            parsed_arguments = parse_agent_body(arguments.get_ref<const std::string&>());
            arguments = std::move(parsed_arguments.value);
        }
        bool approved = body.value("approved", false);
        const std::string group = tool_permission_group(name);

        std::string decision;
        bool outside = false;
        bool judged_path = false;
        {
            std::lock_guard<std::mutex> lock(agent_state.agent_mutex);
            if (group.empty()) throw std::runtime_error("unknown tool " + name);
            const json& settings = agent_state.settings;
            const bool full = settings.value("full_permission", false);
            decision = stored_decision(settings, group);
            if (full && decision != "deny") decision = "allow";
            // The tool runs without the lock: it finds the project folder through project_override, so the
            // settings' "workspace" is pinned here, as the decision saw it.
            if (project_override.empty()) {
                const auto workspace = settings.find("workspace");
                if (workspace != settings.end() && workspace->is_string()) scope.set(workspace->get<std::string>());
            }
            if (arguments.is_object()) {
                const auto path = arguments.find("path");
                if (path != arguments.end() && path->is_string()) {
                    bool inside = false;
                    resolve_in_project(path->get_ref<const std::string&>(), inside);
                    outside = !inside;
                    if (outside && !full && decision == "allow") decision = "ask";
                    judged_path = true;
                }
            }
        }
        if (judged_path && decision == "ask") {
            // Digested without the lock (the arguments may be large); the list of asks is read and changed under it.
            const std::string digest = call_digest(name, arguments);
            if (!digest.empty()) {
                std::lock_guard<std::mutex> lock(agent_state.agent_mutex);
                if (!approved && !outside) asked_calls().remember(digest);
                // Approved as a call inside the project, judged outside now: the user is asked again.
                if (approved && asked_calls().take(digest) && outside) approved = false;
            }
        }

        reply["summary"] = describe_tool_call(name, arguments);
        reply["group"] = group;
        if (outside) reply["outside_project"] = true;
        if (decision == "deny") {
            reply["status"] = "blocked";
            reply["result"] = blocked_message(group);
        } else if (decision == "ask" && !approved) {
            reply["status"] = "needs_approval";
        } else {
            // A call judged outside runs only when the user approved it or full permission is on: its tool may then
            // follow the path where it leads, links that leave the project included.
            std::optional<outside_call_scope> approved_outside;
            if (outside) approved_outside.emplace();
            reply["result"] = execute_agent_tool(name, arguments);
            reply["status"] = "ok";
        }
    } catch (const std::exception& error) {
        reply["status"] = "error";
        reply["result"] = std::string("error: ") + error.what();
    }
    reply_json(res, 200, reply, utf8_check::replacing);
}
