// A client that sends its whole request and then closes its sending side (HTTP/1.1 allows it; `nc -N` and many
// scripts do it), on a real `serve` (mivra-test-server, scripted output): it still reads, and gets its whole reply in
// both dialects, plain or streamed, with its statistics line on stderr. Only a failed connection means a gone client.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "raw_connection.h"
#include "serve_process.h"

using json = nlohmann::json;

namespace {

const std::string answer = "Still here, reading.";

// One POST with its whole body, as a client writes it by hand.
std::string http_post(int port, const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct http_reply {
    int status = 0;
    std::string body;  // a chunked body put together from its chunks
};

// A reply as read off the connection; status 0 when it is no HTTP reply.
http_reply parse_reply(const std::string& raw) {
    http_reply r;
    const size_t head_end = raw.find("\r\n\r\n");
    if (!raw.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return r;
    r.status = std::stoi(raw.substr(9, 3));
    const std::string head = raw.substr(0, head_end);
    std::string rest = raw.substr(head_end + 4);
    if (head.find("Transfer-Encoding: chunked") == std::string::npos) {
        r.body = rest;
        return r;
    }
    for (size_t at = 0;;) {
        const size_t line_end = rest.find("\r\n", at);
        if (line_end == std::string::npos) break;
        const size_t size = std::stoul(rest.substr(at, line_end - at), nullptr, 16);
        if (size == 0) break;
        r.body += rest.substr(line_end + 2, size);
        at = line_end + 2 + size + 2;
    }
    return r;
}

// The text of a streamed reply, put together from its deltas; `last` gets the stream's last event.
std::string streamed_text(const std::string& stream, bool anthropic, std::string& last) {
    std::string text;
    for (const std::string& e : sse_events(stream)) {
        last = e;
        if (anthropic) {
            const size_t data = e.find("\ndata: ");
            if (data == std::string::npos) continue;
            const json event = json::parse(e.substr(data + 7));
            if (event["type"] == "content_block_delta" && event["delta"]["type"] == "text_delta")
                text += event["delta"]["text"].get<std::string>();
        } else if (e != ": ping" && e != "[DONE]") {
            text += json::parse(e)["choices"][0]["delta"].value("content", "");
        }
    }
    return text;
}

}  // namespace

TEST(HalfClosedClients, GetTheirWholeReplyPlainOrStreamedInBothDialects) {
    serve_options o;
    o.stdin_pipe = true;
    serve_process server(o);
    const struct {
        const char* path;
        bool stream;
    } cases[] = {
        {"/v1/chat/completions", false},
        {"/v1/chat/completions", true},
        {"/v1/messages", false},
        {"/v1/messages", true},
    };
    int served = 0;
    for (const auto& c : cases) {
        const bool anthropic = std::string(c.path) == "/v1/messages";
        SCOPED_TRACE(std::string(c.path) + (c.stream ? " streamed" : " plain"));
        const json body = {{"messages", json::array({{{"role", "user"}, {"content", "[[script:" + answer + "]]"}}})},
                           {"max_tokens", 100},
                           {"stream", c.stream}};
        raw_connection conn(server.port(), 1 << 16);
        ASSERT_TRUE(conn.send_text(http_post(server.port(), c.path, body.dump())));
        ASSERT_TRUE(conn.shut_sending());
        // The server ends the connection once it has answered (it reads no further request).
        const http_reply reply = parse_reply(conn.read_reply(std::chrono::seconds(120)));
        ASSERT_EQ(reply.status, 200) << reply.body;
        ++served;
        if (c.stream) {
            std::string last;
            EXPECT_EQ(streamed_text(reply.body, anthropic, last), answer) << reply.body;
            EXPECT_EQ(last, anthropic ? "event: message_stop\ndata: {\"type\":\"message_stop\"}" : "[DONE]");
        } else if (anthropic) {
            const json r = json::parse(reply.body);
            EXPECT_EQ(r["content"], json::array({{{"type", "text"}, {"text", answer}}})) << reply.body;
            EXPECT_EQ(r["stop_reason"], "end_turn");
            EXPECT_GT(r["usage"]["output_tokens"], 0);
        } else {
            const json r = json::parse(reply.body);
            EXPECT_EQ(r["choices"][0]["message"]["content"], answer) << reply.body;
            EXPECT_EQ(r["choices"][0]["finish_reason"], "stop");
            EXPECT_GT(r["usage"]["completion_tokens"], 0);
        }
    }
    // Each request's statistics line, none of them dropped.
    ASSERT_TRUE(server.wait_for_err(" prompt tokens (", served));
    EXPECT_EQ(server.err().find("dropped"), std::string::npos) << server.err();
    EXPECT_EQ(server.err().find(" 0 generated"), std::string::npos) << server.err();
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(server.leak_check(), "leak-check 0\n") << server.err();
#endif
}
