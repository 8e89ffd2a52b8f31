// Undo, uploads, the project file routes and the folder picker on a real `mivra serve` whose HOME, XDG folders and
// settings lie in a temporary folder: writes and undos through POST /agent/tool and /agent/undo, planted links that
// lead out of the project, clash names and concurrent uploads, the file and file-list routes, and the picker without
// a display and with a stub zenity first on PATH.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent_user.h"
#include "fixtures/test_support.h"
#include "trickling_bodies.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The "result" of a tool call that the user approved ("error: ..." text for a failed one).
json approved_tool(const agent_server& s, const std::string& name, const json& arguments) {
    return s.tool({{"name", name}, {"arguments", arguments}, {"approved", true}})["result"];
}

answer undo(const agent_server& s, const std::string& id) {
    return s.post("/agent/undo", json{{"undo_id", id}}.dump());
}

answer upload(const agent_server& s, const std::string& query, const std::string& body,
              const std::string& content_type = "application/octet-stream") {
    return s.post("/agent/upload?" + query, body, true, content_type);
}

// One server for the tests that need no environment of their own.
agent_server& shared_server() {
    static agent_server server;  // stopped at exit
    return server;
}

std::string path_of(const answer& a) { return json::parse(a.body).value("path", "<no path>"); }

// The error of a refused request (status 400).
std::string error_in(const answer& a) {
    EXPECT_EQ(a.status, 400) << a.body;
    return json::parse(a.body).value("error", "<no error>");
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// What the server answers to a request head sent alone on a socket of its own (a body it declares but never
// sends), up to the server's closing or 64 KiB.
std::string reply_to_head(int port, const std::string& head) {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(sock, head.data(), head.size(), MSG_NOSIGNAL) == ssize_t(head.size())) {
        timeval limit{60, 0};
        ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char block[4096];
        for (ssize_t n; reply.size() < 65536 && (n = ::recv(sock, block, sizeof block, 0)) > 0;) reply.append(block, n);
    }
    ::close(sock);
    return reply;
}

}  // namespace

TEST(ProjectFilesServe, WritesAndUndos) {
    const agent_server& s = shared_server();
    const fs::path file = s.user.workspace / "undo" / "made.txt";
    json result = approved_tool(s, "write_file", {{"path", "undo/made.txt"}, {"content", "made\n"}});
    ASSERT_TRUE(result.contains("undo_id")) << result.dump();
    answer a = undo(s, result["undo_id"]);
    ASSERT_EQ(a.status, 200) << a.body;
    const json reply = json::parse(a.body);
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["path"], file.string());
    EXPECT_EQ(reply["restored"], false);
    EXPECT_FALSE(fs::exists(file));

    // Edit, edit, undo, undo: the original bytes are back.
    const std::string tail("\0\xff\xfe", 3);  // bytes that are no text survive too
    const std::string original = "line one\r\nline two\n" + tail;
    const std::string edited = "line 1\r\nline 2\n" + tail;
    write_text(s.user.workspace / "undo" / "edited.txt", original);
    const std::string first = approved_tool(
        s, "edit_file", {{"path", "undo/edited.txt"}, {"old_text", "one"}, {"new_text", "1"}})["undo_id"];
    const std::string second = approved_tool(
        s, "edit_file", {{"path", "undo/edited.txt"}, {"old_text", "two"}, {"new_text", "2"}})["undo_id"];
    EXPECT_EQ(read_text(s.user.workspace / "undo" / "edited.txt"), edited);
    EXPECT_EQ(undo(s, second).status, 200);
    a = undo(s, first);
    EXPECT_EQ(json::parse(a.body)["restored"], true);
    EXPECT_EQ(read_text(s.user.workspace / "undo" / "edited.txt"), original);
    // The undo itself can be undone: back to what the file held just before it.
    EXPECT_EQ(undo(s, json::parse(a.body)["undo_id"]).status, 200);
    EXPECT_EQ(read_text(s.user.workspace / "undo" / "edited.txt"), "line 1\r\nline two\n" + tail);

    write_text(s.user.workspace / "undo" / "a.txt", "aaa");
    EXPECT_EQ(approved_tool(s, "edit_file", {{"path", "undo/a.txt"}, {"old_text", "aa"}, {"new_text", "b"}}),
              "error: old_text appears more than once; include more surrounding lines");

    EXPECT_EQ(undo(s, "zz").body, R"({"error":"bad undo id"})");
    EXPECT_EQ(undo(s, "zz").status, 400);
    EXPECT_EQ(error_in(s.post("/agent/undo", "{}")).find("undo_id") != std::string::npos, true);
    EXPECT_EQ(error_in(undo(s, "00000000000000ff")),
              "cannot read " + (s.user.dir / "data" / "Mivra" / "backups" / "00000000000000ff.json").string());
    EXPECT_EQ(s.post("/agent/undo", json{{"undo_id", first}}.dump(), false).status, 403);
}

TEST(ProjectFilesServe, APlantedLinkLeadsNothingOutOfTheProject) {
    const agent_server& s = shared_server();
    const fs::path uploads = s.user.workspace / "linked" / "uploads";
    fs::create_directories(uploads);
    fs::create_symlink(s.user.outside / "planted", uploads / "x");
    EXPECT_EQ(approved_tool(s, "write_file", {{"path", "linked/uploads/x"}, {"content", "boo"}}),
              "error: cannot write " + (uploads / "x").string());
    // An upload of that name takes the next free name instead.
    EXPECT_EQ(path_of(upload(s, "name=x&dir=linked/uploads", "data")), "linked/uploads/x (2)");
    EXPECT_FALSE(fs::exists(s.user.outside / "planted"));
    EXPECT_TRUE(fs::is_empty(s.user.outside));
}

TEST(ProjectFilesServe, UploadsTakeFreeNamesInsideTheProject) {
    const agent_server& s = shared_server();
    const fs::path root = s.user.workspace;
    for (const char* expected : {"uploads/report.pdf", "uploads/report (2).pdf", "uploads/report (3).pdf"}) {
        const answer a = upload(s, "name=report.pdf", "%PDF-1.4");
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.body, json({{"path", expected}, {"bytes", 8}}).dump());
        EXPECT_EQ(a.header("Content-Type"), "application/json");
        EXPECT_EQ(read_text(root / expected), "%PDF-1.4");
    }
    const std::pair<std::string, std::string> cases[] = {
        {"name=archive.tar.gz", "uploads/archive.tar.gz"}, {"name=archive.tar.gz", "uploads/archive.tar (2).gz"},
        {"name=.env", "uploads/.env"},                       {"name=.env", "uploads/.env (2)"},
        {"name=a%2Fb%3Ac.txt", "uploads/a_b_c.txt"},         {"name=..", "uploads/file"},
        {"name=", "uploads/file (2)"},                       {"name=new.txt&dir=docs/new", "docs/new/new.txt"},
        {"name=top.txt&dir=", "top.txt"},                    {"name=abs.txt&dir=" + root.string() + "/docs", "docs/abs.txt"},
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(path_of(upload(s, query, "x")), expected) << query;

    EXPECT_EQ(upload(s, "name=empty.txt", "").body, R"({"bytes":0,"path":"uploads/empty.txt"})");
    EXPECT_EQ(error_in(upload(s, "name=x&dir=../x", "x")), "uploads go inside the project folder");
    EXPECT_EQ(error_in(upload(s, "name=x&dir=" + s.user.outside.string(), "x")),
              "uploads go inside the project folder");
    EXPECT_TRUE(fs::is_empty(s.user.outside));

    // Twenty uploads of one name at once: twenty files, each whole.
    std::vector<std::thread> threads;
    std::vector<std::string> paths(20);
    for (int i = 0; i < 20; ++i) {
        threads.emplace_back([&, i] {
            paths[i] = path_of(upload(s, "name=same.bin&dir=race", std::string(100000, char('a' + i))));
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), 20u);
    std::set<char> contents;
    for (const std::string& p : paths) {
        const std::string data = read_text(root / p);
        ASSERT_EQ(data.size(), 100000u) << p;
        EXPECT_EQ(data, std::string(100000, data[0])) << p;
        contents.insert(data[0]);
    }
    EXPECT_EQ(contents.size(), 20u);
}

// Uploads and written files land in the user's own project: their folders and files get the modes of the user's
// umask, as the user's programs' do (0700 and 0600 are for our own data folders). A backslash from the page
// separates folders as "/" does.
TEST(ProjectFilesServe, ProjectFilesFollowTheUmaskAndBackslashesSeparate) {
    const mode_t before = ::umask(027);
    const agent_server s;  // the server inherits the umask
    ::umask(before);
    const fs::path root = s.user.workspace;
    EXPECT_EQ(path_of(upload(s, "name=a.txt&dir=docs%5Cnew", "x")), "docs/new/a.txt");
    EXPECT_EQ(mode_of(root / "docs"), 0750u);
    EXPECT_EQ(mode_of(root / "docs" / "new"), 0750u);
    EXPECT_EQ(mode_of(root / "docs" / "new" / "a.txt"), 0640u);
    EXPECT_EQ(path_of(upload(s, "name=b.txt", "x")), "uploads/b.txt");
    EXPECT_EQ(mode_of(root / "uploads" / "b.txt"), 0640u);
    ASSERT_TRUE(approved_tool(s, "write_file", {{"path", "made\\by\\tool.txt"}, {"content", "x"}}).contains("undo_id"));
    EXPECT_EQ(mode_of(root / "made" / "by" / "tool.txt"), 0640u);
    EXPECT_EQ(mode_of(root / "made"), 0750u);

    EXPECT_EQ(error_in(upload(s, "name=x&dir=..%5Cx", "x")), "uploads go inside the project folder");
    EXPECT_FALSE(fs::exists(root / "..\\x"));
    const answer file = s.get("/agent/file?path=docs%5Cnew%5Ca.txt");
    EXPECT_EQ(file.body, R"({"content":"x","path":"docs\\new\\a.txt"})");
}

// The agent routes read their bodies raw, whatever the content type: a form-encoded body (curl's default) is
// stored byte for byte, not parsed as form fields under a limit of its own; the one limit is named in its 413.
TEST(ProjectFilesServe, BodiesOfAnyContentTypeAreReadRaw) {
    const agent_server& s = shared_server();
    std::string body(2 << 20, 'a');
    for (size_t i = 0; i < body.size(); i += 1000) body[i] = '&';
    const answer a = upload(s, "name=form.txt&dir=raw", body, "application/x-www-form-urlencoded");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, json({{"path", "raw/form.txt"}, {"bytes", body.size()}}).dump());
    EXPECT_EQ(read_text(s.user.workspace / "raw" / "form.txt"), body);

    const std::string reply = reply_to_head(
        s.server->port(), "POST /agent/upload?name=big HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.server->port()) +
                              "\r\nX-Mivra-Token: " + s.token +
                              "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 200000000\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply;
    EXPECT_TRUE(reply.ends_with(R"({"error":"request body larger than 100 MB"})")) << reply;
    EXPECT_FALSE(fs::exists(s.user.workspace / "uploads" / "big"));
}

// A multipart/form-data body (curl -F, a browser's form) is stored as it was sent, like any other: the library would
// take it apart into form parts that the route never reads, and stored an empty file (or answered an empty 400 for
// a body it could not take apart). A route that reads JSON sees the multipart text, and refuses it with its error.
TEST(ProjectFilesServe, MultipartBodiesAreStoredAsSent) {
    const agent_server& s = shared_server();
    const std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n" +
                             std::string("bin\0ary\r\n--Xy", 13) + "\r\n";
    const struct {
        const char* name;
        std::string content_type;
        std::string body;
    } cases[] = {
        {"whole.txt", "multipart/form-data; boundary=XyZ", part + "--XyZ--\r\n"},
        {"cut.txt", "multipart/form-data; boundary=XyZ", part.substr(0, 60)},
        {"other.txt", "multipart/form-data; boundary=Other", part + "--XyZ--\r\n"},
        {"no-boundary.txt", "multipart/form-data", part},
        {"empty.txt", "multipart/form-data; boundary=XyZ", ""},
        {"garbage.txt", "Multipart/Form-Data; boundary=\"q\"", std::string(70000, '-')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const answer a = upload(s, std::string("name=") + c.name + "&dir=forms", c.body, c.content_type);
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.body, json({{"path", std::string("forms/") + c.name}, {"bytes", c.body.size()}}).dump());
        EXPECT_EQ(read_text(s.user.workspace / "forms" / c.name), c.body);
    }

    // curl -F: the file's bytes, in curl's own body, stored whole.
    temp_folder dir;
    std::string data(300000, 'd');
    for (size_t i = 0; i < data.size(); i += 7) data[i] = char(i % 251);
    write_text(dir / "data.bin", data);
    const child_result r = run_child({"/usr/bin/curl", "-sS", "--max-time", "60", "-H", "X-Mivra-Token: " + s.token,
                                      "-F", "file=@" + (dir / "data.bin").string(),
                                      s.server->url() + "/agent/upload?name=curl.bin&dir=forms"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json reply = json::parse(r.out);
    const std::string stored = read_text(s.user.workspace / "forms" / "curl.bin");
    EXPECT_EQ(reply["path"], "forms/curl.bin");
    EXPECT_EQ(reply["bytes"], stored.size());
    EXPECT_GT(stored.size(), data.size());
    EXPECT_TRUE(stored.starts_with("--")) << stored.substr(0, 100);
    EXPECT_NE(stored.find("filename=\"data.bin\"\r\n"), std::string::npos) << stored.substr(0, 300);
    EXPECT_NE(stored.find("\r\n\r\n" + data + "\r\n--"), std::string::npos);

    // JSON routes refuse the multipart text with their error, never an empty body.
    const answer settings = s.post("/agent/settings", cases[0].body, true, cases[0].content_type);
    EXPECT_EQ(settings.status, 400) << settings.body;
    EXPECT_NE(json::parse(settings.body).value("error", "").find("parse error"), std::string::npos) << settings.body;
    auto chat = s.server->client()->Post("/v1/chat/completions", cases[0].body, cases[0].content_type);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->status, 400) << chat->body;
    EXPECT_NE(json::parse(chat->body)["error"].value("message", "").find("parse error"), std::string::npos)
        << chat->body;
}

// Connections that declare 64 MiB and send a byte at a time (no token needed for that, on /v1) hold no room in the budget of
// bodies being read (and are cut off some 10 s after their first byte): uploads of every size beside them, up to one of 64 MiB, are stored byte for byte and answered
// at once. Before, each such connection took the whole budget for its declared length, and every upload waited 30 s
// for room and got a 503.
TEST(ProjectFilesServe, UploadsOfEverySizeBesideSlowBodies) {
    const agent_server& s = shared_server();
    trickling_bodies slow(s.server->port(), 8, false, "{");
    ASSERT_TRUE(slow.sent());
    std::vector<size_t> sizes = {0, 1, 65535, 65536, 65537, 131071, 131073, 1u << 20, (3u << 20) + 5, 64u << 20};
    for (size_t i = 1; i < 40; ++i) sizes.push_back(i * i * i * 97 % (9u << 20));  // and sizes scattered between
    const auto client = s.client();
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::string body(sizes[i], '\0');
        for (size_t j = 0; j < body.size(); j += 4093) body[j] = char('a' + (i + j) % 26);
        const std::string name = "size-" + std::to_string(i);
        const auto start = std::chrono::steady_clock::now();
        const answer a = s.post(*client, "/agent/upload?name=" + name + "&dir=sizes", body, true,
                                "application/octet-stream");
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(a.status, 200) << sizes[i] << ": " << a.body;
        EXPECT_EQ(a.body, json({{"path", "sizes/" + name}, {"bytes", body.size()}}).dump());
        EXPECT_TRUE(read_text(s.user.workspace / "sizes" / name) == body) << sizes[i];
        EXPECT_LT(took, std::chrono::seconds(25)) << sizes[i];  // the budget's wait is 30 s
    }
    EXPECT_EQ(slow.refused_busy(), 0);  // cut off once they stall, never refused for want of room
}

TEST(ProjectFilesServe, OneFileAndTheFileList) {
    const agent_server& s = shared_server();
    const fs::path root = s.user.workspace / "listing";
    fs::create_directories(root / "src");
    write_text(root / "src" / "main.cpp", "int main() {}\n");
    write_text(root / "big.txt", std::string(1000000, 'b'));
    write_text(root / "picture.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));

    answer a = s.get("/agent/file?path=listing/src/../src/main.cpp");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, R"({"content":"int main() {}\n","path":"listing/src/../src/main.cpp"})");
    EXPECT_EQ(json::parse(s.get("/agent/file?path=listing/big.txt").body)["content"].get<std::string>().size(), 600000u);
    EXPECT_EQ(error_in(s.get("/agent/file?path=listing/picture.png")), "binary file");
    EXPECT_EQ(error_in(s.get("/agent/file?path=../outside/x")), "outside the project folder");
    EXPECT_EQ(error_in(s.get("/agent/file?path=listing/none.txt")), "cannot read " + (root / "none.txt").string());

    // A project of its own for the list: node_modules and .git never entered, 3000 files at most.
    agent_server p;
    fs::create_directories(p.user.workspace / "node_modules" / "left-pad");
    write_text(p.user.workspace / "node_modules" / "left-pad" / "index.js", "module.exports = 1;\n");
    fs::create_directories(p.user.workspace / ".git");
    write_text(p.user.workspace / ".git" / "HEAD", "ref\n");
    write_text(p.user.workspace / "readme.md", "12345");
    a = p.get("/agent/files");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, json({{"root", p.user.workspace.string()}, {"files", json::array({json::array({"readme.md", 5})})}}).dump());

    fs::create_directories(p.user.workspace / "many");
    for (int i = 0; i < 3100; ++i) write_text(p.user.workspace / "many" / ("f" + std::to_string(i)), "");
    const json files = json::parse(p.get("/agent/files").body)["files"];
    EXPECT_EQ(files.size(), 3000u);
    for (const json& f : files) EXPECT_EQ(f[0].get<std::string>().rfind("node_modules", 0), std::string::npos);
}

TEST(ProjectFilesServe, ThePickerWithoutADisplayAndWithAStubZenity) {
    {
        agent_server s({}, {}, {"DISPLAY", "WAYLAND_DISPLAY"});
        const answer a = s.post("/agent/pick_folder", "");
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, R"({"cancelled":true})");
        EXPECT_EQ(s.post("/agent/pick_folder", "", false).status, 403);
    }
    temp_folder bin;
    const fs::path zenity = bin / "zenity";
    const fs::path args = bin / "args.txt";
    write_text(zenity, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args.string() +
                           "'\n[ -n \"$ZENITY_FAIL\" ] && exit 1\necho '/home/someone/My Project'\n");
    fs::permissions(zenity, fs::perms::owner_all);
    const std::string path = bin.path.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    {
        agent_server s({}, {{"PATH", path}, {"DISPLAY", ":99"}}, {"WAYLAND_DISPLAY"});
        EXPECT_EQ(s.post("/agent/pick_folder", "").body, R"({"path":"/home/someone/My Project"})");
        EXPECT_EQ(read_text(args), "--file-selection\n--directory\n--title=Mivra: choose the project folder\n");
    }
    {
        agent_server s({}, {{"PATH", path}, {"WAYLAND_DISPLAY", "wayland-0"}, {"ZENITY_FAIL", "1"}}, {"DISPLAY"});
        EXPECT_EQ(s.post("/agent/pick_folder", "").body, R"({"cancelled":true})");
    }
}
