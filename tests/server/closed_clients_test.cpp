// Clients that give up on a plain request close their connection, as curl, Python's http.client and the official
// clients for Node do when their own time limit runs out. From the server's side such a client looks like one that
// closed only its sending side (both sent their end of file, and nothing is written to a plain reply before its
// end), yet it has gone: its request ends within seconds, whether it runs or waits for the slot, long before the
// client's side forgets the connection (about a minute) and long before its 8000 tokens could be generated. Clients
// that close only their sending side are served in full (half_close_test.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/test_support.h"
#include "fixtures/wait_for.h"
#include "node_clients.h"
#include "raw_connection.h"
#include "serve_process.h"

using json = nlohmann::json;

namespace {

const std::string node_dir = MIVRA_SERVER_NODE_DIR;
constexpr int long_answer = 8000;  // tokens: far more than a client's second, or the test's wait, could generate
// How long the server may take to learn that a client has gone: a request that ran to its end, or was found only
// by the probes of a connection its client's side has forgotten (a minute after the close), takes longer.
constexpr auto finding_time = std::chrono::seconds(45);

std::string plain_body(const std::string& script) {
    return json({{"messages", json::array({{{"role", "user"}, {"content", script}}})}, {"max_tokens", long_answer}})
        .dump();
}

std::string http_post(int port, const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The generated-token count of the statistics line of `id`; -1 when its line says it was dropped before it ran.
int generated_tokens(const std::string& err, const std::string& id) {
    const size_t line = err.find("request " + id + ": ");
    if (line == std::string::npos) return -2;
    const size_t line_end = err.find('\n', line);
    const size_t end = err.find(" generated", line);
    if (end == std::string::npos || end > line_end) return -1;
    const size_t start = err.rfind(' ', end - 1) + 1;
    return std::stoi(err.substr(start, end - start));
}

// Python's http.client posting BODY to URL's PATH, giving up after a second.
const char* python_client = R"(
import http.client, socket, sys, urllib.parse
url = urllib.parse.urlparse(sys.argv[1])
connection = http.client.HTTPConnection(url.hostname, url.port, timeout=1)
try:
    connection.request("POST", url.path, sys.argv[2], {"Content-Type": "application/json"})
    connection.getresponse()
    sys.exit("answered")
except socket.timeout:
    connection.close()
)";

}  // namespace

TEST(ClosedClients, PlainRequestsEndSoonAfterTheirClientsGiveUp) {
    install_node_clients();
    serve_options o;
    o.n_ctx = 8192;
    serve_process server(o);
    const std::string openai_url = server.url() + "/v1/chat/completions";
    const std::string anthropic_url = server.url() + "/v1/messages";
    const std::string loop = plain_body("[[loop:tick ]]");
    const json anthropic_loop = {{"model", "m"},
                                 {"max_tokens", long_answer},
                                 {"messages", json::array({{{"role", "user"}, {"content", "[[loop:tick ]]"}}})}};

    // Each client's request finds the slot free and runs until its client gives up.
    const struct {
        const char* name;
        std::vector<std::string> argv;
        int exit_code;  // the client's own, once it gave up
        const char* id_prefix;
    } clients[] = {
        {"curl", {"/usr/bin/curl", "-s", "--max-time", "1", "-H", "Content-Type: application/json", "-d", loop, openai_url},
         28, "chatcmpl-"},
        {"python http.client", {"/usr/bin/python3", "-c", python_client, anthropic_url, anthropic_loop.dump()}, 0,
         "msg_"},
        {"openai for node", {"/usr/bin/env", "node", node_dir + "/sdk_client.mjs", server.url(), "gives_up"}, 0,
         "chatcmpl-"},
        {"anthropic for node",
         {"/usr/bin/env", "node", node_dir + "/anthropic_sdk_client.mjs", server.url(), "gives_up"}, 0, "msg_"},
    };
    int number = 0;
    for (const auto& c : clients) {
        SCOPED_TRACE(c.name);
        const child_result r = run_child(c.argv);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        const std::string id = c.id_prefix + std::to_string(++number);
        ASSERT_TRUE(server.wait_for_err("request " + id + ": ", 1, finding_time)) << r.out << r.err << server.err();
        const int generated = generated_tokens(server.err(), id);
        EXPECT_LT(generated, long_answer) << server.err();
    }

    // Clients that leave while a stream holds the slot are dropped while they wait, not when their turn comes.
    std::atomic<bool> streaming{false}, leave{false};
    std::thread holder([&] {
        server.client()->Post("/v1/chat/completions", {},
                              json({{"messages", json::array({{{"role", "user"}, {"content", "[[loop:hold ]]"}}})},
                                    {"stream", true},
                                    {"max_tokens", long_answer}})
                                  .dump(),
                              "application/json", [&](const char*, size_t) {
                                  streaming = true;
                                  return !leave.load();
                              });
    });
    ASSERT_TRUE(wait_for(std::chrono::seconds(60), [&] { return streaming.load(); }));
    const std::string holder_id = "chatcmpl-" + std::to_string(++number);
    for (int i = 0; i < 3; ++i) {
        raw_connection client(server.port());
        ASSERT_TRUE(client.send_text(http_post(server.port(), "/v1/chat/completions", plain_body("[[loop:tock ]]"))));
        client.close_now();
    }
    EXPECT_TRUE(server.wait_for_err(": dropped before it ran, the client has gone\n", 3, finding_time)) << server.err();
    EXPECT_EQ(server.err().find("request " + holder_id + ": "), std::string::npos) << "the stream ended first";
    leave = true;
    holder.join();

    // The slot serves the next client at once.
    auto fresh = server.client()->Post("/v1/chat/completions", plain_body("[[script:done]]"), "application/json");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 200);
    EXPECT_EQ(json::parse(fresh->body)["choices"][0]["message"]["content"], "done");
}
