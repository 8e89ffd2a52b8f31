// The preview listener of a real `mivra serve` across restarts and under large files: its port and keys are kept in
// the data folder, so an address handed out before a restart still works after it, on the same port unless another
// program holds that port; and files go out in blocks, so slow clients of a large file do not grow the server by
// the file's size each.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/agent_user.h"
#include "fixtures/test_support.h"
#include "platform/files.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A preview address taken apart.
struct preview_address {
    int port = 0;
    std::string key;
    std::string path;  // from "/preview/" on
};

preview_address parse_preview(const std::string& url) {
    static const std::regex form(R"(http://127\.0\.0\.1:(\d+)(/preview/([0-9a-f]{32})/.*))");
    std::smatch parts;
    if (!std::regex_match(url, parts, form)) throw std::runtime_error("not a preview address: " + url);
    return {std::stoi(parts[1]), parts[3], parts[2]};
}

std::string preview_url(const agent_server& s, const std::string& path) {
    const json reply = s.tool({{"name", "preview_url"}, {"arguments", {{"path", path}}}});
    if (!reply["result"].is_object()) throw std::runtime_error("preview_url failed: " + reply.dump());
    return reply["result"]["url"];
}

answer fetch(const preview_address& at, const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", at.port);
    client.set_read_timeout(std::chrono::seconds(60));
    auto res = client.Get(at.path, headers);
    if (!res) throw std::runtime_error("no answer from 127.0.0.1:" + std::to_string(at.port) + at.path);
    return {res->status, res->body, res->headers};
}

// Another program's listening socket on 127.0.0.1:port while it lives.
class port_holder {
public:
    explicit port_holder(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int one = 1;
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        held_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(fd_.get(), 1) == 0;
    }
    bool held() const { return held_; }

private:
    file_descriptor fd_;
    bool held_ = false;
};

// A line "Name:   N kB" of /proc/PID/status, in bytes.
int64_t status_bytes(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(name + ":")) return std::stoll(line.substr(name.size() + 1)) * 1024;
    }
    throw std::runtime_error("no " + name + " in /proc/" + std::to_string(pid) + "/status");
}

// A client that sends its request and then reads only as far as the reply's head, leaving the body waiting in the
// server until read_body: a slow client, as far as the server can tell.
class slow_client {
public:
    slow_client(int port, const std::string& path, int host_port)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int small = 64 * 1024;
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        timeval limit{120, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot connect to port " + std::to_string(port));
        }
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host_port) +
                                    "\r\nConnection: close\r\n\r\n";
        if (::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
            throw std::runtime_error("cannot send the request");
        }
    }
    // Reads up to the end of the reply's head; returns the head. What came along of the body is kept.
    std::string read_head() {
        char block[4096];
        for (size_t end; (end = received_.find("\r\n\r\n")) == std::string::npos;) {
            const ssize_t n = ::recv(fd_.get(), block, sizeof block, 0);
            if (n <= 0) throw std::runtime_error("the reply ended in its head: " + received_);
            received_.append(block, size_t(n));
        }
        const size_t end = received_.find("\r\n\r\n") + 4;
        std::string head = received_.substr(0, end);
        received_.erase(0, end);
        return head;
    }
    // Reads the body to its end and tells whether it is exactly the bytes of `file`, comparing as it goes.
    bool body_equals(const fs::path& file) {
        const file_descriptor expected = open_read(file.string());
        std::vector<char> want(1 << 20);
        uint64_t offset = 0;
        bool same = true;
        auto compare = [&](const char* data, size_t size) {
            if (read_at(expected.get(), offset, want.data(), size) != size || !std::equal(data, data + size, want.data()))
                same = false;
            offset += size;
        };
        compare(received_.data(), received_.size());
        std::vector<char> block(1 << 20);
        for (ssize_t n; (n = ::recv(fd_.get(), block.data(), block.size(), 0)) > 0;) compare(block.data(), size_t(n));
        return same && int64_t(offset) == file_size(file.string());
    }

private:
    file_descriptor fd_;
    std::string received_;
};

}  // namespace

TEST(PreviewListenerServe, AddressesSurviveARestartAndMoveOnlyWhenThePortIsTaken) {
    agent_server s;
    fs::create_directories(s.user.workspace / "site");
    write_text(s.user.workspace / "site" / "index.html", "<p>site</p>");
    const std::string url = preview_url(s, "site/index.html");
    const preview_address first = parse_preview(url);
    EXPECT_EQ(fetch(first).body, "<p>site</p>");
    // A page that write_file makes in a chat with a project folder of its own: its "preview" shows that page.
    const fs::path chat = s.user.outside / "chat";
    fs::create_directories(chat);
    const json written = s.tool({{"name", "write_file"},
                                 {"arguments", {{"path", "site/index.html"}, {"content", "<p>chat</p>"}}},
                                 {"approved", true},
                                 {"folder", chat.string()}})["result"];
    ASSERT_TRUE(written.contains("preview")) << written;
    const preview_address chat_page = parse_preview(written["preview"]);
    EXPECT_EQ(fetch(chat_page).body, "<p>chat</p>");

    const fs::path kept = s.user.dir / "data" / "Mivra" / "previews.json";
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(json::parse(read_text(kept)),
              (json{{"port", first.port},
                    {"sites",
                     {{first.key, fs::canonical(s.user.workspace / "site").string()},
                      {chat_page.key, fs::canonical(chat / "site").string()}}}}));

    // The addresses of the last run work as they are, and preview_url hands out the same ones.
    s.restart();
    answer a = fetch(first);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "<p>site</p>");
    EXPECT_EQ(fetch(chat_page).body, "<p>chat</p>");
    EXPECT_EQ(preview_url(s, "site/index.html"), url);

    // Another program took the port meanwhile: another port, the same key.
    s.server->stop();
    port_holder other_program(first.port);
    ASSERT_TRUE(other_program.held());
    s.restart();
    const preview_address moved = parse_preview(preview_url(s, "site/index.html"));
    EXPECT_NE(moved.port, first.port);
    EXPECT_EQ(moved.key, first.key);
    EXPECT_EQ(moved.path, first.path);
    EXPECT_EQ(fetch(moved).body, "<p>site</p>");
    EXPECT_EQ(json::parse(read_text(kept))["port"], moved.port);
}

// A 32 MiB file read by four slow clients of the preview listener and one of the main port's /preview: the server
// holds about a block per request, not the file; whole files and byte ranges arrive intact.
TEST(PreviewListenerServe, LargeFilesGoOutInBlocks) {
    agent_server s;
    const fs::path file = s.user.workspace / "site" / "big.bin";
    fs::create_directories(file.parent_path());
    const uint64_t size = 32u << 20;
    {
        // Sparse, with random marks at the start, in the middle and at the end, so that misplaced bytes show.
        std::ofstream out(file, std::ios::binary);
        std::mt19937 random(11);
        for (const uint64_t at : {uint64_t(0), size / 2 - 5000, size - 70000}) {
            std::string mark(70000, '\0');
            for (char& c : mark) c = char(random());
            out.seekp(std::streamoff(at));
            out.write(mark.data(), std::streamsize(mark.size()));
        }
    }
    ASSERT_EQ(uint64_t(file_size(file.string())), size);
    const preview_address at = parse_preview(preview_url(s, "site/big.bin"));
    const pid_t pid = s.server->pid();

    // The peak from here on: writing 5 to clear_refs resets VmHWM to the present VmRSS.
    {
        std::ofstream reset("/proc/" + std::to_string(pid) + "/clear_refs");
        reset << "5";
    }
    const int64_t before = status_bytes(pid, "VmRSS");
    std::vector<std::unique_ptr<slow_client>> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<slow_client>(at.port, at.path, at.port));
    clients.push_back(std::make_unique<slow_client>(s.server->port(), "/preview/site/big.bin", s.server->port()));
    for (auto& client : clients) {
        const std::string head = client->read_head();
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
        EXPECT_NE(head.find("Content-Length: " + std::to_string(size)), std::string::npos) << head;
    }
    // Every reply has begun and waits for its client.
    const int64_t waiting = status_bytes(pid, "VmRSS");
    std::vector<int> intact(clients.size(), 0);
    std::vector<std::thread> readers;
    for (size_t i = 0; i < clients.size(); ++i) {
        readers.emplace_back([&, i] { intact[i] = clients[i]->body_equals(file); });
    }
    for (std::thread& reader : readers) reader.join();
    const int64_t peak = status_bytes(pid, "VmHWM");
    for (size_t i = 0; i < clients.size(); ++i) EXPECT_TRUE(intact[i]) << "client " << i;
    std::printf("serve RSS %lld kB before, %lld kB while 5 replies of %llu kB wait, peak %lld kB\n",
                (long long)(before / 1024), (long long)(waiting / 1024), (unsigned long long)(size / 1024),
                (long long)(peak / 1024));
    const int64_t bound = 16 << 20;  // far below one file, far above five blocks
    if (memory_is_the_programs) {
        EXPECT_LT(waiting - before, bound);
        EXPECT_LT(peak - before, bound);
    }

    // Byte ranges: one, the last bytes, and one past the end.
    const std::string bytes = read_text(file);
    answer a = fetch(at, {{"Range", "bytes=1000-70999"}});
    EXPECT_EQ(a.status, 206);
    EXPECT_EQ(a.header("Content-Range"), "bytes 1000-70999/" + std::to_string(size));
    EXPECT_TRUE(a.body == bytes.substr(1000, 70000)) << a.body.size();
    a = fetch(at, {{"Range", "bytes=-65537"}});
    EXPECT_EQ(a.status, 206);
    EXPECT_TRUE(a.body == bytes.substr(size - 65537)) << a.body.size();
    EXPECT_EQ(fetch(at, {{"Range", "bytes=" + std::to_string(size) + "-"}}).status, 416);
}
