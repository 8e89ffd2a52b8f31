// Large /agent bodies on a real `mivra serve`: members a route never reads are dropped while the body is parsed,
// what a route keeps is refused when its parsed value would take more memory than the parse budget allows, and the
// settings route takes bodies and writes files of settings' size. Bodies dense with small values once took some 26
// times their size when parsed (32 MB to any route: +0.5 to 0.8 GB; 99 MB to /agent/tool: +2.6 GB), and a settings
// value 4 MB wide at the bottom of 120 levels became a settings.json of 490 MB.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent_user.h"
#include "fixtures/test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// An array of about `bytes` bytes of empty arrays: 3 bytes of text per value, the costliest text per byte.
std::string empty_arrays(size_t bytes) {
    std::string text = "[[]";
    text.reserve(bytes + 2);
    while (text.size() + 3 < bytes) text += ",[]";
    return text + "]";
}

// {"error": text} as the /agent routes write it.
std::string error_body(const std::string& text) { return json({{"error", text}}).dump(); }

const std::string too_large_to_parse = "request body would take more than 64 MB of memory once parsed";

}  // namespace

TEST(AgentBodies, MembersNoRouteReadsAreNeverBuilt) {
    agent_server s;
    const long base = peak_resident_mb(s.server->pid());
    const std::string junk = empty_arrays(32'000'000);
    // Each route answers as it would without the member.
    const struct {
        std::string path;
        std::string body;  // with "junk" appended as its last member
        int status;
        std::string reply;
    } cases[] = {
        {"/agent/undo", R"({"x":1)", 400,
         error_body("[json.exception.out_of_range.403] key 'undo_id' not found")},
        {"/agent/chat", R"({"id":"big")", 200, R"({"ok":true})"},
        {"/agent/chat_delete", R"({"id":"big")", 200, R"({"ok":true})"},
        {"/agent/skill", R"({"action":"none")", 400, error_body("unknown action")},
        {"/agent/connector", R"({"action":"none")", 400, error_body("unknown action")},
        {"/agent/llm", R"({"messages":[])", 400,
         json({{"error", {{"message", "set the provider's address in Settings → Model"}}}}).dump()},
    };
    for (const auto& c : cases) {
        const std::string member = c.path == "/agent/llm" ? "chat_template_kwargs" : "junk";
        const answer a = s.post(c.path, c.body + ",\"" + member + "\":" + junk + "}");
        EXPECT_EQ(a.status, c.status) << c.path;
        EXPECT_EQ(a.body, c.reply) << c.path;
    }
    const json listed = s.tool({{"name", "list_dir"}, {"arguments", {{"path", "."}}}, {"junk", json::array()}});
    const answer tool = s.post("/agent/tool", R"({"name":"list_dir","arguments":{"path":"."},"junk":)" + junk + "}");
    EXPECT_EQ(json::parse(tool.body), listed);
    EXPECT_EQ(listed["status"], "ok");

    const long peak = peak_resident_mb(s.server->pid());
    std::printf("[agent bodies] peak resident memory %ld MB (%ld MB at the start)\n", peak, base);
    // Each body is read whole (32 MB) and scanned by the JSON library, which keeps the brackets between two values
    // (up to twice as much again); its full tree would be some 800 MB.
    if (memory_is_the_programs) {
        EXPECT_LT(peak - base, 250);
    }
}

TEST(AgentBodies, KeptValuesTooLargeToParseAreRefused) {
    agent_server s;
    const std::string dense = empty_arrays(24'000'000);  // some 750 MB parsed
    const json refused = {{"result", "error: " + too_large_to_parse}, {"status", "error"}};
    const answer tool = s.post("/agent/tool", R"({"name":"list_dir","arguments":{"path":".","x":)" + dense + "}}");
    EXPECT_EQ(json::parse(tool.body), refused);
    // Arguments given as JSON text are bounded the same way.
    EXPECT_EQ(s.tool({{"name", "list_dir"}, {"arguments", R"({"path":".","x":)" + dense + "}"}}), refused);

    const answer relay = s.post("/agent/llm", R"({"messages":)" + dense + "}");
    EXPECT_EQ(relay.status, 413);
    EXPECT_EQ(relay.body, json({{"error", {{"message", too_large_to_parse}}}}).dump());
    const answer connector = s.post("/agent/connector", R"({"action":"add","command":"true","args":)" + dense + "}");
    EXPECT_EQ(connector.status, 413);
    EXPECT_EQ(connector.body, error_body(too_large_to_parse));

    // A large value that takes about its length parses: 40 MB of text to write.
    const std::string text(40'000'000, 'w');
    const json written = s.tool({{"name", "write_file"},
                                 {"arguments", json({{"path", "big.txt"}, {"content", text}}).dump()},
                                 {"approved", true}});
    EXPECT_EQ(written["status"], "ok") << written.dump().substr(0, 300);
    EXPECT_EQ(fs::file_size(s.user.workspace / "big.txt"), text.size());
}

// The settings route takes bodies of settings' size, and never lets settings.json grow past 8 MB: a value wide at
// the bottom of deep nesting is indented two spaces per level on each of its lines when it is saved.
TEST(AgentSettingsRoute, BodiesAndTheFileStaySmall) {
    agent_server s;
    const auto wide_and_deep = [](size_t levels, size_t width) {
        std::string text = R"({"mcpServers":)" + std::string(levels, '[') + "0";
        for (size_t i = 1; i < width; ++i) text += ",0";
        return text + std::string(levels, ']') + "}";
    };
    const std::string before = read_text(s.user.settings);

    const answer large = s.post("/agent/settings", wide_and_deep(120, 2'000'000));  // 4 MB: a 490 MB file
    EXPECT_EQ(large.status, 413);
    EXPECT_EQ(large.body, error_body("request body larger than 1 MB"));
    EXPECT_EQ(read_text(s.user.settings), before);

    const answer deep = s.post("/agent/settings", wide_and_deep(120, 400'000));  // 0.8 MB: a 98 MB file
    EXPECT_EQ(deep.status, 400);
    EXPECT_EQ(deep.body, error_body("the settings would take more than 8 MB in settings.json"));
    EXPECT_EQ(read_text(s.user.settings), before);
    const json state = json::parse(s.get("/agent/state").body);
    EXPECT_EQ(state["settings"]["mcpServers"], json::object());

    // Settings of a real size are saved as before.
    json servers;
    for (int i = 0; i < 50; ++i) {
        servers["server-" + std::to_string(i)] = {{"command", "npx"},
                                                  {"args", {"-y", "some-mcp-server", "--root", "/home/me/projects"}},
                                                  {"env", {{"API_KEY", std::string(40, 'k')}}},
                                                  {"disabled", true}};
    }
    const answer real = s.post("/agent/settings", json({{"mcpServers", servers}, {"thinking", true}}).dump());
    EXPECT_EQ(real.body, R"({"ok":true})");
    const json saved = json::parse(read_text(s.user.settings));
    EXPECT_EQ(saved["mcpServers"].size(), 50u);
    EXPECT_EQ(saved["thinking"], true);
    EXPECT_LT(fs::file_size(s.user.settings), 64u * 1024);
}
