/*
 * Builds the one-line summaries that describe a tool call to the user. Each form reads a few
 * arguments through json_string_or_empty and joins them with fixed words. describe_tool_call picks
 * the form named by the tool's table row and falls back to a byte-capped compact JSON dump of all
 * the arguments.
 */
#include "agent/gate/call_summary.h"

#include "agent/gate/tool_table.h"
#include "common/json_members.h"

using nlohmann::json;

namespace {

// " · ": a blank, U+00B7 MIDDLE DOT and a blank.
constexpr const char* middle_dot = " \xC2\xB7 ";

// Compact JSON, keys in ascending order (the library's object keeps them so).
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// substr with a count past the end returns the whole text, so short text stays unchanged.
std::string first_bytes(const std::string& text, size_t count) { return text.substr(0, count); }

std::string arg(const json& arguments, const char* key) { return json_string_or_empty(arguments, key); }

}  // namespace

std::string describe_tool_call(const std::string& name, const json& arguments) {
    const agent_tool* tool = find_agent_tool(name);
    return tool ? tool->summary(arguments) : arguments_summary(arguments);
}

std::string arguments_summary(const json& arguments) { return first_bytes(compact(arguments), 300); }

std::string command_summary(const json& arguments) { return arg(arguments, "command"); }

std::string write_file_summary(const json& arguments) {
    // size() counts bytes, not characters: a content of "héllo" reports 6.
    return "write " + arg(arguments, "path") + " (" + std::to_string(arg(arguments, "content").size()) +
           " characters)";
}

std::string edit_file_summary(const json& arguments) { return "edit " + arg(arguments, "path"); }

std::string path_summary(const json& arguments) { return arg(arguments, "path"); }

std::string query_summary(const json& arguments) { return arg(arguments, "query"); }

std::string url_summary(const json& arguments) { return arg(arguments, "url"); }

std::string add_connector_summary(const json& arguments) {
    // The target falls back from id to url to command. For example,
    // {"command":"npx","args":["-y","srv"]} gives "add connector npx ["-y","srv"]".
    std::string target = arg(arguments, "id");
    if (target.empty()) target = arg(arguments, "url");
    if (target.empty()) {
        target = arg(arguments, "command") + " ";
        if (arguments.is_object() && arguments.contains("args")) target += compact(arguments["args"]);
    }
    std::string summary = "add connector " + target;
    if (arguments.is_object()) {
        const auto values = arguments.find("values");
        if (values != arguments.end() && values->is_object() && !values->empty()) {
            summary += " with ";
            // Only the keys are written, in the object's ascending order. For example, values
            // {"token":…, "api_key":…} adds " with api_key token ".
            for (const auto& [key, ignored] : values->items()) summary += key + " ";
        }
    }
    return summary;
}

std::string remove_connector_summary(const json& arguments) { return "remove connector " + arg(arguments, "name"); }

std::string use_connector_summary(const json& arguments) {
    std::string summary = arg(arguments, "connector") + middle_dot + arg(arguments, "tool") + " ";
    if (arguments.is_object()) {
        const auto inner = arguments.find("arguments");
        // A missing "arguments" leaves the summary ending in the blank after the tool.
        if (inner != arguments.end()) summary += first_bytes(compact(*inner), 260);
    }
    return summary;
}

std::string connector_tools_summary(const json& arguments) {
    const std::string tool = arg(arguments, "tool");
    // Without a tool the separator is left out: "github", not "github · ".
    return arg(arguments, "connector") + (tool.empty() ? "" : middle_dot + tool);
}

std::string install_skill_summary(const json& arguments) {
    const std::string url = arg(arguments, "url");
    return "install skill " + (url.empty() ? arg(arguments, "name") : url);
}
