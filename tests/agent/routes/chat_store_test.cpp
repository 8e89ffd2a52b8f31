// The chat store on a real `mivra serve` whose HOME and XDG folders lie in a temporary folder: chats stored byte for
// byte in private files, the two kinds, listing order, limit and skipped files, the id rule, deletes, failed saves
// that leave nothing behind, and many saves of one chat at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent_user.h"
#include "fixtures/test_support.h"
#include "fixtures/wait_for.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The folder of the chats of the server's user.
fs::path chats_of(const agent_server& s) { return s.user.dir / "data" / "Mivra" / "chats"; }

// The chats of one kind ("" or "?kind=...") as GET /agent/chats lists them.
json chat_list(const agent_server& s, const std::string& kind) {
    const answer a = s.get("/agent/chats" + kind);
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body)["chats"];
}

const std::string ok = R"({"ok":true})";

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The message that the JSON library gives for `body` when a chat id is read from it.
std::string json_library_error(const std::string& body) {
    try {
        (void)json::parse(body).value("id", std::string());
    } catch (const json::exception& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace

TEST(ChatStore, SavesTheBodyByteForByteInPrivateFilesOfItsKind) {
    agent_server s;
    // Spacing, key order, escapes and non-ASCII text exactly as the page sent them.
    const std::string body = "{ \"updated\" : 1.50e3,\n \"id\":\"Chat_1-a\", \"title\":\"caf\xC3\xA9 \\u00e9\"}\n";
    EXPECT_EQ(s.post("/agent/chat", body).body, ok);
    const fs::path stored = chats_of(s) / "agent" / "Chat_1-a.json";
    EXPECT_EQ(read_text(stored), body);
    EXPECT_EQ(mode_of(stored), 0600u);
    EXPECT_EQ(mode_of(chats_of(s)), 0700u);
    EXPECT_EQ(mode_of(chats_of(s) / "agent"), 0700u);
    EXPECT_EQ(names_in(chats_of(s) / "agent"), std::vector<std::string>{"Chat_1-a.json"});  // no temporary file left

    // Only kind=simple exactly is the built-in page's folder.
    const std::string simple = R"({"id":"s1","updated":1})";
    EXPECT_EQ(s.post("/agent/chat?kind=simple", simple).body, ok);
    EXPECT_EQ(read_text(chats_of(s) / "simple" / "s1.json"), simple);
    EXPECT_EQ(mode_of(chats_of(s) / "simple"), 0700u);
    for (const std::string kind : {"?kind=Simple", "?kind=agent", "?kind=SIMPLE", "?kind=other", "?kind="}) {
        const std::string other = R"({"id":"k)" + std::to_string(kind.size()) + R"("})";
        EXPECT_EQ(s.post("/agent/chat" + kind, other).body, ok) << kind;
        EXPECT_EQ(read_text(chats_of(s) / "agent" / ("k" + std::to_string(kind.size()) + ".json")), other) << kind;
    }
    EXPECT_EQ(names_in(chats_of(s) / "simple"), std::vector<std::string>{"s1.json"});

    // A later save replaces the chat whole; the listing gives it written anew, keys sorted.
    const std::string again = R"({"title":"two","id":"Chat_1-a","updated":2000})";
    EXPECT_EQ(s.post("/agent/chat", again).body, ok);
    EXPECT_EQ(read_text(stored), again);
    EXPECT_EQ(s.get("/agent/chats?kind=simple").body, R"({"chats":[{"id":"s1","updated":1}]})");
    EXPECT_EQ(chat_list(s, "")[0].dump(), R"({"id":"Chat_1-a","title":"two","updated":2000})");
}

TEST(ChatStore, ListsNewestFirstLeavingOutFilesThatAreNoChats) {
    agent_server s;
    EXPECT_EQ(s.get("/agent/chats").body, R"({"chats":[]})");  // no folder yet
    EXPECT_FALSE(fs::exists(chats_of(s)));

    EXPECT_EQ(s.post("/agent/chat", R"({"id":"absent"})").body, ok);
    EXPECT_EQ(s.post("/agent/chat", R"({"id":"thirty","updated":30})").body, ok);
    EXPECT_EQ(s.post("/agent/chat", R"({"id":"five","updated":5})").body, ok);
    const fs::path folder = chats_of(s) / "agent";
    write_text(folder / "broken.json", R"({"id":"broken",)");
    write_text(folder / "array.json", R"([{"id":"array","updated":99}])");
    write_text(folder / "text.json", R"({"id":"text","updated":"99"})");
    write_text(folder / "flag.json", R"({"id":"flag","updated":true})");
    write_text(folder / "upper.JSON", R"({"id":"upper","updated":99})");
    write_text(folder / "left.json.tmp", R"({"id":"left","updated":99})");
    write_text(folder / "empty.json", "");
    // Of two "updated" (one of them named with an escape), the last is the one the parse keeps, and the sort key.
    write_text(folder / "twice.json", R"({"id":"twice","updated":"soon","upd\u0061ted":20})");
    // Nested deeper than any save takes.
    write_text(folder / "nested.json", R"({"id":"nested","updated":99,"x":)" + std::string(200, '[') +
                                           std::string(200, ']') + "}");
    fs::create_directories(folder / "folder.json");
    fs::create_directories(folder / "sub");
    write_text(folder / "sub" / "deep.json", R"({"id":"deep","updated":99})");

    const json chats = chat_list(s, "");
    std::vector<std::string> ids;
    for (const json& chat : chats) ids.push_back(chat["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"thirty", "twice", "five", "absent"}));
    EXPECT_EQ(chats[1].dump(), R"({"id":"twice","updated":20})");
    EXPECT_EQ(chat_list(s, "?kind=simple"), json::array());
}

TEST(ChatStore, ListsAtMostThreeHundredOfTheNewest) {
    agent_server s;
    const fs::path folder = chats_of(s) / "agent";
    fs::create_directories(folder);
    for (int i = 0; i < 305; ++i) {
        write_text(folder / ("c" + std::to_string(i) + ".json"),
                   json({{"id", "c" + std::to_string(i)}, {"updated", i}}).dump());
    }
    const json chats = chat_list(s, "");
    ASSERT_EQ(chats.size(), 300u);
    for (size_t i = 0; i < chats.size(); ++i) EXPECT_EQ(chats[i]["updated"], 304 - static_cast<int>(i));
}

TEST(ChatStore, RefusesBadIdsAndBodiesOnSaveAndDelete) {
    agent_server s;
    const std::string id40(40, 'a');
    struct bad_case {
        std::string body;
        std::string error;
    };
    const bad_case cases[] = {
        {R"({"id":")" + std::string(41, 'a') + R"("})", "bad chat id"},
        {R"({"id":""})", "bad chat id"},
        {R"({"title":"no id"})", "bad chat id"},
        {R"({"id":"../x"})", "bad chat id"},
        {R"({"id":"a.b"})", "bad chat id"},
        {R"({"id":"a b"})", "bad chat id"},
        {R"({"id":"caf\u00e9"})", "bad chat id"},
        {R"({"id":"a\u0000"})", "bad chat id"},
        {R"({"id":7})", json_library_error(R"({"id":7})")},
        {R"(["id"])", json_library_error(R"(["id"])")},
        {R"({"id":"x",)", json_library_error(R"({"id":"x",)")},
        {"", json_library_error("")},
    };
    for (const std::string route : {"/agent/chat", "/agent/chat_delete"}) {
        for (const bad_case& c : cases) {
            const answer a = s.post(route, c.body);
            EXPECT_EQ(a.status, 400) << route << " " << c.body;
            EXPECT_EQ(a.body, json({{"error", c.error}}).dump()) << route << " " << c.body;
        }
    }
    EXPECT_FALSE(fs::exists(chats_of(s) / "agent") && !fs::is_empty(chats_of(s) / "agent"));

    EXPECT_EQ(s.post("/agent/chat", R"({"id":")" + id40 + R"("})").body, ok);
    EXPECT_TRUE(fs::exists(chats_of(s) / "agent" / (id40 + ".json")));

    // The size limit counts the posted bytes, after the id is checked.
    std::string big = R"({"id":"big","pad":")";
    big += std::string(67108864 - big.size() - 2, 'x') + "\"}";
    ASSERT_EQ(big.size(), 67108864u);
    EXPECT_EQ(s.post("/agent/chat", big).body, ok);
    EXPECT_EQ(fs::file_size(chats_of(s) / "agent" / "big.json"), 67108864u);
    big.insert(big.size() - 2, "x");
    const answer too_large = s.post("/agent/chat", big);
    EXPECT_EQ(too_large.status, 400);
    EXPECT_EQ(too_large.body, R"({"error":"chat too large"})");
    EXPECT_EQ(fs::file_size(chats_of(s) / "agent" / "big.json"), 67108864u);
}

TEST(ChatStore, DeleteRemovesOnlyThatChatAndIgnoresMissingOnes) {
    agent_server s;
    EXPECT_EQ(s.post("/agent/chat", R"({"id":"one"})").body, ok);
    EXPECT_EQ(s.post("/agent/chat", R"({"id":"two"})").body, ok);
    EXPECT_EQ(s.post("/agent/chat?kind=simple", R"({"id":"one"})").body, ok);
    write_text(chats_of(s) / "agent" / "one.json.tmp", "left over");

    EXPECT_EQ(s.post("/agent/chat_delete", R"({"id":"one","other":[1]})").body, ok);
    EXPECT_EQ(names_in(chats_of(s) / "agent"), (std::vector<std::string>{"one.json.tmp", "two.json"}));
    EXPECT_TRUE(fs::exists(chats_of(s) / "simple" / "one.json"));
    EXPECT_EQ(s.post("/agent/chat_delete", R"({"id":"one"})").body, ok);  // already gone
    EXPECT_EQ(s.post("/agent/chat_delete?kind=simple", R"({"id":"nothing"})").body, ok);
    EXPECT_EQ(s.post("/agent/chat_delete?kind=simple", R"({"id":"one"})").body, ok);
    EXPECT_TRUE(fs::is_empty(chats_of(s) / "simple"));
}

// A save that cannot complete says so and leaves neither a temporary file nor a changed chat behind.
TEST(ChatStore, FailedSavesLeaveNothingBehind) {
    agent_server s;
    fs::create_directories(chats_of(s) / "agent" / "taken.json" / "inside");  // a folder where the chat would go
    answer a = s.post("/agent/chat", R"({"id":"taken"})");
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(json::parse(a.body)["error"].get<std::string>().find("rename"), std::string::npos) << a.body;
    EXPECT_EQ(names_in(chats_of(s) / "agent"), std::vector<std::string>{"taken.json"});

    write_text(chats_of(s) / "simple", "a file where the folder would go");
    a = s.post("/agent/chat?kind=simple", R"({"id":"x"})");
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(json::parse(a.body)["error"].get<std::string>().find("create_directories"), std::string::npos)
        << a.body;
    EXPECT_EQ(read_text(chats_of(s) / "simple"), "a file where the folder would go");
}

// A large chat of many small values (once 1.1 GB per listing of a 60 MB chat, 4.1 GB for four listings at once) is
// listed written anew as the JSON library writes it, without ever being built: a listing takes about the bytes of
// the chat it reads, however the chat is made.
TEST(ChatStore, LargeChatsAreListedWithoutBuildingThem) {
    agent_server s;
    // The chat and, written by hand (its tree would take more than 1 GB in this test too), its listing.
    std::string body = R"({"updated":7,"id":"big","title":"caf\u00e9 \"x\"","messages":[)";
    std::string expected = R"({"chats":[{"id":"big","messages":[)";
    body.reserve(60'000'100);
    expected.reserve(60'000'100);
    while (body.size() < 60'000'000) {
        body += R"({"role":"user","b":[],"a":{}},[],)";
        expected += R"({"a":{},"b":[],"role":"user"},[],)";
    }
    body += R"(1.50e3]})";
    expected += "1500.0],\"title\":\"caf\xC3\xA9 \\\"x\\\"\",\"updated\":7}]}";
    ASSERT_EQ(json::parse(R"({"title":"caf\u00e9 \"x\""})").dump(), "{\"title\":\"caf\xC3\xA9 \\\"x\\\"\"}");
    const long base = peak_resident_mb(s.server->pid());
    EXPECT_EQ(s.post("/agent/chat", body).body, ok);
    EXPECT_EQ(read_text(chats_of(s) / "agent" / "big.json"), body);
    const answer one = s.get("/agent/chats");
    EXPECT_EQ(one.status, 200);
    EXPECT_TRUE(one.body == expected) << one.body.substr(0, 200);
    const long after_one = peak_resident_mb(s.server->pid());

    // The budget has room for one listing of a chat this large at a time: the others wait for it, and a listing that
    // found no room within the wait (on a slow build, a sanitizer's) is refused whole, never cut.
    std::vector<std::thread> listings;
    std::atomic<int> same{0}, busy{0};
    for (int i = 0; i < 4; ++i) {
        listings.emplace_back([&] {
            const answer a = s.get("/agent/chats");
            if (a.status == 200 && a.body == expected) ++same;
            if (a.status == 503 &&
                a.body == R"({"error":"the server is busy listing other large chats; try again later"})") {
                ++busy;
            }
        });
    }
    for (std::thread& t : listings) t.join();
    EXPECT_GE(same.load(), 1);
    EXPECT_EQ(same.load() + busy.load(), 4);
    const long after_four = peak_resident_mb(s.server->pid());
    std::printf("[chat listing] peak resident memory %ld MB after one listing, %ld MB after four at once (%ld MB "
                "at the start)\n",
                after_one, after_four, base);
    // The save holds the chat's text and the JSON library's check of it (up to twice as much); a listing its text.
    if (memory_is_the_programs) {
        EXPECT_LT(after_one - base, 400);
        EXPECT_LT(after_four - base, 1000);
    }
}

// Many saves of one chat at once: each writes its own temporary file, so the chat ends as one whole body.
TEST(ChatStore, ConcurrentSavesOfOneChatLeaveOneWholeBody) {
    agent_server s;
    constexpr int saves = 50;
    std::vector<std::string> bodies;
    for (int i = 0; i < saves; ++i) {
        // Bodies of different lengths, large enough that interleaved writes would show.
        bodies.push_back(json({{"id", "same"}, {"updated", i}, {"text", std::string(20000 + 997 * i, 'a' + i % 26)}})
                             .dump());
    }
    std::atomic<int> oks{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < saves; ++i) {
        threads.emplace_back([&, i] {
            if (s.post("/agent/chat", bodies[i]).body == ok) ++oks;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(oks.load(), saves);
    EXPECT_EQ(names_in(chats_of(s) / "agent"), std::vector<std::string>{"same.json"});
    const std::string stored = read_text(chats_of(s) / "agent" / "same.json");
    EXPECT_TRUE(json::accept(stored));
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), stored), bodies.end()) << stored.substr(0, 80);
    EXPECT_EQ(chat_list(s, "").size(), 1u);
}

namespace {

// A chat as an agent page stores it: messages with tool results of 100 KB, about `bytes` long in all.
std::string agent_chat(const std::string& id, long updated, size_t bytes) {
    std::string chat = R"({"id":")" + id + R"(","updated":)" + std::to_string(updated) + R"(,"messages":[)";
    while (chat.size() < bytes) {
        chat += chat.back() == '[' ? "" : ",";
        chat += R"({"role":"tool","content":")" + std::string(100'000, 'r') + R"("})";
    }
    return chat + R"(],"title":"chat )" + id + R"("})";
}

const std::string listing_busy = R"({"error":"the server is busy listing other large chats; try again later"})";

// What listings at once got: the whole list, or the refusal of one that found no room in time (on a slow machine
// the last of many may wait that long); never anything else, above all never a list cut short.
struct listing_outcomes {
    std::atomic<int> whole{0}, refused{0}, other{0};
    void count(const answer& a, const std::string& expected) {
        if (a.status == 200 && a.body == expected) {
            ++whole;
        } else if (a.status == 503 && a.body == listing_busy) {
            ++refused;
        } else {
            ++other;
        }
    }
};

}  // namespace

// Chats of hundreds of KB each (an agent chat with tool results) are all listed however much they take together;
// the list ends at 300 chats, never at a byte count.
TEST(ChatStore, ListsManyLargeChatsWhateverTheyTakeTogether) {
    agent_server s;
    const fs::path folder = chats_of(s) / "agent";
    fs::create_directories(folder);
    constexpr int chats = 200;  // 80 MB together, beyond what one chat may take
    for (int i = 0; i < chats; ++i) {
        write_text(folder / ("c" + std::to_string(i) + ".json"), agent_chat("c" + std::to_string(i), i, 400'000));
    }
    const json listed = chat_list(s, "");
    ASSERT_EQ(listed.size(), size_t(chats));
    for (int i = 0; i < chats; ++i) {
        EXPECT_EQ(listed[i]["id"], "c" + std::to_string(chats - 1 - i));
        EXPECT_EQ(listed[i].dump(), json::parse(read_text(folder / ("c" + std::to_string(chats - 1 - i) + ".json"))).dump());
    }
}

// A chat that begins with a UTF-8 byte-order mark (an editor or a restored backup writes one, and a save takes it) is
// listed as the JSON library reads it, and the list stays one valid JSON text for the page.
TEST(ChatStore, ListsAChatThatBeginsWithAByteOrderMark) {
    agent_server s;
    const std::string bom = "\xEF\xBB\xBF";
    EXPECT_EQ(s.post("/agent/chat?kind=simple", bom + R"({"updated":3,"id":"saved","title":"b"})").body, ok);
    EXPECT_EQ(s.post("/agent/chat?kind=simple", R"({"updated":2,"id":"plain"})").body, ok);
    write_text(chats_of(s) / "simple" / "restored.json", bom + "\n {\"title\":\"r\",\"id\":\"restored\",\"updated\":1}");

    const answer a = s.get("/agent/chats?kind=simple");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"chats":[{"id":"saved","title":"b","updated":3},{"id":"plain","updated":2},)"
                      R"({"id":"restored","title":"r","updated":1}]})");
    EXPECT_TRUE(json::accept(a.body));
}

// Listings at once share one budget of memory: eight listings of a 60 MB chat (once 457 MB more at once) hold about
// what one holds, and each gets the whole chat (or, waiting too long on a slow machine, the refusal; never a part).
TEST(ChatStore, ListingsAtOnceShareOneBudgetAndEachIsWhole) {
    agent_server s;
    const fs::path folder = chats_of(s) / "agent";
    fs::create_directories(folder);
    const std::string big = agent_chat("big", 9, 60'000'000);
    write_text(folder / "big.json", big);
    write_text(folder / "small.json", agent_chat("small", 1, 1000));
    const std::string expected = R"({"chats":[)" + json::parse(big).dump() + "," +
                                 json::parse(agent_chat("small", 1, 1000)).dump() + "]}";
    EXPECT_EQ(s.get("/agent/chats?kind=simple").body, R"({"chats":[]})");
    const long base = peak_resident_mb(s.server->pid());

    constexpr int listings = 8;
    std::vector<std::thread> threads;
    listing_outcomes got;
    for (int i = 0; i < listings; ++i) threads.emplace_back([&] { got.count(s.get("/agent/chats"), expected); });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(got.other.load(), 0);
    EXPECT_GT(got.whole.load(), 0);
    const long peak = peak_resident_mb(s.server->pid());
    std::printf("[chat listings] peak resident memory grew %ld MB for %d listings of a 60 MB chat at once (%d whole, "
                "%d refused)\n",
                peak - base, listings, got.whole.load(), got.refused.load());
    // One listing holds the chat's text and a little more; the budget lets one such listing run at a time.
    if (memory_is_the_programs) {
        EXPECT_LT(peak - base, 250);
    }
}

namespace {

// A chat of about `bytes` whose text is one message: plain letters, or lines with the escapes a pasted log or code
// has (\n, \", \t, \\ and \u00e9).
std::string one_message_chat(size_t bytes, bool escapes) {
    std::string chat = R"({"id":"long","updated":9,"title":"one message","messages":[{"role":"user","content":")";
    chat.reserve(bytes + 100);
    const std::string line = escapes ? R"(a line of \"code\" with a tab\t, a path C:\\x and caf\u00e9\n)"
                                     : "a line of plain text that goes on and on ";
    while (chat.size() < bytes) chat += line;
    return chat + R"("}]})";
}

// A chat of about `bytes` of many short messages.
std::string many_messages_chat(size_t bytes) {
    std::string chat = R"({"id":"many","updated":9,"title":"many messages","messages":[)";
    chat.reserve(bytes + 100);
    for (int i = 0; chat.size() < bytes; ++i) {
        chat += R"({"role":"user","content":"message )" + std::to_string(i) + R"(, short"},)";
    }
    return chat + R"({"role":"assistant","content":"end"}]})";
}

}  // namespace

// A listing of a 60 MB chat holds about one copy of it whatever the chat is made of: one long message, with escapes
// or without (once 222 MB and 273 MB more for one listing, 582 MB and 767 MB for eight at once, the JSON library's
// reader keeping every string twice while the sort read "updated", and each escaped string decoded and written anew
// whole), as many short ones. Eight listings at once share the budget of one and each is whole, or refused.
TEST(ChatStore, AListingHoldsAboutOneCopyOfTheChatWhateverItHolds) {
    struct chat_case {
        const char* name;
        std::string text;
    };
    const chat_case cases[] = {
        {"one long message", one_message_chat(60'000'000, false)},
        {"one long message with escapes", one_message_chat(60'000'000, true)},
        {"many short messages", many_messages_chat(60'000'000)},
    };
    for (const chat_case& c : cases) {
        agent_server s;
        const fs::path folder = chats_of(s) / "agent";
        fs::create_directories(folder);
        write_text(folder / "chat.json", c.text);
        const std::string expected = R"({"chats":[)" + json::parse(c.text).dump() + "]}";
        EXPECT_EQ(s.get("/agent/chats?kind=simple").body, R"({"chats":[]})");
        const long base = peak_resident_mb(s.server->pid());

        const answer one = s.get("/agent/chats");
        EXPECT_EQ(one.status, 200) << c.name;
        EXPECT_TRUE(one.body == expected) << c.name << ": " << one.body.substr(0, 200);
        const long after_one = peak_resident_mb(s.server->pid());

        std::vector<std::thread> threads;
        listing_outcomes got;
        for (int i = 0; i < 8; ++i) threads.emplace_back([&] { got.count(s.get("/agent/chats"), expected); });
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(got.other.load(), 0) << c.name;
        EXPECT_GT(got.whole.load(), 0) << c.name;
        const long after_eight = peak_resident_mb(s.server->pid());
        std::printf("[chat listing] %s (%zu bytes): peak resident memory grew %ld MB for one listing, %ld MB for "
                    "eight at once (%d whole, %d refused)\n",
                    c.name, c.text.size(), after_one - base, after_eight - base, got.whole.load(),
                    got.refused.load());
        // The chat's text (57 MiB) and a little more; eight at once take turns within one budget.
        if (memory_is_the_programs) {
            EXPECT_LT(after_one - base, 100) << c.name;
            EXPECT_LT(after_eight - base, 200) << c.name;
        }
    }
}

// A listing that finds no room while another holds it (a client reading the reply of a 60 MB chat slowly) waits,
// then answers 503 before its reply begins; the slow one gets its whole list, and so does a listing once there is
// room.
TEST(ChatStore, AListingThatFindsNoRoomInTimeIsRefusedNotCut) {
    agent_server s;
    const fs::path folder = chats_of(s) / "agent";
    fs::create_directories(folder);
    const std::string big = agent_chat("big", 9, 60'000'000);
    write_text(folder / "big.json", big);
    const std::string expected = R"({"chats":[)" + json::parse(big).dump() + "]}";

    std::atomic<bool> refused{false};
    std::atomic<bool> started{false};
    std::string slow_body;
    int slow_status = 0;
    std::thread slow([&] {
        auto c = s.client();
        auto res = c->Get("/agent/chats", {{"X-Mivra-Token", s.token}}, [&](const char* data, size_t size) {
            slow_body.append(data, size);
            started = true;
            // Reads on while the other listing waits, at 512 KB/s: far from done when the wait ends.
            if (!refused) std::this_thread::sleep_for(std::chrono::microseconds(size * 2));
            return true;
        });
        if (res) slow_status = res->status;
    });
    ASSERT_TRUE(wait_for(std::chrono::seconds(120), [&] { return started.load(); }));
    const answer busy = s.get("/agent/chats");
    refused = true;
    slow.join();
    EXPECT_EQ(busy.status, 503);
    EXPECT_TRUE(busy.body == listing_busy) << busy.body.substr(0, 200);
    EXPECT_EQ(slow_status, 200);
    EXPECT_TRUE(slow_body == expected) << slow_body.size();
    EXPECT_TRUE(s.get("/agent/chats").body == expected);
}

// Two hundred clients listing a 2 MB chat at once (once 300 MB more, most of it kept by the allocator's arenas of
// the many worker threads after the listings were done) each get the whole list (or the refusal, as above), within
// about what the budget lets run at once.
TEST(ChatStore, ManyClientsListingAtOnceStayWithinTheBudget) {
    agent_server s;
    const fs::path folder = chats_of(s) / "agent";
    fs::create_directories(folder);
    const std::string chat = agent_chat("two", 9, 2'000'000);
    write_text(folder / "two.json", chat);
    const std::string expected = R"({"chats":[)" + json::parse(chat).dump() + "]}";
    EXPECT_EQ(s.get("/agent/chats?kind=simple").body, R"({"chats":[]})");
    const long base = peak_resident_mb(s.server->pid());

    constexpr int clients = 200;
    std::vector<std::thread> threads;
    listing_outcomes got;
    for (int i = 0; i < clients; ++i) threads.emplace_back([&] { got.count(s.get("/agent/chats"), expected); });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(got.other.load(), 0);
    EXPECT_GT(got.whole.load(), 0);
    const long peak = peak_resident_mb(s.server->pid());
    std::printf("[chat listings] peak resident memory grew %ld MB for %d listings of a 2 MB chat at once (%d whole, "
                "%d refused)\n",
                peak - base, clients, got.whole.load(), got.refused.load());
    // The budget lets about 30 such listings run at once; a worker thread for each connection adds some 60 MB.
    if (memory_is_the_programs) {
        EXPECT_LT(peak - base, 200);
    }
}
