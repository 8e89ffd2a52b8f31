// The tool table: every function tool the agent backend offers to the model that drives the agent, one row per
// tool. A row holds all that the backend knows of a tool: its name, its permission group, when it is offered, the
// OpenAI-style definition the model reads, the handler that runs it and the summary the page shows when it asks
// the user. The four readers of a tool name take it from here: agent_tool_definitions (GET /agent/state),
// tool_permission_group (the gate), execute_agent_tool (the executor) and describe_tool_call (the summary), so a
// tool is added by adding its row.
//
// Connector tool keys (names that begin with "mcp__") have no row: the index of the running connectors makes them.
//
// Threads: the table is built once, on first use, and never changes; safe for concurrent use.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// When a tool is in the definitions the model receives.
enum class tool_offer {
    always,
    with_skills,      // at least one skill is installed
    with_connectors,  // the connector tool index has an entry
};

struct agent_tool {
    std::string name;
    std::string group;  // the permission group (agent/gate/tool_gate.h), never ""
    tool_offer offered;
    std::string description;         // what the model reads
    nlohmann::json properties;       // parameter name -> schema
    std::vector<std::string> required;
    // The handler: the tool's result for the model, or an exception whose text is meant for it.
    nlohmann::json (*run)(const nlohmann::json& arguments);
    // The call's summary (agent/gate/call_summary.h). Never throws on missing or mistyped arguments.
    std::string (*summary)(const nlohmann::json& arguments);
};

// The rows in the table's order: the fifteen fixed tools, then load_skill, then connector_tools and use_connector.
const std::vector<agent_tool>& agent_tool_table();

// The row whose name equals `name` (whole, byte for byte), or nullptr.
const agent_tool* find_agent_tool(const std::string& name);

// True for a connector tool key: a name whose first five bytes are "mcp__".
bool is_connector_tool_key(const std::string& name);

// {"function": {"description", "name", "parameters": {"properties", "required", "type": "object"}},
//  "type": "function"}; `required` becomes an array of strings, [] when empty.
nlohmann::json make_tool_definition(const std::string& name, const std::string& description,
                                    const nlohmann::json& properties, const std::vector<std::string>& required);

// The definitions the model receives, built anew at every call: the rows offered always, load_skill when at least
// one skill is installed, then connector_tools and use_connector when the connector tool index has an entry. When
// the connectors have not been started since the last change of their configuration, this launches the start pass
// (a thread; it does not wait for it), so a build sees the index as it was before.
// REQUIRES: agent_state.agent_mutex held.
nlohmann::json agent_tool_definitions();
