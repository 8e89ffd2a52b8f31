// The reader thread of a connector: splits the child's output into lines, parses each within a bound on its memory,
// hands replies to their requesters and answers the server's own requests with "not supported" through the writer
// (never waiting for it).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <string>

#include "common/bounded_json_parse.h"
#include "common/text_encoding.h"
#include "connectors/connector.h"

namespace {

// The id of a reply as this side numbers its requests; false when it is no integer or lies outside 32 bits (a
// conversion would make it another request's id).
bool reply_id(const nlohmann::json& id, int32_t& out) {
    if (id.is_number_unsigned()) {
        auto value = id.get<uint64_t>();
        if (value > uint64_t(std::numeric_limits<int32_t>::max())) return false;
        out = static_cast<int32_t>(value);
        return true;
    }
    if (id.is_number_integer()) {
        auto value = id.get<int64_t>();
        if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return false;
        out = static_cast<int32_t>(value);
        return true;
    }
    return false;
}

// Stores a reply for its requester, when one still waits for it.
void hand_over(connector& conn, int32_t id, nlohmann::json message) {
    std::lock_guard<std::mutex> hold(conn.lock);
    if (!conn.waiting.count(id)) return;  // its requester gave up: nobody would ever take it
    conn.pending_replies[id] = std::move(message);
    conn.replies_ready.notify_all();
}

// Queues the answer to a request of the server; dropped when the writer is that far behind.
void queue_answer(connector& conn, const nlohmann::json& id) {
    std::string line =
        nlohmann::json({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "not supported"}}}})
            .dump() +
        "\n";
    std::lock_guard<std::mutex> hold(conn.lock);
    if (conn.input_closed || conn.queued_answers >= max_queued_answers) return;
    conn.outgoing.push_back({0, true, std::move(line)});
    ++conn.queued_answers;
    conn.outgoing_ready.notify_all();
}

// Finds the integer "id" member of the top-level object in a line that is not kept (too long, or too costly to
// parse), byte by byte, so that the request it answers can fail at once rather than wait for its time limit.
struct top_level_id_scan {
    int depth = 0;
    bool in_string = false, escaped = false;
    bool name_next = false;     // at depth 1, the next string is a member name
    bool reading_name = false;
    std::string name;           // the member name being read (7 bytes at most: enough to tell "id", "result", "error")
    std::string last_name;
    bool reply_member = false;  // a top-level "result" or "error" member was named
    bool id_value_next = false;
    bool reading_number = false;
    std::string number;
    std::optional<std::string> found;

    void feed(const char* data, size_t size) {
        for (size_t i = 0; i < size; ++i) step(data[i]);
    }
    void step(char c) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
                if (reading_name) {
                    last_name = name;
                    if (name == "result" || name == "error") reply_member = true;
                }
                reading_name = false;
            } else if (reading_name && name.size() < 7) {
                name += c;
            }
            return;
        }
        if (reading_number) {
            if ((c >= '0' && c <= '9') || c == '-') {
                if (number.size() < 24) number += c;
                return;
            }
            reading_number = false;
            if (!found) found = number;
        }
        if (depth == 1 && id_value_next && ((c >= '0' && c <= '9') || c == '-')) {
            id_value_next = false;
            reading_number = true;
            number = c;
            return;
        }
        if (c != ' ' && c != '\t' && c != '\r' && c != ':') id_value_next = false;
        switch (c) {
            case '{':
                if (++depth == 1) name_next = true;
                break;
            case '[': ++depth; break;
            case '}':
            case ']': --depth; break;
            case '"':
                in_string = true;
                if (depth == 1 && name_next) {
                    reading_name = true;
                    name.clear();
                    name_next = false;
                }
                break;
            case ':':
                if (depth == 1) id_value_next = last_name == "id";
                break;
            case ',':
                if (depth == 1) name_next = true;
                break;
        }
    }
};

// The end of a line that is not kept: when it names an integer "id" beside a "result" or "error" member (a reply,
// not a request of the server's), the requester of that id, when it still waits, gets an error reply saying `why`.
void fail_reply(connector& conn, top_level_id_scan& scan, const char* why) {
    scan.step('\n');
    if (!scan.found || !scan.reply_member) return;
    char* end = nullptr;
    const long long value = std::strtoll(scan.found->c_str(), &end, 10);
    if (*end != '\0' || value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        return;
    hand_over(conn, static_cast<int32_t>(value),
              {{"jsonrpc", "2.0"}, {"id", value}, {"error", {{"code", -32000}, {"message", why}}}});
}

void fail_reply_in(connector& conn, const std::string& line, const char* why) {
    top_level_id_scan scan;
    scan.feed(line.data(), line.size());
    fail_reply(conn, scan, why);
}

// `text` with each escape of a lone UTF-16 surrogate inside a JSON string ("\udcff", which Python's json writes for
// a file name that is not UTF-8) written as "\ufffd", and each byte sequence that is not UTF-8 as U+FFFD: the
// JSON library refuses both, while the rest of such a reply is good.
std::string readable_json_text(const std::string& text) {
    const auto hex_unit = [&](size_t at, unsigned& unit) {  // the escape "\uXXXX" at `at`
        if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
        unit = 0;
        for (size_t i = at + 2; i < at + 6; ++i) {
            const char c = text[i];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return false;
            unit = unit * 16 + unsigned(digit);
        }
        return true;
    };
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (size_t i = 0; i < text.size();) {
        bool valid = true;
        const size_t length = utf8_unit(text, i, valid);
        if (!valid) {
            out += "\xEF\xBF\xBD";
            i += length;
            continue;
        }
        const char c = text[i];
        if (!in_string || c != '\\') {
            if (c == '"') in_string = !in_string;
            out.append(text, i, length);
            i += length;
            continue;
        }
        unsigned unit = 0, next = 0;
        if (!hex_unit(i, unit)) {  // another escape: kept with the character it escapes
            out.append(text, i, std::min<size_t>(2, text.size() - i));
            i += 2;
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF && hex_unit(i + 6, next) && next >= 0xDC00 && next <= 0xDFFF) {
            out.append(text, i, 12);  // a whole pair
            i += 12;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            out += "\\ufffd";
            i += 6;
        } else {
            out.append(text, i, 6);
            i += 6;
        }
    }
    return out;
}

void handle_line(connector& conn, const std::string& line) {
    nlohmann::json message;
    try {
        try {
            message = parse_json_within(line, max_reply_value_bytes);
        } catch (const nlohmann::json::parse_error&) {
            const std::string readable = readable_json_text(line);
            if (readable == line) throw;
            message = parse_json_within(readable, max_reply_value_bytes);
        }
    } catch (const json_too_large&) {
        fail_reply_in(conn, line, "the reply would take more than 64 MiB of memory");
        return;
    } catch (const nlohmann::json::parse_error&) {
        // Its id is found in the raw line, as for a line too long to keep; a line without one (a server's log
        // line on the wrong stream) answers no call and is passed over.
        fail_reply_in(conn, line, "the reply is not valid JSON");
        throw;
    }
    if (!message.is_object()) return;
    auto id = message.find("id");
    if (id == message.end()) return;
    if (message.contains("result") || message.contains("error")) {
        int32_t number;
        if (reply_id(*id, number)) hand_over(conn, number, std::move(message));
        return;
    }
    if (message.contains("method")) queue_answer(conn, *id);
}

}  // namespace

void connector_reader_thread(connector& conn, file_descriptor out) {
    const bool debug = std::getenv("MIVRA_MCP_DEBUG") != nullptr;
    std::string line;
    std::optional<top_level_id_scan> too_long;  // inside a line that grew past max_reply_line_bytes
    char block[8192];
    while (true) {
        read_result got = read_or_wake(out.get(), conn.reader_wake, block, sizeof block);
        if (got.status != read_status::data) break;
        if (debug) std::fprintf(stderr, "[mcp %s] %.*s\n", conn.name.c_str(), int(got.bytes), block);

        size_t at = 0;
        while (at < got.bytes) {
            const char* end = static_cast<const char*>(std::memchr(block + at, '\n', got.bytes - at));
            const size_t upto = end ? size_t(end - block) : got.bytes;
            if (too_long) {
                too_long->feed(block + at, upto - at);
            } else {
                line.append(block + at, upto - at);
                if (line.size() > max_reply_line_bytes) {
                    too_long.emplace();
                    too_long->feed(line.data(), line.size());
                    std::string().swap(line);
                }
            }
            if (!end) break;
            if (too_long) {
                fail_reply(conn, *too_long, "the reply is longer than 8 MiB");
                too_long.reset();
            } else {
                try {
                    handle_line(conn, line);
                } catch (const std::exception& e) {
                    if (debug) std::fprintf(stderr, "[mcp %s] (not a message: %s)\n", conn.name.c_str(), e.what());
                }
            }
            line.clear();
            at = upto + 1;
        }
    }
    std::lock_guard<std::mutex> hold(conn.lock);
    conn.stopped = true;
    conn.replies_ready.notify_all();
}
