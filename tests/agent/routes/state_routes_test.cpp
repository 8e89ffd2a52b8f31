// GET /agent/state and POST /agent/settings on a real `mivra serve`: what the page sees of the settings (never a
// key), the project's instruction file, and settings requests that are all or nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/agent_user.h"
#include "fixtures/wait_for.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// GET /agent/state, which must answer 200 with JSON.
json agent_state(const agent_server& s) {
    const answer a = s.get("/agent/state");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    return json::parse(a.body);
}

answer post_settings(const agent_server& s, const json& body) { return s.post("/agent/settings", body.dump()); }

}  // namespace

TEST(AgentStateRoute, WhatThePageSees) {
    agent_server s(json{{"brave_api_key", "search-secret"},
                       {"provider", {{"kind", "openai"}, {"base_url", "https://api.example"}, {"model", "m"}}},
                       {"provider_keys", {{"https://api.example", "provider-secret"}}}});
    json state = agent_state(s);
    EXPECT_EQ(state["version"], "0.1");
    EXPECT_EQ(state["update"], nullptr);
    EXPECT_EQ(state["tools"].size(), 15u);
    EXPECT_EQ(state["tools"][6]["function"]["name"], "run_command");
    EXPECT_EQ(state["skills"], json::array());
    EXPECT_EQ(state["connectors"], json::array());
    EXPECT_EQ(state["instructions"], nullptr);
    EXPECT_EQ(state["settings_file"], s.user.settings.string());
    const json& view = state["settings"];
    EXPECT_FALSE(view.contains("provider_keys"));
    EXPECT_EQ(view["brave_api_key"], "");
    EXPECT_EQ(view["brave_key_set"], true);
    EXPECT_EQ(view["provider"]["has_key"], true);
    EXPECT_EQ(state.dump().find("secret"), std::string::npos) << state.dump();

    // The first regular file of MIVRA.md, AGENTS.md, CLAUDE.md, cut to 8000 bytes.
    fs::create_directories(s.user.workspace / "MIVRA.md");  // a folder, not a file
    write_text(s.user.workspace / "CLAUDE.md", "claude");
    write_text(s.user.workspace / "AGENTS.md", std::string(20000, 'a'));
    state = agent_state(s);
    EXPECT_EQ(state["instructions"]["file"], "AGENTS.md");
    EXPECT_EQ(state["instructions"]["text"], std::string(8000, 'a'));
}

TEST(AgentStateRoute, ConnectorEntriesFromTheSettings) {
    agent_server s(json{{"mcpServers",
                        {{"off", {{"command", "npx"}, {"args", {"-y", 7, "pkg"}}, {"disabled", true}}},
                         {"remote", {{"url", "http://127.0.0.1:9/mcp"}, {"market", "cat-id"}, {"disabled", true}}}}}});
    const json connectors = agent_state(s)["connectors"];
    ASSERT_EQ(connectors.size(), 2u);
    EXPECT_EQ(connectors[0].dump(),
              R"({"command":"npx -y pkg","enabled":false,"error":"","market":"","name":"off","ok":false,)"
              R"("starting":false,"tool_names":[],"tools":0})");
    EXPECT_EQ(connectors[1]["market"], "cat-id");
    EXPECT_EQ(connectors[1]["command"], "");
}

TEST(AgentSettingsRoute, SearchKeyIsKeptUnlessCleared) {
    agent_server s(json{{"brave_api_key", "search-secret"}});
    EXPECT_EQ(post_settings(s, {{"brave_api_key", ""}, {"thinking", true}}).body, R"({"ok":true})");
    json view = agent_state(s)["settings"];
    EXPECT_EQ(view["brave_key_set"], true);
    EXPECT_EQ(view["thinking"], true);
    EXPECT_EQ(post_settings(s, {{"brave_api_key", ""}, {"brave_key_clear", true}}).body, R"({"ok":true})");
    EXPECT_EQ(agent_state(s)["settings"]["brave_key_set"], false);
    EXPECT_EQ(post_settings(s, {{"brave_api_key", "new-key"}}).status, 200);
    EXPECT_EQ(agent_state(s)["settings"]["brave_key_set"], true);
    EXPECT_EQ(read_text(s.user.settings).find("new-key"), std::string::npos);  // stored encrypted
}

TEST(AgentSettingsRoute, ProviderAddressAndKey) {
    agent_server s;
    const std::string before = read_text(s.user.settings);
    // No scheme, or plain http:// to another machine (the relay would refuse it on every call): refused when saved.
    for (const char* address :
         {"x.com", "http://api.example", "http://192.168.1.5:8080/v1", "http://127.0.0.1.nip.io"}) {
        const answer refused = post_settings(s, {{"provider", {{"kind", "openai"}, {"base_url", address}}}});
        EXPECT_EQ(refused.status, 400) << address;
        EXPECT_EQ(json::parse(refused.body)["error"],
                  "the provider address must start with https:// (or http:// for a program on this PC)")
            << address;
        EXPECT_EQ(read_text(s.user.settings), before);
        EXPECT_EQ(agent_state(s)["settings"]["provider"]["kind"], "mivra");
    }
    for (const char* address : {"http://127.0.0.1:11434/v1", "http://localhost:1234"}) {
        EXPECT_EQ(post_settings(s, {{"provider", {{"kind", "openai"}, {"base_url", address}}}}).status, 200) << address;
    }

    // Trimmed address; the key stored under it; "has_key" from the request is ignored.
    ASSERT_EQ(post_settings(s, {{"provider", {{"kind", "openai"}, {"base_url", "  https://api.example/ / "},
                                             {"model", "m"}, {"has_key", true}}},
                               {"provider_key", "pk"}})
                  .status,
              200);
    json provider = agent_state(s)["settings"]["provider"];
    EXPECT_EQ(provider["base_url"], "https://api.example");
    EXPECT_EQ(provider["has_key"], true);
    // A key without "provider" stores nothing; a clear removes it.
    EXPECT_EQ(post_settings(s, {{"provider_key", "other"}}).status, 200);
    EXPECT_EQ(post_settings(s, {{"provider", provider}, {"provider_key_clear", true}}).status, 200);
    EXPECT_EQ(agent_state(s)["settings"]["provider"]["has_key"], false);
    // Any address is taken for the built-in model.
    EXPECT_EQ(post_settings(s, {{"provider", {{"kind", "mivra"}, {"base_url", "x.com"}}}}).status, 200);
}

TEST(AgentSettingsRoute, OnlyKnownKeysAndValidPermissions) {
    agent_server s;
    ASSERT_EQ(post_settings(s, {{"permissions", {{"read", "sometimes"}, {"write", "deny"}}},
                               {"provider_keys", {{"https://a.example", "k"}}},
                               {"not_a_setting", 1}})
                  .body,
              R"({"ok":true})");
    const json view = agent_state(s)["settings"];
    EXPECT_EQ(view["permissions"], json({{"read", "ask"}, {"write", "deny"}}));
    EXPECT_FALSE(view.contains("not_a_setting"));
    EXPECT_EQ(json::parse(read_text(s.user.settings))["provider_keys"], json::object());

    const std::string before = read_text(s.user.settings);
    for (const std::string& body : {std::string("[1,2]"), std::string("{"), std::string(R"({"provider": 3})")}) {
        const answer a = s.post("/agent/settings", body);
        EXPECT_EQ(a.status, 400) << body;
        EXPECT_TRUE(json::parse(a.body)["error"].is_string()) << a.body;
    }
    EXPECT_EQ(read_text(s.user.settings), before);
    EXPECT_EQ(s.post("/agent/settings", "null").body, R"({"ok":true})");

    // A project folder that cannot be made fails the whole request.
    write_text(s.user.dir / "a-file", "x");
    const answer a = post_settings(s, {{"workspace", (s.user.dir / "a-file" / "sub").string()}, {"thinking", true}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(json::parse(a.body)["error"], "the project folder doesn't exist and can't be created");
    EXPECT_EQ(agent_state(s)["settings"]["thinking"], false);
}

// Every /agent body passes the nesting limit of the API routes before it is parsed, whatever the member: a settings
// value 10000 levels deep once became a 200 MB settings.json (the save indents every level). Each route answers in
// its own form; a body of 128 levels still passes.
TEST(AgentSettingsRoute, BodiesNestedPastTheLimitAreRefusedOnEveryRoute) {
    agent_server s;
    const auto nested = [](size_t levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); };
    const std::string too_deep = "request body nested deeper than 128 levels";
    const std::string before = read_text(s.user.settings);

    const answer deep_setting = s.post("/agent/settings", R"({"max_steps":)" + nested(10000) + "}");
    EXPECT_EQ(deep_setting.status, 400);
    EXPECT_EQ(deep_setting.body, json({{"error", too_deep}}).dump());
    EXPECT_EQ(read_text(s.user.settings), before);
    const answer deep_server =
        s.post("/agent/settings", R"({"mcpServers":{"x":{"command":"npx","args":)" + nested(100000) + "}}}");
    EXPECT_EQ(deep_server.body, json({{"error", too_deep}}).dump());
    EXPECT_EQ(read_text(s.user.settings), before);

    for (const char* path : {"/agent/settings", "/agent/undo", "/agent/chat", "/agent/chat_delete", "/agent/connector",
                             "/agent/skill"}) {
        const answer a = s.post(path, R"({"extra":)" + nested(5000) + "}");
        EXPECT_EQ(a.status, 400) << path;
        EXPECT_EQ(a.body, json({{"error", too_deep}}).dump()) << path;
    }
    // The relay answers in the providers' form.
    const answer relay = s.post("/agent/llm", R"({"extra":)" + nested(5000) + "}");
    EXPECT_EQ(relay.status, 400);
    EXPECT_EQ(relay.body, json({{"error", {{"message", too_deep}}}}).dump());
    // The tool route answers in the gate's form, for its body and for arguments given as JSON text.
    const answer tool = s.post("/agent/tool", R"({"name":"list_dir","extra":)" + nested(5000) + "}");
    EXPECT_EQ(tool.body, json({{"result", "error: " + too_deep}, {"status", "error"}}).dump());
    const answer arguments =
        s.post("/agent/tool", json({{"name", "list_dir"}, {"arguments", R"({"a":)" + nested(200) + "}"}}).dump());
    EXPECT_EQ(arguments.body, json({{"result", "error: " + too_deep}, {"status", "error"}}).dump());

    // 128 levels with the body's own object pass.
    EXPECT_EQ(s.post("/agent/settings", R"({"extra":)" + nested(127) + "}").body, R"({"ok":true})");
}

// Skills written by the model show in the state and the tool table at once, and load without their front matter.
TEST(AgentStateRoute, SkillsAndTheLoadSkillTool) {
    agent_server s(json{{"skills_dir", (fs::path(testing::TempDir()) / "unused").string()}});
    const fs::path skills = s.user.dir / "skills";
    ASSERT_EQ(post_settings(s, {{"skills_dir", skills.string()}}).status, 200);
    EXPECT_EQ(agent_state(s)["tools"].size(), 15u);

    const auto tool = [&](const json& call) {
        const answer a = s.post("/agent/tool", call.dump());
        EXPECT_EQ(a.status, 200) << a.body;
        return json::parse(a.body);
    };
    json reply = tool({{"name", "install_skill"},
                       {"arguments", {{"name", "Report Writer"}, {"description", "Writes reports"},
                                      {"instructions", "# Reports\nWrite them well.\n"}}},
                       {"approved", true}});
    EXPECT_EQ(reply["status"], "ok") << reply;
    ASSERT_EQ(reply["status"], "ok");
    json state = agent_state(s);
    ASSERT_EQ(state["tools"].size(), 16u);
    EXPECT_EQ(state["tools"][15]["function"]["name"], "load_skill");
    ASSERT_EQ(state["skills"].size(), 1u);
    EXPECT_EQ(state["skills"][0]["description"], "Writes reports");

    const std::string folder = state["skills"][0]["name"];
    reply = tool({{"name", "load_skill"}, {"arguments", {{"name", folder}}}});
    EXPECT_EQ(reply["result"]["instructions"], "\n# Reports\nWrite them well.\n\n") << reply;
    EXPECT_EQ(reply["result"]["skill"], folder);
    // A SKILL.md without front matter is returned whole, found by its folder name.
    fs::create_directories(skills / "plain");
    write_text(skills / "plain" / "SKILL.md", "just text\n---\nmore");
    reply = tool({{"name", "load_skill"}, {"arguments", {{"name", "plain"}}}});
    EXPECT_EQ(reply["result"]["instructions"], "just text\n---\nmore") << reply;
    reply = tool({{"name", "load_skill"}, {"arguments", {{"name", "x"}}}});
    EXPECT_EQ(reply["result"], "error: no skill named x") << reply;
}

// A skill's front matter reaches the page only cut and cleaned: a name that could pass for a path, or one of 100000
// characters, gives way to its folder name.
TEST(AgentStateRoute, SkillFrontMatterIsCutAndCleaned) {
    const fs::path skills = fs::path(testing::TempDir()) / "hostile-skills";
    fs::remove_all(skills);
    agent_server s(json{{"skills_dir", skills.string()}});
    const std::pair<const char*, std::string> front_matter[] = {
        {"climb", "---\nname: ../../pwned\ndescription: " + std::string(5000, 'd') + "\n---\n"},
        {"huge", "---\nname: " + std::string(100000, 'n') + "\ndescription: ok\n---\n"},
        {"fine", "---\nname: Fine Skill\ndescription: line\x01one\n---\n"},
    };
    for (const auto& [folder, text] : front_matter) {
        fs::create_directories(skills / folder);
        write_text(skills / folder / "SKILL.md", text);
    }
    json listed = agent_state(s)["skills"];
    std::sort(listed.begin(), listed.end(), [](const json& a, const json& b) { return a["name"] < b["name"]; });
    // The 100000 characters run past the 16 KiB of SKILL.md that are read, and the description with them.
    EXPECT_EQ(listed, json::parse(R"([{"description":"line one","name":"Fine Skill"},)"
                                  R"({"description":")" + std::string(1021, 'd') + R"(...","name":"climb"},)"
                                  R"({"description":"","name":"huge"}])"));
    fs::remove_all(skills);
}

// Our own data folders are the user's alone whatever the umask: a connector's log folder and log, the tmp folder of
// document extraction and the script in it.
TEST(AgentStateRoute, DataFoldersAndFilesAreTheUsersOnly) {
    agent_server s(json{{"mcpServers", {{"quiet", {{"command", "/bin/true"}}}}}});
    const fs::path data = s.user.dir / "data" / "Mivra";
    ASSERT_EQ(agent_state(s)["connectors"].size(), 1u);  // starts the connector, which logs
    const fs::path log = data / "logs" / "connector-quiet.log";
    ASSERT_TRUE(wait_for(std::chrono::seconds(60), [&] { return fs::exists(log); }));
    const answer extracted = s.post("/agent/extract?name=notes.docx", "not a document");
    EXPECT_EQ(extracted.status, 400) << extracted.body;
    const auto mode = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
    EXPECT_EQ(mode(data / "logs"), fs::perms::owner_all);
    EXPECT_EQ(mode(log), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode(data / "tmp"), fs::perms::owner_all);
    EXPECT_EQ(mode(data / "tmp" / "extract.py"), fs::perms::owner_read | fs::perms::owner_write);
}
