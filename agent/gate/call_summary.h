// The short summary of a tool call that the agent page shows when it asks the user about the call. Each row of the
// tool table (agent/gate/tool_table.h) names its summary among the forms below.
//
// Missing or mistyped arguments read as "". A cut may fall inside a multi-byte character; the reply that carries
// the summary writes such a broken character as U+FFFD. None throws (except std::bad_alloc). Stateless.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// The summary of calling `name` with `arguments`: the summary of the tool's row, or arguments_summary for a name
// without a row (connector tool keys, names that are not tools).
std::string describe_tool_call(const std::string& name, const nlohmann::json& arguments);

// The first 300 bytes of the compact JSON of the whole arguments.
std::string arguments_summary(const nlohmann::json& arguments);
// "command", whole (run_command).
std::string command_summary(const nlohmann::json& arguments);
// "write " + path + " (" + byte length of "content" + " characters)".
std::string write_file_summary(const nlohmann::json& arguments);
// "edit " + path.
std::string edit_file_summary(const nlohmann::json& arguments);
// "path" (read_file, list_dir, read_document).
std::string path_summary(const nlohmann::json& arguments);
// "query" (web_search, find_connectors, find_skills).
std::string query_summary(const nlohmann::json& arguments);
// "url" (fetch_url).
std::string url_summary(const nlohmann::json& arguments);
// "add connector " + (id, else url, else command + " " + compact JSON of "args"), then " with " and each key of
// "values" followed by a blank (never the values).
std::string add_connector_summary(const nlohmann::json& arguments);
// "remove connector " + name.
std::string remove_connector_summary(const nlohmann::json& arguments);
// connector + " · " + tool + " " + the first 260 bytes of the compact JSON of "arguments".
std::string use_connector_summary(const nlohmann::json& arguments);
// connector, then " · " + tool when tool is not empty.
std::string connector_tools_summary(const nlohmann::json& arguments);
// "install skill " + (url, else name).
std::string install_skill_summary(const nlohmann::json& arguments);
