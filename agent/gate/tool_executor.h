// The tool executor: runs one tool call of the agent by name and returns the tool's result as one JSON value.
// It answers no HTTP, asks no permission (the gate, agent/gate/tool_gate.h, has decided) and keeps no state; everything
// it returns or throws is addressed to the language model that made the call.
//
// Threads: called on the request's HTTP worker thread with project_override set by the gate; several calls run at
// once. The caller must not hold agent_state.agent_mutex: a tool takes it itself for short reads of shared state.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// Runs the handler of the tool table's row (agent/gate/tool_table.h) whose name equals `name` (whole, byte for byte)
// with `arguments`; a connector tool key ("mcp__...") runs the connector call. Throws std::runtime_error
// "unknown tool " + name for any other name; otherwise whatever the handler throws passes through.
nlohmann::json execute_agent_tool(const std::string& name, const nlohmann::json& arguments);
