// POST /agent/tool on a real `mivra serve`: the gate's replies over HTTP, the chat folder that never outlives its
// request on a pooled worker thread, list_dir's lines over a fixture tree, a regular-expression search over a 1 MiB
// line, the call summaries as the page receives them, and an approval that a link swapped in since the ask does
// not stretch to the outside.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "agent/stub_web_server.h"
#include "agent/agent_user.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The raw reply body of POST /agent/tool with `body` sent through `c` (status 200 checked).
std::string tool_reply(const agent_server& s, httplib::Client& c, const std::string& body) {
    const answer a = s.post(c, "/agent/tool", body);
    EXPECT_EQ(a.status, 200) << body;
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    return a.body;
}

}  // namespace

TEST(AgentToolServe, TheGateOverHttp) {
    agent_server s;
    write_text(s.user.outside / "notes.txt", "far away\n");
    auto c = s.client();
    EXPECT_EQ(tool_reply(s, *c, R"({"name":"nope"})"), R"({"result":"error: unknown tool nope","status":"error"})");
    // A bad folder fails before the name is looked at.
    EXPECT_EQ(json::parse(tool_reply(s, *c, R"({"name":"nope","folder":"/no/such/folder"})")),
              (json{{"status", "error"},
                    {"result", "error: this chat's project folder no longer exists: /no/such/folder"}}));

    const std::string path = (s.user.outside / "notes.txt").string();
    json reply = s.tool({{"name", "read_file"}, {"arguments", {{"path", path}}}});
    EXPECT_EQ(reply, (json{{"status", "needs_approval"}, {"summary", path}, {"group", "read"},
                           {"outside_project", true}}));
    reply = s.tool({{"name", "read_file"}, {"arguments", {{"path", path}}}, {"approved", true}});
    EXPECT_EQ(reply["status"], "ok");
    EXPECT_EQ(reply["outside_project"], true);
    EXPECT_EQ(reply["result"]["content"], "1\tfar away\n");
    // A link in the project to that file is asked about as outside and, approved, read where it leads.
    fs::create_symlink(s.user.outside / "notes.txt", s.user.workspace / "lnk");
    reply = s.tool({{"name", "read_file"}, {"arguments", {{"path", "lnk"}}}});
    EXPECT_EQ(reply, (json{{"status", "needs_approval"}, {"summary", "lnk"}, {"group", "read"},
                           {"outside_project", true}}));
    reply = s.tool({{"name", "read_file"}, {"arguments", {{"path", "lnk"}}}, {"approved", true}});
    EXPECT_EQ(reply["status"], "ok") << reply.dump();
    EXPECT_EQ(reply["result"]["path"], path);
    EXPECT_EQ(reply["result"]["content"], "1\tfar away\n");

    // The guard comes first: without the token nothing is decided.
    auto res = c->Post("/agent/tool", R"({"name":"nope"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
}

TEST(AgentToolServe, TheChatFolderNeverOutlivesItsRequest) {
    agent_server s;
    write_text(s.user.workspace / "which.txt", "workspace\n");
    temp_folder chat;
    write_text(chat / "which.txt", "chat\n");
    const std::string with_folder =
        json{{"name", "read_file"}, {"folder", chat.path.string()}, {"arguments", {{"path", "which.txt"}}}}.dump();
    const std::string failing = json{{"name", "read_file"}, {"folder", chat.path.string()},
                                     {"arguments", {{"path", "missing.txt"}}}}.dump();
    const std::string unknown = json{{"name", "nope"}, {"folder", chat.path.string()}}.dump();
    const std::string without_folder = json{{"name", "read_file"}, {"arguments", {{"path", "which.txt"}}}}.dump();

    // One kept connection: every request below runs on the same worker thread of the server.
    auto c = s.client();
    for (const std::string& first : {with_folder, failing, unknown}) {
        const json before = json::parse(tool_reply(s, *c, first));
        if (first == with_folder) {
            EXPECT_EQ(before["result"]["content"], "1\tchat\n");
        }
        const json after = json::parse(tool_reply(s, *c, without_folder));
        EXPECT_EQ(after["result"]["content"], "1\tworkspace\n") << "after " << first;
    }
}

TEST(AgentToolServe, ListDirOverAFixtureTree) {
    agent_server s;
    const fs::path& root = s.user.workspace;
    fs::create_directories(root / ".git" / "objects");
    write_text(root / ".git" / "HEAD", "ref: refs/heads/main\n");
    fs::create_directories(root / "node_modules" / "left-pad");
    fs::create_directories(root / "A" / "sub");
    write_text(root / "A" / ".git", "gitdir: ../.git/modules/A\n");  // a file named .git
    write_text(root / "A" / "sub" / "deep.txt", "deep");
    write_text(root / "b.txt", "bee\n");
    write_text(root / "my notes.md", "# notes\n");
    write_text(s.user.outside / "secret.txt", "secret");
    fs::create_directory_symlink(s.user.outside, root / "link-out");

    const json reply = s.tool({{"name", "list_dir"}, {"arguments", {{"path", "."}, {"depth", 2}}}});
    ASSERT_EQ(reply["status"], "ok") << reply.dump();
    EXPECT_EQ(reply["result"]["path"], root.string());
    EXPECT_EQ(reply["result"]["entries"], json::array({
                                              ".git/  (not listed)",
                                              "A/",
                                              "  sub/",
                                              "  .git  (26 bytes)",
                                              "link-out/  (not listed)",
                                              "node_modules/  (not listed)",
                                              "b.txt  (4 bytes)",
                                              "my notes.md  (8 bytes)",
                                          }));
    EXPECT_EQ(reply["summary"], ".");
}

TEST(AgentToolServe, ARegexSearchOverAOneMiBLineLeavesTheServerStanding) {
    agent_server s;
    write_text(s.user.workspace / "one-line.txt", std::string(1048575, 'a') + "c");
    write_text(s.user.workspace / "short.txt", "abc\nxyz\n");
    const json reply =
        s.tool({{"name", "search_files"}, {"arguments", {{"query", "(a|b)*c"}, {"regex", true}}}});
    ASSERT_EQ(reply["status"], "ok") << reply.dump().substr(0, 400);
    EXPECT_EQ(reply["result"]["files_searched"], 2);
    EXPECT_EQ(reply["result"]["matches"], json::array({"short.txt:1: abc"}));
    auto health = s.server->client()->Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

TEST(AgentToolServe, CallSummariesAsThePageReceivesThem) {
    agent_server s;
    const std::string dot = " \xC2\xB7 ";
    const std::string long_text(300, 'z');
    struct row {
        json call;
        std::string summary;
        const char* group;
    };
    const row rows[] = {
        {{{"name", "write_file"}, {"arguments", {{"path", "a.txt"}, {"content", "h\xC3\xA9llo"}}}},
         "write a.txt (6 characters)", "write"},
        {{{"name", "edit_file"}, {"arguments", {{"path", "a.txt"}}}}, "edit a.txt", "write"},
        {{{"name", "run_command"}, {"arguments", {{"command", "make test"}}}}, "make test", "command"},
        {{{"name", "use_connector"},
          {"arguments", {{"connector", "gh"}, {"tool", "search"}, {"arguments", {{"q", long_text}}}}}},
         "gh" + dot + "search " + ("{\"q\":\"" + long_text).substr(0, 260), "mcp"},
        {{{"name", "use_connector"}, {"arguments", {{"connector", "gh"}, {"tool", "list"}}}}, "gh" + dot + "list ",
         "mcp"},
        {{{"name", "add_connector"}, {"arguments", {{"id", "github"}, {"values", {{"TOKEN", "t0k"}, {"DIR", "/d"}}}}}},
         "add connector github with DIR TOKEN ", "setup"},
        {{{"name", "install_skill"}, {"arguments", {{"name", "notes"}}}}, "install skill notes", "setup"},
        {{{"name", "mcp__gh__search"}, {"arguments", "{\"q\":\"x\"}"}}, "{\"q\":\"x\"}", "mcp"},
    };
    for (const row& r : rows) {
        const json reply = s.tool(r.call);
        EXPECT_EQ(reply, (json{{"status", "needs_approval"}, {"summary", r.summary}, {"group", r.group}}))
            << r.call.dump();
    }
}

// The web tools through the gate: the search takes the Brave Search key from the settings as they are (stored
// encrypted, read in plain text), the page fetch reads a page of this same server.
TEST(AgentToolServe, WebToolsRunThroughTheGate) {
    stub_web_server brave;
    brave.routes().Get("/res/v1/web/search", [](const httplib::Request&, httplib::Response& res) {
        const json results = json::array({{{"title", "Fish"}, {"url", "https://a.example/1"},
                                           {"description", "chips"}}});
        res.set_content(json{{"web", {{"results", results}}}}.dump(), "application/json");
    });
    brave.start();
    agent_server s({{"brave_api_key", "key-from-settings"}},
                   {{"MIVRA_BRAVE_SEARCH_URL", brave.url("")}, {"no_proxy", "127.0.0.1,localhost"}});

    json reply = s.tool({{"name", "web_search"}, {"arguments", {{"query", "fish"}}}});
    ASSERT_EQ(reply["status"], "ok") << reply.dump();
    EXPECT_EQ(reply["summary"], "fish");
    EXPECT_EQ(reply["group"], "web");
    EXPECT_EQ(reply["result"]["engine"], "brave");
    EXPECT_EQ(reply["result"]["results"][0]["url"], "https://a.example/1");
    const std::vector<stub_web_server::seen_request> seen = brave.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(header_of(seen[0], "X-Subscription-Token"), "key-from-settings");

    const std::string page = s.server->url() + "/simple";
    reply = s.tool({{"name", "fetch_url"}, {"arguments", {{"url", page}}}});
    ASSERT_EQ(reply["status"], "ok") << reply.dump();
    EXPECT_EQ(reply["summary"], page);
    EXPECT_EQ(reply["result"]["url"], page);
    EXPECT_FALSE(reply["result"]["text"].get<std::string>().empty());

    EXPECT_EQ(s.tool({{"name", "fetch_url"}, {"arguments", json::object()}}),
              (json{{"status", "error"}, {"result", "error: missing \"url\""}, {"summary", ""}, {"group", "web"}}));
}

// read_document through the gate: a page of 20000 bytes at a time with the offset of the next one, the end, and a
// document that the extraction script reads (a child process started from the server's worker thread).
TEST(AgentToolServe, ReadDocumentPages) {
    agent_server s;
    std::string text;
    for (int i = 0; text.size() < 45000; ++i) text += static_cast<char>('a' + i % 26);
    write_text(s.user.workspace / "long.txt", text);
    const fs::path documents = fs::path(MIVRA_SOURCE_DIR) / "tests" / "agent" / "fixtures" / "documents";
    fs::copy_file(documents / "report.docx", s.user.workspace / "report.docx");

    json reply = s.tool({{"name", "read_document"}, {"arguments", {{"path", "long.txt"}}}});
    ASSERT_EQ(reply["status"], "ok") << reply.dump().substr(0, 400);
    EXPECT_EQ(reply["summary"], "long.txt");
    EXPECT_EQ(reply["result"]["text"], text.substr(0, 20000));
    EXPECT_EQ(reply["result"]["total_characters"], 45000);
    EXPECT_EQ(reply["result"]["more"], "read again with offset 20000");
    EXPECT_EQ(reply["result"]["path"], (s.user.workspace / "long.txt").string());
    reply = s.tool({{"name", "read_document"}, {"arguments", {{"path", "long.txt"}, {"offset", 40000}}}});
    EXPECT_EQ(reply["result"]["text"], text.substr(40000));
    EXPECT_FALSE(reply["result"].contains("more"));
    reply = s.tool({{"name", "read_document"}, {"arguments", {{"path", "long.txt"}, {"offset", 45000}}}});
    EXPECT_EQ(reply["result"], "error: offset is past the end (45000 characters)");
    reply = s.tool({{"name", "read_document"}, {"arguments", {{"path", "long.txt"}, {"offset", "x"}}}});
    EXPECT_EQ(reply["status"], "error");

    reply = s.tool({{"name", "read_document"}, {"arguments", {{"path", "report.docx"}, {"offset", -3}}}});
    ASSERT_EQ(reply["status"], "ok") << reply.dump().substr(0, 400);
    EXPECT_EQ(reply["result"]["kind"], "docx");
    EXPECT_EQ(reply["result"]["text"].get<std::string>().substr(0, 16), "Quarterly report");
}

// An approval covers the call as the user was asked about it. A write asked about inside the project, whose folder
// became a link to the outside before the approved call came back (a `git pull` can do that), is asked about again,
// marked outside, and runs only once that is approved; a write approved as asked runs at once.
TEST(AgentToolServe, AnApprovedCallThatNowLeadsOutsideIsAskedAgain) {
    agent_server s;
    fs::create_directories(s.user.workspace / "docs");
    const json call = {{"name", "write_file"}, {"arguments", {{"path", "docs/a.txt"}, {"content", "new"}}}};
    json approved = call;
    approved["approved"] = true;
    const json asked = {{"status", "needs_approval"}, {"summary", "write docs/a.txt (3 characters)"}, {"group", "write"}};
    json reply = s.tool(call);
    ASSERT_EQ(reply, asked);
    reply = s.tool(approved);
    EXPECT_EQ(reply["status"], "ok") << reply;
    EXPECT_EQ(read_text(s.user.workspace / "docs" / "a.txt"), "new");

    // Asked while docs/ is the project's own folder, approved after it became a link to a folder outside.
    ASSERT_EQ(s.tool(call), asked);
    fs::rename(s.user.workspace / "docs", s.user.workspace / "docs-before");
    fs::create_directory_symlink(s.user.outside, s.user.workspace / "docs");
    json asked_outside = asked;
    asked_outside["outside_project"] = true;
    EXPECT_EQ(s.tool(approved), asked_outside);
    EXPECT_FALSE(fs::exists(s.user.outside / "a.txt"));
    // Approved again, with the outside mark shown: the user consents to where it leads now.
    reply = s.tool(approved);
    EXPECT_EQ(reply["status"], "ok") << reply;
    EXPECT_EQ(reply["outside_project"], true);
    EXPECT_EQ(read_text(s.user.outside / "a.txt"), "new");
}
