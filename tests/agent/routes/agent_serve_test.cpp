// The agent backend on a real `mivra serve` whose HOME, XDG folders, MIVRA_SETTINGS and MIVRA_UI_DIR lie in a
// temporary folder: the page token, the request guard over the whole route table, the pages, the UI and preview
// files with every way out of their folders, and the settings file at start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <regex>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "agent/agent_user.h"
#include "fixtures/test_support.h"
#include "fixtures/wait_for.h"
#include "other_account_child.h"
#include "raw_connection.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

answer request(const serve_process& server, const std::string& method, const std::string& path,
               const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(std::chrono::seconds(30));
    auto res = method == "GET" ? client.Get(path, headers) : client.Post(path, headers, "{}", "application/json");
    if (!res) throw std::runtime_error("no answer to " + method + " " + path + ": " + httplib::to_string(res.error()));
    return {res->status, res->body, res->headers};
}

// curl exactly as given: --path-as-is keeps "..", and "-H Host:" leaves the header out.
answer curl(const serve_process& server, const std::string& path, const std::vector<std::string>& extra = {}) {
    temp_folder out;
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "30", "--path-as-is",
                                     "-D", (out / "head").string(), "-o", (out / "body").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(server.url() + path);
    const child_result r = run_child(argv);
    if (r.exit_code != 0) throw std::runtime_error("curl failed: " + r.err);
    const std::string head = read_text(out / "head");
    answer a;
    a.status = std::stoi(head.substr(head.find(' ') + 1, 3));
    a.body = read_text(out / "body");
    return a;
}

const json not_allowed = {{"error", "not allowed"}};
const json only_local = {{"error", "agent tools are only available when Mivra serves on 127.0.0.1"}};

// Every /agent route of the table.
const std::pair<const char*, const char*> agent_routes[] = {
    {"GET", "/agent/state"},         {"POST", "/agent/settings"},    {"POST", "/agent/undo"},
    {"POST", "/agent/upload"},       {"GET", "/agent/chats"},        {"POST", "/agent/chat"},
    {"POST", "/agent/chat_delete"},  {"POST", "/agent/extract"},     {"GET", "/agent/files"},
    {"GET", "/agent/file"},          {"POST", "/agent/pick_folder"}, {"POST", "/agent/llm"},
    {"GET", "/agent/llm/models"},    {"GET", "/agent/market"},       {"GET", "/agent/skill_market"},
    {"POST", "/agent/connector"},    {"POST", "/agent/skill"},       {"POST", "/agent/tool"},
};

// What the routes among them answer to the guard test's request (body "{}") once it is let through.
const std::map<std::string, std::pair<int, std::string>> route_answers = {
    {"/agent/chats", {200, R"({"chats":[]})"}},
    {"/agent/settings", {200, R"({"ok":true})"}},
    {"/agent/chat", {400, R"({"error":"bad chat id"})"}},
    {"/agent/chat_delete", {400, R"({"error":"bad chat id"})"}},
    {"/agent/connector", {400, R"({"error":"unknown action"})"}},
    {"/agent/skill", {400, R"({"error":"unknown action"})"}},
    {"/agent/undo", {400, R"({"error":"[json.exception.out_of_range.403] key 'undo_id' not found"})"}},
    {"/agent/upload", {200, R"({"bytes":2,"path":"uploads/file"})"}},
    {"/agent/extract", {200, R"({"kind":"text","name":"file","text":"{}"})"}},
    {"/agent/pick_folder", {200, R"({"cancelled":true})"}},
};

// Another account of the machine (the test runs as root): setpriv runs the program as uid and gid 65534 without
// supplementary groups.
constexpr uid_t other_uid = 65534;
std::vector<std::string> as_other_account(std::vector<std::string> argv) {
    const std::string id = std::to_string(other_uid);
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    return argv;
}

// curl run as the other account, with `extra` arguments before the URL: its answer.
answer curl_as_other_account(const std::string& url, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-i", "--max-time", "30"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    const child_result r = run_child(as_other_account(argv));
    if (r.exit_code != 0) throw std::runtime_error("curl as uid 65534 failed: " + r.err);
    answer a;
    a.status = std::stoi(r.out.substr(r.out.find(' ') + 1, 3));
    const size_t body = r.out.find("\r\n\r\n");
    a.body = body == std::string::npos ? "" : r.out.substr(body + 4);
    return a;
}

// Hands `path` and everything below it to the other account.
void give_to_other_account(const fs::path& path) {
    ASSERT_EQ(lchown(path.c_str(), other_uid, other_uid), 0) << path;
    if (!fs::is_directory(fs::symlink_status(path))) return;
    for (const auto& entry : fs::recursive_directory_iterator(path))
        ASSERT_EQ(lchown(entry.path().c_str(), other_uid, other_uid), 0) << entry.path();
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

}  // namespace

TEST(AgentServe, PagesCarryTheTokenOnlyUnderTheRightHost) {
    agent_user user;
    serve_process server(user.options());
    const std::string host = "127.0.0.1:" + std::to_string(server.port());

    const answer simple = request(server, "GET", "/simple");
    EXPECT_EQ(simple.status, 200);
    EXPECT_EQ(simple.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(simple.header("Cache-Control"), "no-store");
    const std::string token = page_token(simple.body);
    ASSERT_EQ(token.size(), 32u) << simple.body;
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;

    answer root = request(server, "GET", "/");  // no index.html yet: the built-in page
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(page_token(root.body), token);
    EXPECT_EQ(root.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(root.header("Cache-Control"), "");
    // Only pages of this server may frame the pages that hold the token.
    for (const answer* page : {&simple, static_cast<const answer*>(&root)}) {
        EXPECT_EQ(page->header("Content-Security-Policy"), "frame-ancestors 'self'");
        EXPECT_EQ(page->header("X-Frame-Options"), "SAMEORIGIN");
    }

    // A name that resolves to this machine (DNS rebinding), or the address without the port, gets no token.
    for (const std::string& other : {"rebound.example:" + std::to_string(server.port()), std::string("127.0.0.1"),
                                     "LOCALHOST:" + std::to_string(server.port())}) {
        EXPECT_EQ(page_token(request(server, "GET", "/simple", {{"Host", other}}).body), "") << other;
        EXPECT_EQ(page_token(request(server, "GET", "/", {{"Host", other}}).body), "") << other;
    }
    EXPECT_EQ(page_token(request(server, "GET", "/", {{"Host", "localhost:" + std::to_string(server.port())}}).body),
              token);

    write_text(user.ui / "index.html", "<p>{{MIVRA_TOKEN}}</p><i>{{MIVRA_TOKEN}}</i>");
    root = request(server, "GET", "/");
    EXPECT_EQ(root.body, "<p>" + token + "</p><i>" + token + "</i>");
    EXPECT_EQ(root.header("Cache-Control"), "no-store");
    EXPECT_EQ(root.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(root.header("Content-Security-Policy"), "frame-ancestors 'self'");
    EXPECT_EQ(root.header("X-Frame-Options"), "SAMEORIGIN");
    EXPECT_EQ(request(server, "GET", "/", {{"Host", "rebound.example:1"}}).body, "<p></p><i></i>");
    EXPECT_EQ(page_token(request(server, "GET", "/simple").body), token);  // /simple is always the built-in page
}

TEST(AgentServe, TheGuardChecksHostOriginAndTokenOnEveryAgentRoute) {
    agent_user user;
    serve_process server(user.options());
    const std::string port = std::to_string(server.port());
    const std::string token = page_token(request(server, "GET", "/simple").body);

    for (const auto& [method, path] : agent_routes) {
        answer a = request(server, method, path);
        EXPECT_EQ(a.status, 403) << method << " " << path;
        EXPECT_EQ(a.body, not_allowed.dump()) << path;
        EXPECT_EQ(a.header("Content-Type"), "application/json") << path;
        a = request(server, method, path, {{"X-Mivra-Token", token}});
        if (std::string(path) == "/agent/tool") {  // let through: the body {} names no tool
            EXPECT_EQ(a.status, 200);
            EXPECT_EQ(json::parse(a.body).value("status", ""), "error") << a.body;
            continue;
        }
        if (std::string(path) == "/agent/state") {
            EXPECT_EQ(a.status, 200);
            EXPECT_EQ(json::parse(a.body).value("version", ""), "0.1") << a.body;
            continue;
        }
        if (std::string(path).starts_with("/agent/llm")) {
            // let through to the relay, which has no provider address in these settings
            EXPECT_NE(a.body.find("address"), std::string::npos) << path << ": " << a.body;
            continue;
        }
        if (std::string(path) == "/agent/market") {  // the built-in connector catalog
            EXPECT_EQ(a.status, 200);
            EXPECT_EQ(json::parse(a.body)["connectors"].size(), 21u) << a.body;
            continue;
        }
        if (std::string(path) == "/agent/files" || std::string(path) == "/agent/file") {
            // let through to the project file routes, whose answers name the user's project folder
            EXPECT_NE(a.status, 403) << path;
            EXPECT_NE(a.body.find("Mivra Projects"), std::string::npos) << path << ": " << a.body;
            continue;
        }
        if (std::string(path) == "/agent/skill_market") {
            // let through to the market, whose GitHub is a closed port in these tests
            EXPECT_EQ(a.status, 400) << a.body;
            EXPECT_TRUE(a.body.starts_with(R"({"error":"GitHub: )")) << a.body;
            continue;
        }
        const auto built = route_answers.find(path);
        if (built != route_answers.end()) {
            EXPECT_EQ(a.status, built->second.first) << method << " " << path;  // let through to its handler
            EXPECT_EQ(a.body, built->second.second) << path;
            continue;
        }
        ADD_FAILURE() << method << " " << path << ": no answer expected";
    }
    // The other method of a route is a route the server does not know: no guard, 404.
    EXPECT_EQ(request(server, "GET", "/agent/tool").status, 404);

    struct guard_case {
        httplib::Headers headers;
        bool passes;
    };
    std::string wrong_token = token;
    wrong_token.back() = wrong_token.back() == '0' ? '1' : '0';
    std::string upper_token = token;
    for (char& c : upper_token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const guard_case cases[] = {
        {{{"X-Mivra-Token", token}}, true},
        {{{"X-Mivra-Token", token}, {"Host", "localhost:" + port}}, true},
        {{{"X-Mivra-Token", token}, {"Origin", "http://localhost:" + port}}, true},
        {{{"X-Mivra-Token", token}, {"Origin", "http://127.0.0.1:" + port}}, true},
        {{{"X-Mivra-Token", token}, {"Host", "127.0.0.1"}}, false},
        {{{"X-Mivra-Token", token}, {"Host", "localhost"}}, false},
        {{{"X-Mivra-Token", token}, {"Host", "LOCALHOST:" + port}}, false},
        {{{"X-Mivra-Token", token}, {"Host", "rebound.example:" + port}}, false},
        {{{"X-Mivra-Token", token}, {"Host", "[::1]:" + port}}, false},
        {{{"X-Mivra-Token", token}, {"Origin", "null"}}, false},
        {{{"X-Mivra-Token", token}, {"Origin", "http://127.0.0.1:3000"}}, false},
        {{{"X-Mivra-Token", token}, {"Origin", "https://127.0.0.1:" + port}}, false},
        {{{"X-Mivra-Token", token}, {"Origin", "http://127.0.0.1:" + port + "/"}}, false},
        {{{"X-Mivra-Token", wrong_token}}, false},
        {{{"X-Mivra-Token", upper_token}}, false},
        {{{"X-Mivra-Token", token + "0"}}, false},
        {{{"X-Mivra-Token", ""}}, false},
    };
    for (const guard_case& c : cases) {
        const answer a = request(server, "GET", "/agent/state", c.headers);
        std::string shown;
        for (const auto& [name, value] : c.headers) shown += name + ": " + value + "; ";
        EXPECT_EQ(a.status, c.passes ? 200 : 403) << shown;
        if (!c.passes) {
            EXPECT_EQ(a.body, not_allowed.dump()) << shown;
        }
    }
    // Without any Host header (HTTP/1.0 style) the request is refused too.
    const answer no_host = curl(server, "/agent/state", {"-H", "Host:", "-H", "X-Mivra-Token: " + token});
    EXPECT_EQ(no_host.status, 403);
    EXPECT_EQ(no_host.body, not_allowed.dump());
    // An empty Origin header counts as none.
    EXPECT_EQ(curl(server, "/agent/state", {"-H", "Origin;", "-H", "X-Mivra-Token: " + token}).status, 200);
}

TEST(AgentServe, AnyOtherBindAddressRefusesTheAgentRoutesAndHidesTheToken) {
    agent_user user;
    write_text(user.ui / "index.html", "agent page {{MIVRA_TOKEN}}");
    write_text(user.workspace / "a.txt", "a");
    user.seed_settings({{"workspace", user.workspace.string()}});
    serve_process server(user.options({"--host", "0.0.0.0"}));

    const answer root = request(server, "GET", "/");
    EXPECT_EQ(page_token(root.body), "");  // the built-in page, never the agent page
    EXPECT_EQ(root.header("Cache-Control"), "");
    EXPECT_EQ(page_token(request(server, "GET", "/simple").body), "");
    // Whatever the client sends, even the right Host and a token guessed from nowhere.
    for (const auto& [method, path] : agent_routes) {
        const answer a = request(server, method, path, {{"X-Mivra-Token", ""}});
        EXPECT_EQ(a.status, 403) << path;
        EXPECT_EQ(a.body, only_local.dump()) << path;
    }
    const answer preview = request(server, "GET", "/preview/a.txt");
    EXPECT_EQ(preview.status, 403);
    EXPECT_EQ(preview.body, only_local.dump());
    EXPECT_EQ(request(server, "GET", "/health").status, 200);
}

TEST(AgentServe, FilesNeverLeaveTheUiAndProjectFolders) {
    agent_user user;
    write_text(user.ui / "index.html", "ui index");
    write_text(user.ui / "logo.PNG", "png");
    write_text(user.ui / "data.bin", "bin");
    fs::create_directories(user.dir / "outside");
    write_text(user.dir / "outside" / "secret.txt", "secret");
    fs::create_symlink(user.dir / "outside" / "secret.txt", user.ui / "out.txt");
    fs::create_symlink(user.dir / "outside", user.ui / "out");
    fs::create_directories(user.workspace / "site");
    write_text(user.workspace / "site" / "index.html", "<p>site</p>");
    write_text(user.workspace / "app.js", "console.log(1)");
    user.seed_settings({{"workspace", user.workspace.string()}, {"zzz", "kept"}});
    serve_process server(user.options());

    answer a = request(server, "GET", "/ui/logo.PNG");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "png");
    EXPECT_EQ(a.header("Content-Type"), "image/png");
    EXPECT_EQ(a.header("Cache-Control"), "no-cache");
    EXPECT_EQ(request(server, "GET", "/ui/data.bin").header("Content-Type"), "application/octet-stream");
    a = request(server, "GET", "/ui/missing.css");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "not found");
    EXPECT_EQ(request(server, "GET", "/ui/").status, 404);  // /ui/ needs a name: an unknown route

    const std::string escapes[] = {
        "/ui/../conf/settings.json",
        "/ui/..%2Fconf%2Fsettings.json",
        "/ui/%2E%2E/conf/settings.json",
        "/ui//etc/passwd",
        "/ui/%2Fetc%2Fpasswd",
        "/ui/" + (user.dir / "outside" / "secret.txt").string(),
        "/ui/index.html%00.txt",
        "/ui/%00",
        "/ui/out.txt",
        "/ui/out/secret.txt",
        "/preview/",
        "/preview/..",
        "/preview/../conf/settings.json",
        "/preview/site/../../outside/secret.txt",
        "/preview//etc/passwd",
        "/preview/app.js%00",
    };
    for (const std::string& path : escapes) {
        a = curl(server, path);
        EXPECT_EQ(a.status, 404) << path;
        EXPECT_EQ(a.body, "") << path;
    }

    // Previews need no token but the right Host, and always come sandboxed.
    a = request(server, "GET", "/preview/app.js");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "console.log(1)");
    EXPECT_EQ(a.header("Content-Type"), "text/javascript; charset=utf-8");
    const std::string policy = "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads";
    EXPECT_EQ(a.header("Content-Security-Policy"), policy);
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
    a = request(server, "GET", "/preview/site/");
    EXPECT_EQ(a.body, "<p>site</p>");
    EXPECT_EQ(a.header("Content-Security-Policy"), policy);
    a = request(server, "GET", "/preview/nothing.html");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "not found");
    EXPECT_EQ(a.header("Content-Security-Policy"), policy);
    EXPECT_EQ(request(server, "GET", "/preview/app.js", {{"Sec-Fetch-Site", "same-origin"}}).status, 200);
    for (const httplib::Headers& refused :
         {httplib::Headers{{"Host", "127.0.0.1"}}, httplib::Headers{{"Origin", "null"}},
          httplib::Headers{{"Sec-Fetch-Site", "cross-site"}}}) {
        a = request(server, "GET", "/preview/app.js", refused);
        EXPECT_EQ(a.status, 403) << refused.begin()->first;
        EXPECT_EQ(a.body, not_allowed.dump());
        EXPECT_EQ(a.header("Content-Security-Policy"), policy);
        EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
    }

    // Paths longer than the server's pattern routes take (256 bytes) are served all the same.
    const std::string deep = std::string(200, 'd') + "/" + std::string(120, 'e') + "/file.css";
    fs::create_directories((user.ui / deep).parent_path());
    fs::create_directories((user.workspace / deep).parent_path());
    write_text(user.ui / deep, "ui deep");
    write_text(user.workspace / deep, "project deep");
    a = request(server, "GET", "/ui/" + deep);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "ui deep");
    EXPECT_EQ(a.header("Content-Type"), "text/css; charset=utf-8");
    a = request(server, "GET", "/preview/" + deep);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "project deep");
    EXPECT_EQ(curl(server, "/ui/" + std::string(300, 'x') + "/../../conf/settings.json").body, "");
}

// Previews as the preview listener serves them: on 127.0.0.1 at a port of its own, each previewed site (a top-level
// folder of the project) below a key of its own that preview_url hands out; nothing above that folder, nothing without a key; Host and Origin of
// its own origin only; no sandbox; paths of any length; names that an address must encode. A browser's navigation
// to the main port's /preview is sent there; a cross-site request is neither served nor sent on.
TEST(AgentServe, ThePreviewListener) {
    agent_user user;
    fs::create_directories(user.workspace / "site" / "pages");
    fs::create_directories(user.workspace / "other");
    write_text(user.workspace / "site" / "index.html", "<p>site</p>");
    write_text(user.workspace / "site" / "data.json", "{}");
    write_text(user.workspace / "site" / "pages" / "about.html", "about");
    write_text(user.workspace / "other" / ".env", "SECRET=1");
    write_text(user.workspace / "top.txt", "top");
    const std::string odd_name = "site/sub #1/seite \xC3\xBC?.html";
    fs::create_directories((user.workspace / odd_name).parent_path());
    write_text(user.workspace / odd_name, "odd");
    const std::string deep = std::string(200, 'd') + "/" + std::string(120, 'e') + "/page.html";
    fs::create_directories((user.workspace / deep).parent_path());
    write_text(user.workspace / deep, "deep");
    user.seed_settings({{"workspace", user.workspace.string()}});
    serve_process server(user.options());
    const std::string token = page_token(request(server, "GET", "/simple").body);
    auto tool_url = [&](const std::string& path) {
        httplib::Client client("127.0.0.1", server.port());
        auto res = client.Post("/agent/tool", {{"X-Mivra-Token", token}},
                               json{{"name", "preview_url"}, {"arguments", {{"path", path}}}}.dump(),
                               "application/json");
        if (!res) throw std::runtime_error("no answer from /agent/tool");
        return json::parse(res->body)["result"]["url"].get<std::string>();
    };
    const std::string url = tool_url("site/index.html");
    const std::regex form(R"(http://127\.0\.0\.1:(\d+)/preview/([0-9a-f]{32})/index\.html)");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(url, parts, form)) << url;
    const int port = std::stoi(parts[1]);
    const std::string key = parts[2];
    const std::string site = "http://127.0.0.1:" + std::to_string(port) + "/preview/" + key + "/";
    EXPECT_NE(port, server.port());
    EXPECT_EQ(key.find(token), std::string::npos);
    EXPECT_EQ(tool_url("site/pages/about.html"), site + "pages/about.html");  // a page of the same site
    EXPECT_EQ(tool_url("site/data.json"), site + "data.json");
    EXPECT_EQ(tool_url("site"), site);
    const std::string deep_url = tool_url(deep);
    ASSERT_TRUE(deep_url.ends_with("/page.html")) << deep_url;

    httplib::Client previews("127.0.0.1", port);
    auto get = [&](const std::string& path, const httplib::Headers& headers = {}) {
        auto res = previews.Get(path, headers);
        if (!res) throw std::runtime_error("no answer from the preview listener to " + path);
        return answer{res->status, res->body, res->headers};
    };
    const std::string base = "/preview/" + key + "/";
    answer a = get(base + "index.html");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "<p>site</p>");
    EXPECT_EQ(a.header("Content-Security-Policy"), "");
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(get(base).body, "<p>site</p>");
    EXPECT_EQ(get(base + "pages/about.html").body, "about");  // below the site: its own pages
    EXPECT_EQ(get(deep_url.substr(deep_url.find("/preview/"))).body, "deep");
    const std::string same_origin = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(get(base + "data.json", {{"Origin", same_origin}}).status, 200);
    EXPECT_EQ(get(base + "data.json", {{"Sec-Fetch-Site", "cross-site"}}).status, 200);

    // Without a key (or with another), nothing at all; nothing above the site's folder; nothing but /preview.
    const std::vector<std::string> nothing_there = {
        "/preview/site/index.html", "/preview/" + std::string(32, '0') + "/index.html", "/preview/" + key,
        base + "../other/.env", base + "..%2Fother%2F.env", base + "%2E%2E/top.txt", base + "../" + key + "/index.html",
        "/", "/simple", "/agent/state", "/v1/models", "/health"};
    for (const std::string& path : nothing_there) {
        a = get(path, {{"X-Mivra-Token", token}});
        EXPECT_EQ(a.status, 404) << path;
        EXPECT_EQ(a.body, "") << path;
    }
    // A foreign name for this machine, or another page's origin, is refused like the main port's guard does.
    for (const httplib::Headers& refused :
         {httplib::Headers{{"Host", "evil.example:" + std::to_string(port)}},
          httplib::Headers{{"Host", "127.0.0.1:" + std::to_string(server.port())}},
          httplib::Headers{{"Origin", "null"}}, httplib::Headers{{"Origin", server.url()}}}) {
        a = get(base + "index.html", refused);
        EXPECT_EQ(a.status, 403) << refused.begin()->second;
        EXPECT_EQ(a.body, not_allowed.dump());
    }
    // The main port's guard refuses the preview origin in turn.
    EXPECT_EQ(request(server, "GET", "/agent/state", {{"X-Mivra-Token", token}, {"Origin", same_origin}}).status, 403);
    EXPECT_EQ(request(server, "GET", "/v1/models", {{"Origin", same_origin}}).status, 403);

    // A name with "#", "?", blanks and non-ASCII letters: its address reaches the file whole.
    const std::string odd_url = tool_url(odd_name);
    EXPECT_EQ(odd_url, site + "sub%20%231/seite%20%C3%BC%3F.html");
    a = get(odd_url.substr(odd_url.find("/preview/")));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "odd");

    // A page that the browser opens at the main port's /preview goes to its site's address here, query kept.
    const httplib::Headers opened = {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"},
                                     {"Sec-Fetch-Site", "none"}};
    const struct {
        std::string path;
        std::string location;
    } navigations[] = {
        {"/preview/site/pages/about.html?lang=de&x=%231", site + "pages/about.html?lang=de&x=%231"},
        {"/preview/site", site},
        {"/preview/site/", site},
        {"/preview/site/sub%20%231/seite%20%C3%BC%3F.html", odd_url},
        {"/preview/top.txt", tool_url("top.txt")},
    };
    for (const auto& n : navigations) {
        a = request(server, "GET", n.path, opened);
        EXPECT_EQ(a.status, 302) << n.path;
        EXPECT_EQ(a.header("Location"), n.location) << n.path;
        EXPECT_EQ(a.header("Cache-Control"), "no-store") << n.path;
    }
    // From a link of the agent page (same origin) too; a subresource of the page is still served here.
    a = request(server, "GET", "/preview/site/data.json",
                {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Site", "same-origin"}});
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.header("Location"), site + "data.json");
    a = request(server, "GET", "/preview/site/data.json",
                {{"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}, {"Sec-Fetch-Site", "same-origin"}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{}");
    // Nothing there, or a way out of the project: no address, the answers as before.
    for (const auto& [path, status, body] : {std::tuple{"/preview/site/missing.html", 404, "not found"},
                                             std::tuple{"/preview/", 404, ""},
                                             std::tuple{"/preview/site/../../outside/secret.txt", 404, ""},
                                             std::tuple{"/preview/%2E%2E/outside", 404, ""}}) {
        a = request(server, "GET", path, opened);
        EXPECT_EQ(a.status, status) << path;
        EXPECT_EQ(a.body, body) << path;
        EXPECT_EQ(a.header("Location"), "") << path;
    }
    // Another page of this host (a previewed page, say) that opens or frames a project file gets it here,
    // sandboxed, and not on the preview origin.
    a = request(server, "GET", "/preview/other/.env",
                {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}, {"Sec-Fetch-Site", "same-site"}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Location"), "");
    EXPECT_EQ(a.header("Content-Security-Policy"),
              "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads");
    // A foreign site's request, a script tag or a navigation alike: refused, and no address given away.
    for (const char* mode : {"no-cors", "navigate"}) {
        a = request(server, "GET", "/preview/site/index.html",
                    {{"Sec-Fetch-Mode", mode}, {"Sec-Fetch-Dest", "script"}, {"Sec-Fetch-Site", "cross-site"}});
        EXPECT_EQ(a.status, 403) << mode;
        EXPECT_EQ(a.body, not_allowed.dump()) << mode;
        EXPECT_EQ(a.header("Location"), "") << mode;
    }
}

// The settings file as the server leaves it: a plain secret stored encrypted, unknown keys kept, the exact format,
// private modes; a broken file kept aside; a "workspace" that is not a string stops the start.
TEST(AgentServe, SettingsFileAtStart) {
    {
        agent_user user;
        write_text(user.settings, R"({"brave_api_key": "typed-by-hand", "mine": {"b": 2, "a": 1}})");
        serve_process server(user.options());
        const std::string text = read_text(user.settings);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '}');
        const json saved = json::parse(text);
        EXPECT_TRUE(saved["brave_api_key"].get<std::string>().starts_with("dpapi:")) << text;
        EXPECT_EQ(text.find("typed-by-hand"), std::string::npos);
        EXPECT_EQ(saved["mine"], json::parse(R"({"a": 1, "b": 2})"));
        EXPECT_EQ(saved["workspace"], (user.dir / "home" / "Documents" / "Mivra Projects").string());
        EXPECT_EQ(text, saved.dump(2));
        EXPECT_EQ(mode_of(user.settings), 0600u);
        EXPECT_EQ(mode_of(user.dir / "data" / "Mivra"), 0700u);
        EXPECT_EQ(mode_of(user.dir / "config" / "mivra" / "secret.key"), 0600u);
        EXPECT_TRUE(fs::is_directory(user.dir / "home" / "Documents" / "Mivra Projects"));
    }
    {
        agent_user user;
        const std::string broken = R"({"mcpServers": {"files": {"command": "npx"}}, "brave_api_key": "k",)";
        write_text(user.settings, broken);
        serve_process server(user.options());
        EXPECT_FALSE(fs::exists(user.settings));
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(user.settings.parent_path())) aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_TRUE(aside[0].filename().string().starts_with("settings.json.bad-")) << aside[0];
        EXPECT_EQ(read_text(aside[0]), broken);
        EXPECT_NE(server.err().find("kept it as " + aside[0].string()), std::string::npos) << server.err();
    }
    {
        agent_user user;
        user.seed_settings({{"workspace", nullptr}});
        try {
            serve_process server(user.options());
            ADD_FAILURE() << "the server started";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("error: [json.exception.type_error.302] type must be string, but is null"),
                      std::string::npos)
                << e.what();
        }
    }
}

// The loopback port is open to every account of the machine. Another account (uid 65534) gets nothing of the user's
// server but the API: no page and so no token, no state with a connector's secret, no approved command, no project
// file through either preview port, whatever token it brings. The same requests of the user pass.
TEST(AgentServe, OtherAccountsGetNothingButTheApi) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
    const json connector = {{"command", "npx"}, {"env", {{"API_KEY", "connector-secret"}}}, {"disabled", true}};
    agent_server s(json{{"mcpServers", {{"files", connector}}}});
    write_text(s.user.ui / "app.js", "ui file");
    write_text(s.user.workspace / "notes.txt", "project file");
    const std::string preview =
        s.tool({{"name", "preview_url"}, {"arguments", {{"path", "notes.txt"}}}})["result"]["url"].get<std::string>();
    const fs::path ran = s.user.dir / "ran";
    const std::string command =
        json{{"name", "run_command"}, {"arguments", {{"command", "touch " + ran.string()}}}, {"approved", true}}.dump();
    const std::string base = s.server->url();
    const std::vector<std::string> token = {"-H", "X-Mivra-Token: " + s.token};
    const std::vector<std::string> post_json = {"-H", "X-Mivra-Token: " + s.token, "-H",
                                                "Content-Type: application/json", "--data-binary"};
    const auto with = [](std::vector<std::string> args, const std::string& body) {
        args.push_back(body);
        return args;
    };
    const struct {
        std::string url;
        std::vector<std::string> args;
    } refused[] = {
        {base + "/", {}},
        {base + "/simple", {}},
        {base + "/ui/app.js", {}},
        {base + "/preview/notes.txt", {}},
        {preview, {}},
        {base + "/agent/state", token},
        {base + "/agent/file?path=notes.txt", token},
        {base + "/agent/tool", with(post_json, command)},
        {base + "/agent/settings", with(post_json, R"({"permissions":{"command":"allow"}})")},
    };
    for (const auto& c : refused) {
        const answer a = curl_as_other_account(c.url, c.args);
        EXPECT_EQ(a.status, 403) << c.url;
        EXPECT_EQ(a.body, not_allowed.dump()) << c.url;
    }
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_EQ(curl_as_other_account(base + "/health").status, 200);
    EXPECT_EQ(curl_as_other_account(base + "/v1/models").status, 200);

    // The user's own browser and page: the pages with the token, the files, the state, the command.
    EXPECT_EQ(page_token(s.get("/", false).body), s.token);
    EXPECT_EQ(s.get("/ui/app.js", false).body, "ui file");
    EXPECT_EQ(s.get("/preview/notes.txt", false).body, "project file");
    const answer state = s.get("/agent/state");
    EXPECT_EQ(state.status, 200);
    EXPECT_NE(state.body.find("connector-secret"), std::string::npos);  // the user's own page shows it
    EXPECT_EQ(s.post("/agent/tool", command).status, 200);
    EXPECT_TRUE(fs::exists(ran));
    httplib::Client previews("127.0.0.1", std::stoi(preview.substr(preview.rfind(':') + 1)));
    const std::string preview_path = preview.substr(preview.find('/', preview.find("//") + 2));
    auto res = previews.Get(preview_path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "project file");
}

// The same when the server runs as an ordinary user (uid 65534, its own home, settings and pack): that user's
// client gets the page with the token and the routes; root, another account to it, gets 403 and no token.
TEST(AgentServe, AServerOfAnOrdinaryUserAnswersThatUserOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
    // A build in a private folder (a checkout under a home of mode 0700) is out of that account's reach.
    if (const std::string why = why_account_cannot_run(other_uid, {program_path("mivra")}); !why.empty())
        GTEST_SKIP() << "uid " << other_uid << " cannot run the programs of this build: " << why;
    agent_user user;
    write_text(user.workspace / "a.txt", "a");
    user.seed_settings({{"workspace", user.workspace.string()}});
    fs::copy(fixture_pack_dir(), user.dir / "pack", fs::copy_options::recursive);
    give_to_other_account(user.dir.path);
    serve_options options = user.options();
    options.pack = (user.dir / "pack").string();
    options.launcher = as_other_account({});
    // The catalogs' missing files inside its own folder, where this user can look.
    options.env["MIVRA_CATALOG"] = (user.dir / "no-catalog.json").string();
    options.env["MIVRA_CONNECTORS"] = (user.dir / "no-connectors.json").string();
    serve_process server(options);

    const answer page = curl_as_other_account(server.url() + "/simple");
    EXPECT_EQ(page.status, 200);
    const std::string token = page_token(page.body);
    ASSERT_EQ(token.size(), 32u) << page.body;
    EXPECT_EQ(curl_as_other_account(server.url() + "/agent/state", {"-H", "X-Mivra-Token: " + token}).status, 200);
    EXPECT_EQ(curl_as_other_account(server.url() + "/preview/a.txt").body, "a");

    for (const char* path : {"/simple", "/", "/agent/state", "/preview/a.txt"}) {
        const answer a = request(server, "GET", path, {{"X-Mivra-Token", token}});
        EXPECT_EQ(a.status, 403) << path;
        EXPECT_EQ(a.body, not_allowed.dump()) << path;
    }
    EXPECT_EQ(request(server, "GET", "/health").status, 200);
}

namespace {

// Whether the server still holds its end of the connection from `peer_port` to its `port` open (established, or
// with the peer's close received and not yet answered by its own).
bool server_end_open(int port, int peer_port) {
    char own[8], peer[8];
    std::snprintf(own, sizeof own, ":%04X", unsigned(port));
    std::snprintf(peer, sizeof peer, ":%04X", unsigned(peer_port));
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state)) continue;
        if (local.ends_with(own) && remote.ends_with(peer) && (state == "01" || state == "08")) return true;
    }
    return false;
}

}  // namespace

// Another account sends an approved command with the page token and closes at once, while the user's own idle
// connections hold every thread of the server, so that its request is read only after its program has let go of
// its socket (the kernel then names root as the owner of what is left of it). Who made the connection was found
// when it was accepted: the command never runs. The user's held connections and the user's own command are served.
TEST(AgentServe, ARequestOfAnotherAccountThatClosedAtOnceIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
    agent_server s;
    const int port = s.server->port();
    const fs::path ran = s.user.dir / "ran";
    const std::string command =
        json{{"name", "run_command"}, {"arguments", {{"command", "touch " + ran.string()}}}, {"approved", true}}.dump();
    const std::string request = "POST /agent/tool HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nX-Mivra-Token: " + s.token +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(command.size()) + "\r\n\r\n" + command;
    std::vector<std::unique_ptr<raw_connection>> held;
    for (int i = 0; i < 530; ++i) {
        held.push_back(std::make_unique<raw_connection>(port));
        ASSERT_TRUE(held.back()->connected());
    }

    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t child = fork_as_another_account([&] {
        close(report[0]);
        const int fd = loopback_connect(port);
        if (fd < 0) return 3;
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return 4;
        sockaddr_in own{};
        socklen_t length = sizeof own;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) return 5;
        const int own_port = ntohs(own.sin_port);
        close(fd);
        return write(report[1], &own_port, sizeof own_port) == ssize_t(sizeof own_port) ? 0 : 6;
    });
    ASSERT_GE(child, 0);
    close(report[1]);
    int peer_port = 0;
    const bool reported = read(report[0], &peer_port, sizeof peer_port) == ssize_t(sizeof peer_port);
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(reported && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The held connections send their requests; as they are answered, their threads go to those queued behind.
    const std::string health =
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    for (const auto& c : held) ASSERT_TRUE(c->send_text(health));
    size_t answered = 0;
    for (const auto& c : held) answered += c->read_reply(std::chrono::seconds(30)).starts_with("HTTP/1.1 200 ");
    EXPECT_EQ(answered, held.size());
    // The other account's request has been handled once the server has closed its end of that connection.
    EXPECT_TRUE(wait_for(std::chrono::seconds(60), [&] { return !server_end_open(port, peer_port); }));
    EXPECT_FALSE(fs::exists(ran));

    EXPECT_EQ(s.post("/agent/tool", command).status, 200);
    EXPECT_TRUE(fs::exists(ran));
}

// Every POST route runs its guard before it reads a byte of the body: a chunked body that never ends, or one of a
// large declared length, without the token or under a foreign Host or Origin, is refused at once and never read.
// A chunked body takes room in the body budget as its bytes arrive, so a slow one with the token leaves room for a
// large upload beside it, and is answered once it ends.
TEST(AgentServe, TheGuardRunsBeforeTheBodyIsRead) {
    agent_server s;
    const std::string port = std::to_string(s.server->port());
    const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
    const std::string token = "X-Mivra-Token: " + s.token + "\r\n";
    const std::string refusals[] = {
        host,
        host + token + "Origin: http://evil.example\r\n",
        "Host: rebound.example:" + port + "\r\n" + token,
    };
    for (const auto& [method, path] : agent_routes) {
        if (std::string(method) != "POST") continue;
        for (const std::string& headers : refusals) {
            for (const std::string& framing : {std::string("Transfer-Encoding: chunked\r\n\r\n1\r\n{\r\n"),
                                               std::string("Content-Length: 60000000\r\n\r\n{")}) {
                SCOPED_TRACE(std::string(path) + "\n" + headers + framing);
                raw_connection conn(s.server->port());
                ASSERT_TRUE(conn.send_text(std::string("POST ") + path + " HTTP/1.1\r\n" + headers +
                                           "Content-Type: application/json\r\n" + framing));
                const std::string reply = conn.read_reply(std::chrono::seconds(30));
                EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 ")) << reply;
                EXPECT_TRUE(reply.ends_with("\r\n\r\n" + not_allowed.dump())) << reply;
                EXPECT_TRUE(conn.closed_by_server());
            }
        }
    }

    // A body with the token that keeps coming, a space at a time (the server waits 5 s at most for each part), while
    // a 40 MB upload is sent beside it.
    raw_connection slow(s.server->port());
    ASSERT_TRUE(slow.send_text("POST /agent/settings HTTP/1.1\r\n" + host + token +
                               "Content-Type: application/json\r\nConnection: close\r\n"
                               "Transfer-Encoding: chunked\r\n\r\n1\r\n{\r\n"));
    std::atomic<bool> uploaded{false};
    std::thread trickle([&] {
        while (!uploaded && slow.send_text("1\r\n \r\n")) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    const std::string big(40u << 20, 'b');
    auto c = s.client();
    c->set_read_timeout(std::chrono::seconds(120));
    auto upload = c->Post("/agent/upload?name=big.bin", {{"X-Mivra-Token", s.token}}, big, "application/octet-stream");
    uploaded = true;
    trickle.join();
    ASSERT_TRUE(upload) << httplib::to_string(upload.error());
    EXPECT_EQ(upload->status, 200) << upload->body;
    EXPECT_EQ(fs::file_size(s.user.workspace / "uploads" / "big.bin"), big.size());
    ASSERT_TRUE(slow.send_text("1\r\n}\r\n0\r\n\r\n"));
    const std::string settled = slow.read_reply(std::chrono::seconds(30));
    EXPECT_TRUE(settled.starts_with("HTTP/1.1 200 ")) << settled;
    EXPECT_TRUE(settled.ends_with(R"({"ok":true})")) << settled;
}
