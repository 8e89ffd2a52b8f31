// The tool table as the model receives it: the fixed tools in their order, the exact serialisation of their
// schemas, and descriptions that keep the quotes inside them; and every row in step with the gate, the executor
// and the call summary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/gate/call_summary.h"
#include "agent/gate/tool_gate.h"
#include "agent/gate/tool_table.h"
#include "agent/tools/shell_command.h"
#include "common/process_state.h"
#include "connectors/connector_registry.h"
#include "fixtures/temp_folder.h"

using nlohmann::json;

namespace {

// Holds agent_mutex across the reset and the call, so the settings and the started flag can't
// change while agent_tool_definitions reads them. Empty settings give the table with no skills
// folder configured.
json fixed_table() {
    std::lock_guard<std::mutex> lock(agent_state.agent_mutex);
    agent_state.settings = json::object();
    agent_state.connectors_started = true;  // no start pass from a unit test
    return agent_tool_definitions();
}

// The whole table as the model receives it with one skill installed and one connector tool indexed.
json full_table(const temp_folder& skills) {
    // The skill folder is written before the lock is taken. Its SKILL.md front matter names the
    // skill "notes" with a one-letter description.
    std::filesystem::create_directories(skills / "notes");
    write_text(skills / "notes" / "SKILL.md", "---\nname: notes\ndescription: d\n---\nbody\n");
    std::lock_guard<std::mutex> lock(agent_state.agent_mutex);
    agent_state.settings = {{"skills_dir", skills.path.string()}};
    agent_state.connectors_started = true;
    // One connector key is indexed by hand for the call. The index entry and the settings are both
    // cleared again before returning, so later tests that build the table see none of this state.
    agent_connectors().index["mcp__files__read"] = tool_ref{"files", "read"};
    json table = agent_tool_definitions();
    agent_connectors().index.clear();
    agent_state.settings = json::object();
    return table;
}

// Returns the address of the matching row inside `table`, or nullptr if no row has that name. The
// pointer lives only as long as `table`, and the callers dereference it directly, relying on the
// name being there.
const json* find_tool(const json& table, const std::string& name) {
    for (const json& tool : table) {
        if (tool["function"]["name"] == name) return &tool;
    }
    return nullptr;
}

}  // namespace

TEST(ToolTable, FifteenFixedToolsInOrder) {
    const json table = fixed_table();
    std::vector<std::string> names;
    for (const json& tool : table) names.push_back(tool["function"]["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"list_dir", "search_files", "read_file", "read_document", "write_file",
                                               "edit_file", "run_command", "web_search", "fetch_url", "preview_url",
                                               "find_connectors", "add_connector", "remove_connector", "find_skills",
                                               "install_skill"}));
    // These four take no required arguments, and their "required" must still serialise as an empty
    // array rather than be left out.
    for (const char* name : {"find_connectors", "add_connector", "find_skills", "install_skill"}) {
        EXPECT_EQ(find_tool(table, name)->at("function")["parameters"]["required"], json::array()) << name;
    }
}

// nlohmann::json stores objects in sorted key order, so dump() puts "description" before "name"
// and "type" last. The expected strings are written in that order.
TEST(ToolTable, SerialisedExactly) {
    const json table = fixed_table();
    EXPECT_EQ(find_tool(table, "remove_connector")->dump(),
              R"({"function":{"description":"Remove a connector by its name.","name":"remove_connector",)"
              R"("parameters":{"properties":{"name":{"type":"string"}},"required":["name"],"type":"object"}},)"
              R"("type":"function"})");
    const json& add = find_tool(table, "add_connector")->at("function")["parameters"]["properties"];
    EXPECT_EQ(add["args"].dump(), R"({"items":{"type":"string"},"type":"array"})");
    EXPECT_EQ(add["values"].dump(), R"({"description":"field key -> value","type":"object"})");
    // The comparison is against the decoded string, so the escaped quotes around "." must come
    // through as literal quote characters.
    EXPECT_EQ(find_tool(table, "list_dir")->at("function")["description"],
              "List the files and folders in a folder of the project (path relative to the project folder; \".\" = "
              "the project folder). depth 2-4 shows subfolders as a tree.");
    EXPECT_EQ(find_tool(table, "search_files")->at("function")["description"],
              "Search the text of the project's files. Returns file:line: text for each match. Plain text match "
              "ignores case; set regex true for a regular expression. glob limits file names, e.g. \"*.js\".");
    // The shell named is the one that runs the command.
    EXPECT_EQ(find_tool(table, "run_command")->at("function")["description"],
              "Run a " + command_shell_name() +
                  " command in the project folder and return its output and exit code. Don't start servers or "
              "programs that keep running (they are stopped at the timeout); websites are previewed with "
              "preview_url.");
    // Only timeout_s carries a description; command is a bare string property.
    EXPECT_EQ(find_tool(table, "run_command")->at("function")["parameters"]["properties"].dump(),
              R"({"command":{"type":"string"},"timeout_s":{"description":"default 120, max 1800","type":"integer"}})");
}

// The table's rows, the groups the gate gives and the tools offered: a tool left out of any of them fails here.
TEST(ToolTable, EveryToolInEveryUse) {
    // Expected name and permission group of each row, in table order: the fifteen fixed tools,
    // then load_skill, connector_tools and use_connector, eighteen in all.
    struct row {
        const char* name;
        const char* group;
    };
    const row rows[] = {
        {"list_dir", "read"},         {"search_files", "read"},   {"read_file", "read"},
        {"read_document", "read"},    {"write_file", "write"},    {"edit_file", "write"},
        {"run_command", "command"},   {"web_search", "web"},      {"fetch_url", "web"},
        {"preview_url", "read"},      {"find_connectors", "web"}, {"add_connector", "setup"},
        {"remove_connector", "setup"}, {"find_skills", "web"},    {"install_skill", "setup"},
        {"load_skill", "skills"},     {"connector_tools", "read"}, {"use_connector", "mcp"},
    };
    const std::vector<agent_tool>& tools = agent_tool_table();
    // ASSERT rather than EXPECT, because the loop indexes rows[i] up to tools.size() and would
    // read past the array on a mismatch.
    ASSERT_EQ(tools.size(), std::size(rows));
    for (size_t i = 0; i < tools.size(); ++i) {
        const agent_tool& tool = tools[i];
        EXPECT_EQ(tool.name, rows[i].name);
        EXPECT_EQ(tool.group, rows[i].group) << tool.name;
        EXPECT_EQ(tool_permission_group(tool.name), tool.group) << tool.name;
        // The lookup must return the row itself, by address, not an equal copy.
        EXPECT_EQ(find_agent_tool(tool.name), &tool) << tool.name;
        EXPECT_NE(tool.run, nullptr) << tool.name;
        // Stops the row here on a null summary, since the next lines call it.
        ASSERT_NE(tool.summary, nullptr) << tool.name;
        // One argument object with path, query and name covers the keys the summaries read.
        // describe_tool_call must reach the same summary as the row's own pointer.
        const json arguments = {{"path", "p"}, {"query", "q"}, {"name", "n"}};
        EXPECT_EQ(describe_tool_call(tool.name, arguments), tool.summary(arguments)) << tool.name;
        // Every required key must also be a declared property.
        for (const std::string& key : tool.required) EXPECT_TRUE(tool.properties.contains(key)) << tool.name << key;
    }

    temp_folder skills;
    // With one skill installed and one connector key indexed, the model's table has exactly one
    // definition per row, in the same order, each with a non-empty description.
    const json table = full_table(skills);
    ASSERT_EQ(table.size(), tools.size());
    for (size_t i = 0; i < tools.size(); ++i) {
        EXPECT_EQ(table[i]["function"]["name"], tools[i].name);
        EXPECT_FALSE(table[i]["function"]["description"].get<std::string>().empty()) << tools[i].name;
    }
    // Connector tool keys have no row: the gate and the summary still know them.
    EXPECT_EQ(find_agent_tool("mcp__files__read"), nullptr);
    // full_table removed this key from the index before returning, yet the gate still gives it the
    // mcp group.
    EXPECT_EQ(tool_permission_group("mcp__files__read"), "mcp");
}
