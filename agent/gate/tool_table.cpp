/*
 * Holds the agent's tool table, with one row per built-in tool: its name, permission group, when
 * it is offered, the description and parameter schema the model reads, its handler and its summary
 * form. The table is built once on first use and only read after that. find_agent_tool searches it
 * by exact name, and agent_tool_definitions turns the rows currently offered into function
 * definitions for the model. A few handlers here read arguments or settings before they call into
 * the tools' own files.
 */
#include "agent/gate/tool_table.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "agent/content/document_extraction.h"
#include "agent/gate/call_summary.h"
#include "agent/tools/connector_tools.h"
#include "agent/tools/file_tools.h"
#include "agent/tools/project_paths.h"
#include "agent/tools/shell_command.h"
#include "agent/tools/skill_tools.h"
#include "agent/tools/tool_arguments.h"
#include "agent/tools/web_tools.h"
#include "common/json_members.h"
#include "common/process_state.h"
#include "common/settings_file.h"
#include "connectors/connector_registry.h"
#include "connectors/skill_folder.h"

using nlohmann::json;

namespace {

// Builds the JSON Schema fragment for one parameter; the second form adds the description the
// model sees.
json typed(const char* type) { return json{{"type", type}}; }

json typed(const char* type, const char* description) { return json{{"type", type}, {"description", description}}; }

// Handlers that read their arguments here before they call into the tool's own file.

// read_document: the text of a document, a page of 20000 bytes from "offset". Whether the path lies inside the
// project is not looked at here: the gate has asked for an outside path. A path that a link leads out of the project
// after the gate judged it inside is not read (see project_target).
json read_document_tool(const json& arguments) {
    // target is declared outside the block so that it outlives the lock: only the path resolution
    // runs under project_folder_lock, and the extraction runs after it is released.
    project_target target;
    {
        project_folder_lock lock;
        target = resolve_project_target(required_text(arguments, "path"));
    }
    const std::filesystem::path& path = target.path;
    // led_out is checked before anything is read, so a path whose link leaves the project reaches
    // no extraction.
    if (target.led_out) throw std::runtime_error(link_leads_out("cannot read", target));
    // A negative offset reads as 0: -50 starts at the beginning of the document.
    const int64_t offset = std::max<int64_t>(optional_integer(arguments, "offset", 0), 0);
    // The extraction gets a scratch folder under the app data folder and the target's boundary,
    // and read_document_page cuts the page starting at offset.
    return read_document_page(extract_document_text(path, app_data_folder() / "tmp", {}, target.boundary), offset,
                              path.string());
}

// run_command: the time limit is read (and clamped) before the command.
json run_command_tool(const json& arguments) {
    // Clamped to 5..1800 seconds: 3 becomes 5, 5000 becomes 1800, and a missing value gives 120.
    const int64_t timeout_s = clamp_integer(optional_integer(arguments, "timeout_s", 120), 5, 1800);
    return run_shell_command(required_text(arguments, "command"), int(timeout_s));
}

// web_search with the Brave Search key as the settings hold it now, copied out under the lock.
json web_search_with_settings_key(const json& arguments) {
    std::string key;
    {
        // The lock is held only while the key is copied, so a slow search never holds agent_mutex,
        // and a key changed in the settings takes effect from the next call.
        std::lock_guard<std::mutex> lock(agent_state.agent_mutex);
        key = json_string_or_empty(agent_state.settings, "brave_api_key");
    }
    return web_search_tool(arguments, key);
}

// Goes through the same connector call path as connector tool keys, passing "use_connector" as the
// name.
json use_connector_tool(const json& arguments) { return call_connector_tool("use_connector", arguments); }

// The rows in the table's order. Descriptions and parameter names are what the model reads: a handler reads the
// same argument keys.
std::vector<agent_tool> build_tool_table() {
    using o = tool_offer;
    // Row order is the order of the definitions the model receives. Each row gives name, group,
    // offer, description, properties, required keys, handler and summary form, in that order.
    return {
        {"list_dir", "read", o::always,
         R"(List the files and folders in a folder of the project (path relative to the project folder; "." = the project folder). depth 2-4 shows subfolders as a tree.)",
         {{"path", typed("string")}, {"depth", typed("integer", "1 (default) to 4")}}, {"path"},
         list_dir_tool, path_summary},
        {"search_files", "read", o::always,
         R"(Search the text of the project's files. Returns file:line: text for each match. Plain text match ignores case; set regex true for a regular expression. glob limits file names, e.g. "*.js".)",
         {{"query", typed("string")}, {"path", typed("string")}, {"glob", typed("string")},
          {"regex", typed("boolean")}},
         {"query"}, search_files_tool, arguments_summary},
        {"read_file", "read", o::always,
         "Read a text file. Returns numbered lines. Use offset/limit (line numbers) for long files.",
         {{"path", typed("string")}, {"offset", typed("integer")}, {"limit", typed("integer")}}, {"path"},
         read_file_tool, path_summary},
        {"read_document", "read", o::always,
         "Read a file read_file can't: PDF, Word (.docx), Excel (.xlsx), PowerPoint (.pptx), OpenDocument, pictures "
         "(the words in them, by OCR; you can't see images) and video/audio (length and size only). Returns its text.",
         {{"path", typed("string")}, {"offset", typed("integer", "character to start at, for long documents")}},
         {"path"}, read_document_tool, path_summary},
        {"write_file", "write", o::always,
         "Create a file or replace its whole content. Folders are created as needed.",
         {{"path", typed("string")}, {"content", typed("string")}}, {"path", "content"},
         write_file_tool, write_file_summary},
        {"edit_file", "write", o::always,
         "Replace one exact piece of text in a file. old_text must appear exactly once; include enough surrounding "
         "lines to make it unique.",
         {{"path", typed("string")}, {"old_text", typed("string")}, {"new_text", typed("string")}},
         {"path", "old_text", "new_text"}, edit_file_tool, edit_file_summary},
        {"run_command", "command", o::always, run_command_description(),
         {{"command", typed("string")}, {"timeout_s", typed("integer", "default 120, max 1800")}}, {"command"},
         run_command_tool, command_summary},
        {"web_search", "web", o::always, "Search the web. Returns titles, links and short snippets.",
         {{"query", typed("string")}}, {"query"}, web_search_with_settings_key, query_summary},
        {"fetch_url", "web", o::always,
         "Download a web page and return its readable text (or raw text for JSON and plain text).",
         {{"url", typed("string")}}, {"url"}, fetch_url_tool, url_summary},
        {"preview_url", "read", o::always,
         "Get the address where the user can open an HTML file of the project in their browser.",
         {{"path", typed("string")}}, {"path"}, preview_url_tool, arguments_summary},
        {"find_connectors", "web", o::always,
         "Search Mivra's list of ready-made connectors (MCP servers: GitHub, Notion, a browser, databases, search, "
         "...) that give you new tools. Returns each one's id, what it needs (API keys, folders) and whether it is "
         "installed.",
         {{"query", typed("string", "words to look for; empty lists all")}}, {},
         find_connectors_tool, query_summary},
        {"add_connector", "setup", o::always,
         "Add and start a connector, so its tools are yours from the next step on. Use id from find_connectors with "
         "values for its fields (ask the user for keys or tokens first; never invent them). Or url for a remote MCP "
         "server, or command + args + env for any other MCP server.",
         {{"id", typed("string")},
          {"values", typed("object", "field key -> value")},
          {"name", typed("string", "optional short name")},
          {"url", typed("string")},
          {"command", typed("string")},
          {"args", {{"type", "array"}, {"items", typed("string")}}},
          {"env", typed("object")}},
         {}, add_connector_tool, add_connector_summary},
        {"remove_connector", "setup", o::always, "Remove a connector by its name.",
         {{"name", typed("string")}}, {"name"}, remove_connector_tool, remove_connector_summary},
        {"find_skills", "web", o::always,
         "Search the skills that can be installed (instruction packs for tasks like PDFs, Word or PowerPoint files, "
         "web design, testing websites, building MCP servers). Returns name, description, link and whether it is "
         "installed.",
         {{"query", typed("string")}}, {}, find_skills_tool, query_summary},
        {"install_skill", "setup", o::always,
         "Install a skill: url = a GitHub link to a skill folder (from find_skills or the user). Or write a new skill "
         "yourself with name, description (when to use it) and instructions (Markdown).",
         {{"url", typed("string")},
          {"name", typed("string")},
          {"description", typed("string")},
          {"instructions", typed("string")}},
         {}, install_skill_tool, install_skill_summary},
        {"load_skill", "skills", o::with_skills,
         "Load the instructions of a skill (listed in the system prompt) before doing a task it covers.",
         {{"name", typed("string")}}, {"name"}, load_skill_tool, arguments_summary},
        {"connector_tools", "read", o::with_connectors,
         "Show the tools of a connector (listed in the system prompt) with what each does and the arguments it "
         "takes. Call this before use_connector the first time you use a tool.",
         {{"connector", typed("string")}, {"tool", typed("string", "optional: just this tool")}}, {"connector"},
         connector_tools_tool, connector_tools_summary},
        {"use_connector", "mcp", o::with_connectors,
         "Call a connector's tool. arguments must match that tool's inputSchema from connector_tools.",
         {{"connector", typed("string")}, {"tool", typed("string")}, {"arguments", typed("object")}},
         {"connector", "tool"}, use_connector_tool, use_connector_summary},
    };
}

}  // namespace

const std::vector<agent_tool>& agent_tool_table() {
    // A function-local static: it is built on the first call, initialised once even when several
    // threads call first at the same time, and never rebuilt, so the pointers find_agent_tool
    // returns stay valid for the rest of the program.
    static const std::vector<agent_tool> table = build_tool_table();
    return table;
}

const agent_tool* find_agent_tool(const std::string& name) {
    // A linear search comparing whole names byte for byte. Connector tool keys and unknown names
    // have no row, so they give nullptr.
    for (const agent_tool& tool : agent_tool_table()) {
        if (tool.name == name) return &tool;
    }
    return nullptr;
}

// Only the prefix counts: "mcp__" alone, or any text after it, is a key, and no connector is
// looked up here.
bool is_connector_tool_key(const std::string& name) { return name.starts_with("mcp__"); }

json make_tool_definition(const std::string& name, const std::string& description, const json& properties,
                          const std::vector<std::string>& required) {
    // "required" is always present, as an empty array for a tool that requires no key, such as
    // find_connectors.
    json parameters = {{"type", "object"}, {"properties", properties}, {"required", json::array()}};
    for (const std::string& key : required) parameters["required"].push_back(key);
    // The function-tool shape: {"type":"function","function":{name, description, parameters}}.
    return {{"type", "function"},
            {"function", {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}};
}

json agent_tool_definitions() {
    // Computed again on every call, so a skill installed since the last build makes load_skill
    // appear in the next one.
    const bool skills = !list_installed_skills(skills_folder_in(agent_state.settings)).empty();
    // The pass runs on its own thread: this build still sees the index as it was, a later one lists the tools.
    if (!agent_state.connectors_started) start_all_connectors();
    // An empty connector index withholds connector_tools and use_connector from this list.
    const bool connectors = !agent_connectors().index.empty();
    json definitions = json::array();
    for (const agent_tool& tool : agent_tool_table()) {
        // Rows marked always are offered unconditionally, and the other rows only when their
        // condition holds. For example, with no installed skills and a non-empty connector index,
        // load_skill is left out while connector_tools and use_connector are offered.
        const bool offered = tool.offered == tool_offer::always ||
                             (tool.offered == tool_offer::with_skills && skills) ||
                             (tool.offered == tool_offer::with_connectors && connectors);
        if (offered) {
            definitions.push_back(make_tool_definition(tool.name, tool.description, tool.properties, tool.required));
        }
    }
    return definitions;
}
