/*
 * Dispatches one tool call by exact name: a tool-table row first, then a connector tool key, and
 * otherwise an error.
 */
#include "agent/gate/tool_executor.h"

#include <stdexcept>

#include "agent/gate/tool_table.h"
#include "agent/tools/connector_tools.h"

using nlohmann::json;

json execute_agent_tool(const std::string& name, const json& arguments) {
    if (const agent_tool* tool = find_agent_tool(name)) return tool->run(arguments);
    if (is_connector_tool_key(name)) return call_connector_tool(name, arguments);
    throw std::runtime_error("unknown tool " + name);
}
