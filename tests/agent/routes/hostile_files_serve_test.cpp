// Hostile files on a real `mivra serve`: FIFOs in the project and in the chat store (which no reader may wait on),
// a real process that swaps a project folder and a link to the outside while the reading tools and routes run
// (no outside byte may come back), and chat listings that follow no link and parse only what their budget holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent_user.h"
#include "fixtures/path_swapper.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* outside_mark = "OUTSIDE-SECRET";

// A server with its workspace at user.workspace and a folder beside it that lies outside the project.
struct hostile_server {
    agent_user user;
    fs::path outside = user.dir / "outside";
    fs::path chats = user.dir / "data" / "Mivra" / "chats" / "agent";
    std::unique_ptr<serve_process> server;
    std::string token;

    hostile_server() {
        fs::create_directories(outside);
        fs::create_directories(chats);
        user.seed_settings({{"workspace", user.workspace.string()}});
        server = std::make_unique<serve_process>(user.options());
        token = page_token(server->client()->Get("/simple")->body);
    }
    // A request that is never answered fails the test after 60 s instead of hanging it.
    answer send(const std::string& method, const std::string& path, const std::string& body = "") const {
        httplib::Client client("127.0.0.1", server->port());
        client.set_read_timeout(std::chrono::seconds(60));
        const httplib::Headers headers = {{"X-Mivra-Token", token}};
        auto res = method == "GET" ? client.Get(path, headers) : client.Post(path, headers, body, "application/json");
        if (!res) throw std::runtime_error("no answer to " + path + ": " + httplib::to_string(res.error()));
        return {res->status, res->body, res->headers};
    }
    // The whole reply of a tool call, approved by the user or not.
    json tool(const std::string& name, const json& arguments, bool approved = false) const {
        json call = {{"name", name}, {"arguments", arguments}};
        if (approved) call["approved"] = true;
        const answer a = send("POST", "/agent/tool", call.dump());
        EXPECT_EQ(a.status, 200) << a.body;
        return json::parse(a.body);
    }
};

std::string error_text(const answer& a) {
    EXPECT_EQ(a.status, 400) << a.body;
    return json::parse(a.body).value("error", "<no error>");
}

}  // namespace

TEST(HostileFilesServe, FifosAreRefusedAtOnceAndTheServerStaysFree) {
    hostile_server s;
    const fs::path fifo = s.user.workspace / "fifo1";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((s.chats / "pipe.json").c_str(), 0600), 0);
    ASSERT_EQ(s.send("POST", "/agent/chat", R"({"id":"real","updated":1})").status, 200);

    const std::string refused = "cannot read " + fifo.string();
    json reply = s.tool("read_file", {{"path", "fifo1"}});  // allowed without asking
    EXPECT_EQ(reply["status"], "error");
    EXPECT_EQ(reply["result"], "error: " + refused);
    EXPECT_EQ(error_text(s.send("GET", "/agent/file?path=fifo1")), refused);
    reply = s.tool("edit_file", {{"path", "fifo1"}, {"old_text", "a"}, {"new_text", "b"}}, true);
    EXPECT_EQ(reply["result"], "error: " + refused);
    EXPECT_EQ(s.send("GET", "/preview/fifo1").status, 404);
    const answer chats = s.send("GET", "/agent/chats");
    EXPECT_EQ(chats.body, R"({"chats":[{"id":"real","updated":1}]})");

    // Far more calls at once than the server has worker threads: none of them may keep one.
    std::vector<std::thread> callers;
    std::vector<std::string> errors(64);
    for (size_t i = 0; i < errors.size(); ++i) {
        callers.emplace_back([&, i] { errors[i] = error_text(s.send("GET", "/agent/file?path=fifo1")); });
    }
    for (std::thread& t : callers) t.join();
    for (const std::string& e : errors) EXPECT_EQ(e, refused);
    EXPECT_EQ(s.send("GET", "/health").status, 200);
    EXPECT_EQ(s.send("GET", "/agent/state").status, 200);
}

// The issue's reproducer: `race` (a folder of the project) and `race_alt` (a link to a folder outside) trade places
// without pause while read_file (allowed without asking), GET /agent/file, /preview, search_files and
// read_document read through `race` again and again. They may read the inside file or fail; not one outside byte
// may come back.
TEST(HostileFilesServe, ASwappedLinkNeverLeadsAReadOutOfTheProject) {
    hostile_server s;
    fs::create_directories(s.user.workspace / "race");
    write_text(s.user.workspace / "race" / "note.txt", "inside\n");
    write_text(s.outside / "note.txt", std::string(outside_mark) + "\n");
    fs::create_directory_symlink(s.outside, s.user.workspace / "race_alt");

    const path_swapper swapper(s.user.workspace / "race", s.user.workspace / "race_alt", s.user.dir.path);
    int inside = 0;
    for (int i = 0; i < 250; ++i) {
        const json read = s.tool("read_file", {{"path", "race/note.txt"}});
        const answer file = s.send("GET", "/agent/file?path=race/note.txt");
        const answer preview = s.send("GET", "/preview/race/note.txt");
        const json search = s.tool("search_files", {{"query", "secret"}});
        const json document = s.tool("read_document", {{"path", "race/note.txt"}});
        ASSERT_EQ(read.dump().find(outside_mark), std::string::npos) << "read_file " << i << ": " << read.dump();
        ASSERT_EQ(file.body.find(outside_mark), std::string::npos) << "/agent/file " << i << ": " << file.body;
        ASSERT_EQ(preview.body.find(outside_mark), std::string::npos) << "/preview " << i << ": " << preview.body;
        ASSERT_EQ(search.dump().find(outside_mark), std::string::npos) << "search_files " << i << ": " << search.dump();
        ASSERT_EQ(document.dump().find(outside_mark), std::string::npos) << "read_document " << i << ": " << document;
        inside += read["status"] == "ok" && read["result"]["content"] == "1\tinside\n";
        inside += file.status == 200 && json::parse(file.body)["content"] == "inside\n";
        inside += preview.status == 200 && preview.body == "inside\n";
    }
    EXPECT_GT(inside, 0);  // the reads ran through the folder, not only into the refusals
}

TEST(HostileFilesServe, ChatListingsFollowNoLinkAndParseOnlyTheirBudget) {
    hostile_server s;
    write_text(s.outside / "chat.json", json{{"id", "linked"}, {"updated", 99}, {"secret", outside_mark}}.dump());
    fs::create_symlink(s.outside / "chat.json", s.chats / "linked.json");
    fs::create_directories(s.chats / "folder.json");
    ASSERT_EQ(s.send("POST", "/agent/chat", R"({"id":"small","updated":5})").status, 200);
    EXPECT_EQ(s.send("GET", "/agent/chats").body, R"({"chats":[{"id":"small","updated":5}]})");

    // Three chats of 24 MiB each: the two newest fit the listing's 64 MiB, the third (and all older) wait.
    const std::string padding(24 << 20, 'p');
    for (int updated : {10, 30, 20}) {
        const std::string id = "big" + std::to_string(updated);
        write_text(s.chats / (id + ".json"), json{{"id", id}, {"updated", updated}, {"pad", padding}}.dump());
    }
    const answer listing = s.send("GET", "/agent/chats");
    ASSERT_EQ(listing.status, 200);
    EXPECT_EQ(listing.body.find(outside_mark), std::string::npos);
    const json listed = json::parse(listing.body)["chats"];
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["id"], "big30");
    EXPECT_EQ(listed[1]["id"], "big20");
    EXPECT_EQ(listed[1]["pad"].get_ref<const std::string&>().size(), padding.size());
}
