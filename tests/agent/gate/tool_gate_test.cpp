// The permission gate in-process: the permission groups, the call summaries, and the decision of
// handle_agent_tool for every combination of permission, full_permission, an outside path and approval, with the
// reply's shape and the folder rules. The tools themselves run on a real project tree.
#include "agent/gate/tool_gate.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "agent/gate/call_summary.h"
#include "agent/project_tree.h"
#include "agent/tools/project_paths.h"
#include "common/settings_file.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Settings and a page token of agent_state for one test; the project folder is the settings' "workspace".
struct gate_fixture {
    // The tree is built before the constructor body runs, so its root can become the settings'
    // "workspace"; `outside` holds files that the gate must judge as outside the project.
    project_tree project;
    gate_fixture() {
        // A chat folder left over from an earlier test would replace the workspace; call() expects
        // this to be empty again after every request.
        project_override.clear();
        agent_state.page_token = "0123456789abcdef0123456789abcdef";
        agent_state.port = 8080;
        agent_state.served_locally = true;
        // Each test starts from the defaults and then overwrites only the permissions,
        // full_permission or skills_dir it needs.
        agent_state.settings = default_settings();
        agent_state.settings["workspace"] = project.root.string();
        // The inside file that read_file returns as "1\talpha\n"; o.txt is the outside one, read
        // as "1\toutside\n".
        project.file("a.txt", "alpha\n");
        write_text(project.outside / "o.txt", "outside\n");
    }
    // Clearing the settings keeps one test's permissions out of the next, since agent_state is
    // shared.
    ~gate_fixture() { agent_state.settings = nullptr; }

    // POST /agent/tool with `body` as the page sends it; the reply's JSON (status 200 is checked).
    json call(const std::string& body) const {
        // The request is built in memory and handed straight to handle_agent_tool, with no server
        // or socket involved.
        httplib::Request req;
        req.method = "POST";
        req.path = "/agent/tool";
        req.body = body;
        req.headers.emplace("Host", "127.0.0.1:8080");
        req.headers.emplace("X-Mivra-Token", agent_state.page_token);
        httplib::Response res;
        handle_agent_tool(req, res);
        // Every reply is sent with status 200, including blocked calls, errors and calls that need
        // approval; the outcome is in the JSON "status".
        EXPECT_EQ(res.status, 200) << body;
        EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
        // The "folder" of a request lasts only for that request, whether the tool succeeded,
        // failed or was never run.
        EXPECT_TRUE(project_override.empty()) << "the project folder outlived the request " << body;
        return json::parse(res.body);
    }
    // A JSON body is sent as its dumped text, just as the page sends it.
    json call(const json& body) const { return call(body.dump()); }
};

// The JSON library's error texts begin with a bracketed tag; this keeps what follows the ']' and
// its space. With no ']', npos + 2 wraps to 1 and only the first character is dropped.
std::string text_after_bracket(const std::string& text) { return text.substr(text.find(']') + 2); }

}  // namespace

// The rows show that names match exactly and case-sensitively, that any name starting with "mcp__"
// is "mcp" even with nothing after it, and that an unknown name has the empty group.
TEST(ToolGate, PermissionGroups) {
    const std::pair<const char*, const char*> rows[] = {
        {"list_dir", "read"},          {"read_file", "read"},         {"preview_url", "read"},
        {"search_files", "read"},      {"read_document", "read"},     {"connector_tools", "read"},
        {"write_file", "write"},       {"edit_file", "write"},        {"run_command", "command"},
        {"web_search", "web"},         {"fetch_url", "web"},          {"find_connectors", "web"},
        {"find_skills", "web"},        {"load_skill", "skills"},      {"add_connector", "setup"},
        {"remove_connector", "setup"}, {"install_skill", "setup"},    {"use_connector", "mcp"},
        {"mcp__github__create_issue", "mcp"}, {"mcp__", "mcp"},       {"mcp_x", ""},
        {"MCP__x", ""},                {"Read_File", ""},             {"read_file ", ""},
        {"nope", ""},                  {"", ""},
    };
    for (const auto& [name, group] : rows) EXPECT_EQ(tool_permission_group(name), group) << name;
}

TEST(ToolGate, CallSummaries) {
    // The separator between a connector's name and its tool name in use_connector and
    // connector_tools summaries.
    const std::string dot = " \xC2\xB7 ";
    // 400 characters is longer than both cuts, 260 for use_connector arguments and 300 for the
    // generic JSON summary.
    const std::string long_query(400, 'q');
    // The write size counts bytes, so the two-byte content gives "2 characters", and a non-string
    // path shows as empty. add_connector lists only the keys of "values", never the values, in the
    // JSON object's sorted order, each followed by a space. Tools without their own form are
    // summarised as the dumped arguments, cut to 300.
    const std::pair<std::pair<const char*, json>, std::string> rows[] = {
        {{"run_command", {{"command", "ls -la && echo done"}}}, "ls -la && echo done"},
        {{"write_file", {{"path", "a/b.txt"}, {"content", "abc"}}}, "write a/b.txt (3 characters)"},
        {{"write_file", {{"path", "u.txt"}, {"content", "\xC3\xA9"}}}, "write u.txt (2 characters)"},
        {{"write_file", {{"path", 5}}}, "write  (0 characters)"},
        {{"edit_file", {{"path", "x.js"}, {"old_text", "a"}}}, "edit x.js"},
        {{"read_file", {{"path", "r.md"}}}, "r.md"},
        {{"list_dir", json::object()}, ""},
        {{"read_document", {{"path", "d.pdf"}}}, "d.pdf"},
        {{"web_search", {{"query", "weather"}}}, "weather"},
        {{"find_connectors", {{"query", "git"}}}, "git"},
        {{"find_skills", json::array()}, ""},
        {{"fetch_url", {{"url", "https://example.com/"}}}, "https://example.com/"},
        {{"add_connector", {{"id", "github"}, {"values", {{"TOKEN", "secret"}, {"DIR", "/x"}}}}},
         "add connector github with DIR TOKEN "},
        {{"add_connector", {{"url", "https://mcp.example/"}, {"values", json::object()}}},
         "add connector https://mcp.example/"},
        {{"add_connector", {{"command", "npx"}, {"args", {"-y", "server"}}}}, "add connector npx [\"-y\",\"server\"]"},
        {{"add_connector", {{"command", "uvx"}}}, "add connector uvx "},
        {{"remove_connector", {{"name", "files"}}}, "remove connector files"},
        {{"use_connector", {{"connector", "gh"}, {"tool", "list"}}}, "gh" + dot + "list "},
        {{"use_connector", {{"connector", "gh"}, {"tool", "list"}, {"arguments", {{"b", 1}, {"a", "x"}}}}},
         "gh" + dot + "list {\"a\":\"x\",\"b\":1}"},
        {{"use_connector", {{"connector", "gh"}, {"tool", "t"}, {"arguments", {{"q", long_query}}}}},
         "gh" + dot + "t " + ("{\"q\":\"" + long_query).substr(0, 260)},
        {{"connector_tools", {{"connector", "gh"}}}, "gh"},
        {{"connector_tools", {{"connector", "gh"}, {"tool", "search"}}}, "gh" + dot + "search"},
        {{"install_skill", {{"url", "https://github.com/o/r/tree/main/s"}, {"name", "n"}}},
         "install skill https://github.com/o/r/tree/main/s"},
        {{"install_skill", {{"name", "notes"}}}, "install skill notes"},
        {{"search_files", {{"query", "x"}, {"regex", true}}}, "{\"query\":\"x\",\"regex\":true}"},
        {{"search_files", {{"query", long_query}}}, ("{\"query\":\"" + long_query).substr(0, 300)},
        {{"preview_url", {{"path", "i.html"}}}, "{\"path\":\"i.html\"}"},
        {{"mcp__a__b", {{"k", "v"}}}, "{\"k\":\"v\"}"},
        {{"nope", "text"}, "\"text\""},
    };
    for (const auto& [call, summary] : rows) {
        // The tool name and the dumped arguments are printed with a failure, so the failing row
        // can be identified.
        EXPECT_EQ(describe_tool_call(call.first, call.second), summary) << call.first << " " << call.second.dump();
    }
}

// Calls read_file under every permission mode with and without full_permission, an outside path
// and approval.
TEST(ToolGate, TheDecisionTable) {
    gate_fixture gate;
    const std::string outside = (gate.project.outside / "o.txt").string();
    struct row {
        const char* permission;  // the "read" permission
        bool full;
        bool path_outside;
        bool approved;
        const char* status;
    };
    // "deny" blocks even with full permission and approval. "ask" runs only if approved or with
    // full permission. "allow" runs inside the project but asks for an outside path unless it is
    // approved or full. An unknown mode such as "sometimes" asks.
    const row rows[] = {
        {"deny", false, false, false, "blocked"},       {"deny", true, true, true, "blocked"},
        {"ask", false, false, false, "needs_approval"}, {"ask", false, true, false, "needs_approval"},
        {"ask", false, false, true, "ok"},              {"ask", false, true, true, "ok"},
        {"ask", true, true, false, "ok"},               {"allow", false, false, false, "ok"},
        {"allow", false, true, false, "needs_approval"}, {"allow", false, true, true, "ok"},
        {"allow", true, true, false, "ok"},             {"sometimes", false, false, false, "needs_approval"},
    };
    for (const row& r : rows) {
        // Only the "read" group is set, and read_file belongs to it.
        agent_state.settings["permissions"] = {{"read", r.permission}};
        agent_state.settings["full_permission"] = r.full;
        const json reply = gate.call({{"name", "read_file"},
                                      {"arguments", {{"path", r.path_outside ? outside : "a.txt"}}},
                                      {"approved", r.approved}});
        const std::string shown = std::string(r.permission) + (r.full ? " full" : "") +
                                  (r.path_outside ? " outside" : "") + (r.approved ? " approved" : "");
        EXPECT_EQ(reply["status"], r.status) << shown;
        EXPECT_EQ(reply["group"], "read") << shown;
        // The summary is the path exactly as the call gave it, not resolved.
        EXPECT_EQ(reply["summary"], r.path_outside ? outside : "a.txt") << shown;
        // "outside_project" appears only for an outside path, and then always as true.
        EXPECT_EQ(reply.contains("outside_project"), r.path_outside) << shown;
        if (r.path_outside) {
            EXPECT_EQ(reply["outside_project"], true) << shown;
        }
        const std::string status = r.status;
        if (status == "needs_approval") {
            // A call waiting for approval has not run, so there is no result to return.
            EXPECT_FALSE(reply.contains("result")) << shown;
        }
        if (status == "blocked") {
            EXPECT_EQ(reply["result"], "This tool is blocked in Mivra's settings (read). Tell the user what you "
                                       "wanted to do instead.");
        }
        if (status == "ok") {
            // read_file numbers lines with a tab, so a one-line file comes back as "1\t" followed
            // by the line.
            EXPECT_EQ(reply["result"]["content"], r.path_outside ? "1\toutside\n" : "1\talpha\n") << shown;
        }
    }

    // A group without an entry asks; "skills" never asks, whatever the settings say (the call runs and fails, as
    // there is no such skill, with its summary and group).
    agent_state.settings["permissions"] = {{"read", "allow"}, {"skills", "deny"}};
    agent_state.settings["full_permission"] = false;
    // A folder with no skill named pdf, so load_skill fails with an error reply that still has its
    // summary and group.
    agent_state.settings["skills_dir"] = testing::TempDir() + "mivra-no-skills";
    EXPECT_EQ(gate.call({{"name", "web_search"}, {"arguments", {{"query", "q"}}}}),
              (json{{"status", "needs_approval"}, {"summary", "q"}, {"group", "web"}}));
    EXPECT_EQ(gate.call({{"name", "load_skill"}, {"arguments", {{"name", "pdf"}}}}),
              (json{{"status", "error"}, {"result", "error: no skill named pdf"}, {"group", "skills"},
                    {"summary", "{\"name\":\"pdf\"}"}}));
    // "mcp" denied: blocked, also approved and with full permission.
    agent_state.settings["permissions"]["mcp"] = "deny";
    agent_state.settings["full_permission"] = true;
    // With no arguments at all, the deny for "mcp" still wins over approval and full permission.
    EXPECT_EQ(gate.call({{"name", "mcp__srv__t"}, {"approved", true}})["status"], "blocked");
}

TEST(ToolGate, PathsOnlyFromAStringPathArgument) {
    gate_fixture gate;
    struct row {
        json arguments;
        bool outside;
        const char* status;  // "read" is allowed: an outside path asks, the rest runs
    };
    // Only a string under "path" is judged. "." and the absolute root are inside and ".." is
    // outside. A number is not examined but list_dir fails on it. A path under another key such as
    // "file" is never judged outside. Arguments that are an array fail.
    const row rows[] = {
        {{{"path", "."}}, false, "ok"},
        {{{"path", gate.project.root.string()}}, false, "ok"},
        {{{"path", ".."}}, true, "needs_approval"},
        {{{"path", 7}}, false, "error"},  // not examined; list_dir then refuses it
        {{{"file", "/etc/passwd"}}, false, "ok"},
        {json::array({"/etc"}), false, "error"},
    };
    for (const row& r : rows) {
        const json reply = gate.call({{"name", "list_dir"}, {"arguments", r.arguments}});
        EXPECT_EQ(reply.contains("outside_project"), r.outside) << r.arguments.dump();
        EXPECT_EQ(reply["status"], r.status) << r.arguments.dump() << reply.dump();
    }
}

TEST(ToolGate, TheBodyAndItsFailures) {
    gate_fixture gate;
    // "arguments" as the JSON text of an object behaves as that object.
    EXPECT_EQ(gate.call({{"name", "read_file"}, {"arguments", "{\"path\":\"a.txt\"}"}})["result"]["content"],
              "1\talpha\n");
    struct row {
        std::string body;
        std::string result;  // exact, or (starting with a blank) the JSON library's text after its bracket
    };
    const std::string file = (gate.project.root / "a.txt").string();
    // These replies carry only status and result: each failure comes before the summary and group
    // are computed. A folder that names a file counts as a folder that no longer exists.
    const row rows[] = {
        {"{\"name\":\"nope\"}", "error: unknown tool nope"},
        {"not json",
         " parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'"},
        {"[1]", " cannot use at() with array"},
        {"{}", " key 'name' not found"},
        {"{\"name\":3}", " type must be string, but is number"},
        {"{\"name\":\"read_file\",\"arguments\":\"{oops\"}",
         " parse error at line 1, column 2: syntax error while parsing object key - invalid literal; last read: '{o';"
         " expected string literal"},
        {"{\"name\":\"read_file\",\"approved\":\"yes\"}", " type must be boolean, but is string"},
        {"{\"name\":\"nope\",\"folder\":\"" + file + "\"}",
         "error: this chat's project folder no longer exists: " + file},
        {"{\"name\":\"nope\",\"folder\":\"/no/such/folder\"}",
         "error: this chat's project folder no longer exists: /no/such/folder"},
    };
    for (const row& r : rows) {
        const json reply = gate.call(r.body);
        // Exactly two keys means no summary, group or outside mark leaked into a failed body.
        EXPECT_EQ(reply.size(), 2u) << r.body << " " << reply.dump();
        EXPECT_EQ(reply["status"], "error") << r.body;
        const std::string result = reply["result"];
        if (r.result[0] == ' ') {
            // The library's message is wrapped with the gate's own "error: " prefix before its
            // bracketed tag.
            EXPECT_EQ(result.substr(0, 7), "error: ");
            EXPECT_EQ(text_after_bracket(result), r.result.substr(1)) << r.body;
        } else {
            EXPECT_EQ(result, r.result) << r.body;
        }
    }
    // Settings the gate cannot read fail the call before anything runs.
    agent_state.settings["permissions"] = "allow";
    EXPECT_EQ(text_after_bracket(gate.call({{"name", "read_file"}})["result"]), "cannot use value() with string");
    agent_state.settings["permissions"] = {{"read", 1}};
    EXPECT_EQ(text_after_bracket(gate.call({{"name", "read_file"}})["result"]), "type must be string, but is number");
    agent_state.settings["permissions"] = {{"read", "allow"}};
    agent_state.settings["full_permission"] = "yes";
    EXPECT_EQ(text_after_bracket(gate.call({{"name", "read_file"}})["result"]),
              "type must be boolean, but is string");
}

TEST(ToolGate, TheChatFolderReplacesTheWorkspaceForOneRequest) {
    gate_fixture gate;
    // A second folder, separate from the workspace, with its own a.txt so that the file read shows
    // which folder was used.
    temp_folder chat;
    write_text(chat / "a.txt", "chat's own\n");
    EXPECT_EQ(gate.call({{"name", "read_file"}, {"folder", chat.path.string()}, {"arguments", {{"path", "a.txt"}}}})
                  ["result"]["content"],
              "1\tchat's own\n");
    // An empty folder, or none, is the workspace (call() checks that the folder is gone after each request).
    EXPECT_EQ(gate.call({{"name", "read_file"}, {"folder", ""}, {"arguments", {{"path", "a.txt"}}}})["result"]
                       ["content"],
              "1\talpha\n");
    // The workspace's file is outside the chat's folder.
    const json reply = gate.call({{"name", "read_file"},
                                  {"folder", chat.path.string()},
                                  {"arguments", {{"path", (gate.project.root / "a.txt").string()}}}});
    // The chat folder is the project for this request, so the workspace's absolute path is judged
    // outside and asks.
    EXPECT_EQ(reply["status"], "needs_approval");
    EXPECT_EQ(reply["outside_project"], true);
    // A tool that fails still clears the folder.
    EXPECT_EQ(gate.call({{"name", "read_file"}, {"folder", chat.path.string()}, {"arguments", {{"path", "x"}}}})
                  ["status"],
              "error");
}

// A link in the project that leads out: the gate judges the call outside and asks; approved (or with full
// permission) the reading tools follow the link to where it leads, and the approval ends with the call.
TEST(ToolGate, ApprovedCallsFollowAProjectLinkOutside) {
    gate_fixture gate;
    fs::create_directories(gate.project.outside / "deeper");
    write_text(gate.project.outside / "deeper" / "d.txt", "outside too\n");
    // lnk is a file link and linked a folder link, both inside the project and both leading to the
    // outside folder.
    fs::create_symlink(gate.project.outside / "o.txt", gate.project.root / "lnk");
    fs::create_directory_symlink(gate.project.outside, gate.project.root / "linked");
    // Reading is allowed, so only the outside judgement can make the gate ask.
    agent_state.settings["permissions"] = {{"read", "allow"}};
    const std::string outside = gate.project.outside.string();
    const struct {
        const char* tool;
        json arguments;
        json result;
    } rows[] = {
        {"read_file", {{"path", "lnk"}}, {{"path", outside + "/o.txt"}, {"content", "1\toutside\n"}, {"total_lines", 1}}},
        {"read_document", {{"path", "linked/o.txt"}},
         {{"path", outside + "/o.txt"}, {"kind", "text"}, {"text", "outside\n"}, {"total_characters", 8}}},
        {"search_files", {{"path", "linked"}, {"query", "OUTSIDE"}, {"glob", "*.txt"}},
         {{"matches", {"deeper/d.txt:1: outside too", "o.txt:1: outside"}}, {"files_searched", 2}}},
        {"list_dir", {{"path", "linked"}, {"depth", 2}},
         {{"path", outside}, {"entries", {"deeper/", "  d.txt  (12 bytes)", "o.txt  (8 bytes)"}}}},
    };
    // Without full permission each call first asks, then runs approved; with full permission it
    // runs at once without "approved".
    for (const bool full : {false, true}) {
        agent_state.settings["full_permission"] = full;
        for (const auto& r : rows) {
            const json call = {{"name", r.tool}, {"arguments", r.arguments}};
            if (!full) {
                const json asked = gate.call(call);
                EXPECT_EQ(asked["status"], "needs_approval") << r.tool;
                EXPECT_EQ(asked["outside_project"], true) << r.tool;
            }
            json approved = call;
            // With full permission "approved" is sent as false, showing that full permission alone
            // runs an outside call.
            approved["approved"] = !full;
            json reply = gate.call(approved);
            EXPECT_EQ(reply["status"], "ok") << r.tool << reply.dump();
            EXPECT_EQ(reply["outside_project"], true) << r.tool;
            // Only the search result is a list in file system order; sorting makes the comparison
            // independent of it.
            if (reply["result"].contains("matches")) {  // in the order the file system lists the folder
                std::vector<std::string> matches = reply["result"]["matches"];
                std::sort(matches.begin(), matches.end());
                reply["result"]["matches"] = matches;
            }
            // Each expected result names the resolved outside path, not the link's path inside the
            // project.
            EXPECT_EQ(reply["result"], r.result) << r.tool;
            // The approval holds only for the call it came with and must not carry over to a later
            // call.
            EXPECT_FALSE(outside_call_approved()) << "the approval outlived the call of " << r.tool;
        }
    }
}

TEST(ToolGate, BrokenCharactersOfACutSummaryBecomeReplacementCharacters) {
    gate_fixture gate;
    // 299 bytes of JSON before a two-byte character: the 300-byte summary ends inside it.
    const std::string query = std::string(299 - 10, 'x') + "\xC3\xA9";
    const json reply = gate.call({{"name", "search_files"}, {"arguments", {{"query", query}}}});
    // Only the summary is cut; the search itself runs with the whole query.
    EXPECT_EQ(reply["status"], "ok");
    const std::string summary = reply["summary"];
    // The lone first byte becomes the three-byte replacement character, so the summary stays valid
    // UTF-8.
    EXPECT_EQ(summary, "{\"query\":\"" + std::string(289, 'x') + "\xEF\xBF\xBD");
}

// A body nested past the limit of every /agent body is refused before it is parsed: nothing is summarised or run.
TEST(ToolGate, DeeplyNestedArgumentsAreRefused) {
    gate_fixture gate;
    // 200000 opening brackets go far past the 128-level limit; the body is checked for depth
    // before it is parsed.
    const int depth = 200000;
    const std::string body =
        "{\"name\":\"search_files\",\"arguments\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    // The refusal is still a 200 reply, with no summary because nothing was parsed.
    const json reply = gate.call(body);
    EXPECT_EQ(reply["status"], "error");
    EXPECT_FALSE(reply.contains("summary"));
    EXPECT_EQ(reply["result"], "error: request body nested deeper than 128 levels");
}
