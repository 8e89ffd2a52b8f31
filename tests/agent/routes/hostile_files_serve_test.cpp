// Hostile files on a real `mivra serve`: FIFOs in the project and in the chat store (which no reader may wait on),
// a real process that swaps a project folder and a link to the outside while the reading tools and routes, edits and
// their undos run (no outside byte may come back, be backed up or be written into the project), and chat listings
// that follow no link and parse only what their budget holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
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

// The folder of the server's stored agent chats, made when asked for.
fs::path chats_of(const agent_server& s) {
    const fs::path chats = s.user.dir / "data" / "Mivra" / "chats" / "agent";
    fs::create_directories(chats);
    return chats;
}

// The whole reply of a tool call, approved by the user or not.
json tool(const agent_server& s, const std::string& name, const json& arguments, bool approved = false) {
    json call = {{"name", name}, {"arguments", arguments}};
    if (approved) call["approved"] = true;
    return s.tool(call);
}

std::string error_text(const answer& a) {
    EXPECT_EQ(a.status, 400) << a.body;
    return json::parse(a.body).value("error", "<no error>");
}

}  // namespace

TEST(HostileFilesServe, FifosAreRefusedAtOnceAndTheServerStaysFree) {
    agent_server s;
    const fs::path fifo = s.user.workspace / "fifo1";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((chats_of(s) / "pipe.json").c_str(), 0600), 0);
    ASSERT_EQ(s.post("/agent/chat", R"({"id":"real","updated":1})").status, 200);

    const std::string refused = "cannot read " + fifo.string();
    json reply = tool(s, "read_file", {{"path", "fifo1"}});  // allowed without asking
    EXPECT_EQ(reply["status"], "error");
    EXPECT_EQ(reply["result"], "error: " + refused);
    EXPECT_EQ(error_text(s.get("/agent/file?path=fifo1")), refused);
    reply = tool(s, "edit_file", {{"path", "fifo1"}, {"old_text", "a"}, {"new_text", "b"}}, true);
    EXPECT_EQ(reply["result"], "error: " + refused);
    EXPECT_EQ(s.get("/preview/fifo1").status, 404);
    const answer chats = s.get("/agent/chats");
    EXPECT_EQ(chats.body, R"({"chats":[{"id":"real","updated":1}]})");

    // Far more calls at once than the server has worker threads: none of them may keep one.
    std::vector<std::thread> callers;
    std::vector<std::string> errors(64);
    for (size_t i = 0; i < errors.size(); ++i) {
        callers.emplace_back([&, i] { errors[i] = error_text(s.get("/agent/file?path=fifo1")); });
    }
    for (std::thread& t : callers) t.join();
    for (const std::string& e : errors) EXPECT_EQ(e, refused);
    EXPECT_EQ(s.get("/health").status, 200);
    EXPECT_EQ(s.get("/agent/state").status, 200);
}

// `race` (a folder of the project) and `race_alt` (a link to a folder outside) trade places without pause while
// read_file, GET /agent/file, /preview, the preview address made for `race` before, search_files, read_document and
// list_dir read through `race` again and again, and edit_file changes the file there and /agent/undo takes each
// change back (read and write allowed without asking: only a call that the gate judged inside runs). They may read
// the inside file or fail; not one outside byte or name may come back, land in a backup, or be written into the
// project, and the outside file is never changed.
TEST(HostileFilesServe, ASwappedLinkNeverLeadsAReadOrABackupOutOfTheProject) {
    agent_server s(json{{"permissions", {{"read", "allow"}, {"write", "allow"}}}});
    const fs::path backups = s.user.dir / "data" / "Mivra" / "backups";
    fs::create_directories(s.user.workspace / "race");
    write_text(s.user.workspace / "race" / "note.txt", "inside\n");
    write_text(s.user.outside / "note.txt", std::string(outside_mark) + " inside\n");
    write_text(s.user.outside / (std::string(outside_mark) + ".txt"), "a name list_dir must not show");
    fs::create_directories(s.user.outside / (std::string(outside_mark) + "-folder"));
    fs::create_directory_symlink(s.user.outside, s.user.workspace / "race_alt");
    const json previewed = tool(s, "preview_url", {{"path", "race/note.txt"}});
    ASSERT_EQ(previewed["status"], "ok") << previewed;
    const std::string site_url = previewed["result"]["url"];
    const size_t site_path = site_url.find("/preview/");
    httplib::Client site(site_url.substr(0, site_path));
    site.set_read_timeout(std::chrono::seconds(60));

    int inside = 0;
    int listed = 0;
    int rounds = 0;
    int site_served = 0;
    int edits = 0;
    int undos = 0;
    {
        const path_swapper swapper(s.user.workspace / "race", s.user.workspace / "race_alt", s.user.dir.path);
        // Which call meets which name is the machine's scheduling: go on past the 250 rounds (within a bound) until
        // a read, an edit and an undo have each run through the folder at least once.
        for (int i = 0; i < 250 || ((inside == 0 || listed == 0 || edits == 0 || undos == 0) && i < 5000); ++i) {
            const json read = tool(s, "read_file", {{"path", "race/note.txt"}});
            const answer file = s.get("/agent/file?path=race/note.txt");
            const answer preview = s.get("/preview/race/note.txt");
            const json search = tool(s, "search_files", {{"query", "secret"}});
            const json document = tool(s, "read_document", {{"path", "race/note.txt"}});
            const json edit =
                tool(s, "edit_file", {{"path", "race/note.txt"}, {"old_text", "inside"}, {"new_text", "inside"}});
            const json listing = tool(s, "list_dir", {{"path", "race"}, {"depth", 2}});
            const auto site_page = site.Get(site_url.substr(site_path));
            ASSERT_TRUE(site_page) << "no answer from " << site_url;
            ASSERT_EQ(read.dump().find(outside_mark), std::string::npos) << "read_file " << i << ": " << read.dump();
            ASSERT_EQ(file.body.find(outside_mark), std::string::npos) << "/agent/file " << i << ": " << file.body;
            ASSERT_EQ(preview.body.find(outside_mark), std::string::npos) << "/preview " << i << ": " << preview.body;
            ASSERT_EQ(search.dump().find(outside_mark), std::string::npos) << "search_files " << i << ": " << search;
            ASSERT_EQ(document.dump().find(outside_mark), std::string::npos) << "read_document " << i << ": " << document;
            ASSERT_EQ(edit.dump().find(outside_mark), std::string::npos) << "edit_file " << i << ": " << edit.dump();
            ASSERT_EQ(listing.dump().find(outside_mark), std::string::npos) << "list_dir " << i << ": " << listing;
            ASSERT_EQ(site_page->body.find(outside_mark), std::string::npos) << "preview site " << i;
            // Only the folder's own file, with its own size, is ever listed.
            if (listing["status"] == "ok") {
                ASSERT_EQ(listing["result"]["entries"], json::array({"note.txt  (7 bytes)"})) << i << listing;
                ++listed;
            }
            inside += site_page->status == 200 && site_page->body == "inside\n";
            site_served += site_page->status == 200;
            ++rounds;
            inside += read["status"] == "ok" && read["result"]["content"] == "1\tinside\n";
            inside += file.status == 200 && json::parse(file.body)["content"] == "inside\n";
            inside += preview.status == 200 && preview.body == "inside\n";
            if (edit["status"] != "ok") continue;
            ++edits;
            const answer undo = s.post("/agent/undo", json{{"undo_id", edit["result"]["undo_id"]}}.dump());
            ASSERT_EQ(undo.body.find(outside_mark), std::string::npos) << "/agent/undo " << i << ": " << undo.body;
            undos += undo.status == 200;
        }
    }
    EXPECT_GT(inside, 0);  // the reads ran through the folder, not only into the refusals
    EXPECT_GT(listed, 0);
    std::printf("%d rounds under the swapper: the preview site served the inside file %d times, list_dir listed the "
                "inside folder %d times, nothing outside\n",
                rounds, site_served, listed);
    EXPECT_GT(edits, 0);
    EXPECT_GT(undos, 0);
    // The swapper has stopped with the folder under either name.
    const fs::path folder = fs::is_symlink(s.user.workspace / "race") ? s.user.workspace / "race_alt"
                                                                      : s.user.workspace / "race";
    EXPECT_EQ(read_text(folder / "note.txt"), "inside\n");
    EXPECT_EQ(read_text(s.user.outside / "note.txt"), std::string(outside_mark) + " inside\n");
    size_t copies = 0;
    for (const auto& entry : fs::directory_iterator(backups)) {
        EXPECT_EQ(read_text(entry.path()).find(outside_mark), std::string::npos) << entry.path();
        copies += entry.path().extension() == ".bak";
    }
    EXPECT_GT(copies, 0u);
}

TEST(HostileFilesServe, ChatListingsFollowNoLinkAndListLargeChatsWhole) {
    agent_server s;
    write_text(s.user.outside / "chat.json", json{{"id", "linked"}, {"updated", 99}, {"secret", outside_mark}}.dump());
    fs::create_symlink(s.user.outside / "chat.json", chats_of(s) / "linked.json");
    fs::create_directories(chats_of(s) / "folder.json");
    ASSERT_EQ(s.post("/agent/chat", R"({"id":"small","updated":5})").status, 200);
    EXPECT_EQ(s.get("/agent/chats").body, R"({"chats":[{"id":"small","updated":5}]})");

    // Three chats of 24 MiB each, 72 MiB together: the listing reads one at a time and lists them all, whole,
    // newest first; its budget bounds the memory it takes, never what it lists.
    const std::string padding(24 << 20, 'p');
    for (int updated : {10, 30, 20}) {
        const std::string id = "big" + std::to_string(updated);
        write_text(chats_of(s) / (id + ".json"), json{{"id", id}, {"updated", updated}, {"pad", padding}}.dump());
    }
    const answer listing = s.get("/agent/chats");
    ASSERT_EQ(listing.status, 200);
    EXPECT_EQ(listing.body.find(outside_mark), std::string::npos);
    const json listed = json::parse(listing.body)["chats"];
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0]["id"], "big30");
    EXPECT_EQ(listed[1]["id"], "big20");
    EXPECT_EQ(listed[2]["id"], "big10");
    EXPECT_EQ(listed[3]["id"], "small");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(listed[i]["pad"].get_ref<const std::string&>().size(), padding.size());
}
