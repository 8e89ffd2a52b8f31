#include "agent/routes/chat_store.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/http/agent_body.h"
#include "agent/http/agent_reply.h"
#include "common/body_nesting.h"
#include "common/json_text_scan.h"
#include "common/settings_file.h"
#include "common/sorted_json_text.h"
#include "common/text_encoding.h"
#include "platform/beneath_files.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/private_files.h"
#include "platform/virtual_memory.h"
#include "server/request_body.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t max_chat_id_bytes = 40;
constexpr size_t max_chat_bytes = 67108864;
constexpr size_t max_listed_chats = 300;
// A listing holds one chat file at a time: its text; while the chat is written anew, the writer's working memory
// (sorted_json_working_bytes: a list of members for each object it is in, 16 bytes a member, and the text not yet
// handed on); and the HTTP library's copies of the piece being sent. Scanning the text takes nothing beside it, and
// no string of the chat is ever copied or decoded whole, whatever the chat holds.
constexpr size_t listing_overhead_bytes = 256 * 1024;
// The listings in flight share one budget of that memory, room for one listing of the largest chat a save stores
// with the working memory of a real chat (a few members on each level): a listing whose next chat does not fit waits
// for the others (request_body_wait at most, then 503 before the reply has begun) and is never cut; one that needs
// more than the whole budget runs alone.
constexpr size_t chat_listing_budget_bytes = max_chat_bytes + 1024 * 1024 + listing_overhead_bytes;
// Reply text handed to the HTTP library in pieces of at most this size: it copies each piece twice on its way out,
// so a long string written as one piece would cost twice its bytes again.
constexpr size_t reply_piece_bytes = 64 * 1024;
// A chat file of this size or more is read into a mapping of its own, given back to the system as soon as the text
// goes. Blocks of that size from the heap stay with the allocator's arena of the worker thread that freed them, so
// after many listings at once on many workers the server kept hundreds of MB that the budget had already let go
// (500 listings of a 2 MB chat: some 350 MB).
constexpr size_t mapped_chat_bytes = 128 * 1024;
constexpr size_t page_bytes = 4096;

bool chat_id_byte_ok(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The "id" of a posted body, checked; it becomes a file name. Throws the JSON library's errors for a body that is
// not JSON, not an object, or whose "id" is not a string, and "bad chat id" for anything but 1 to 40 safe bytes.
std::string checked_chat_id(const json& body) {
    const std::string id = body.value("id", std::string());
    if (id.empty() || id.size() > max_chat_id_bytes || !std::all_of(id.begin(), id.end(), chat_id_byte_ok)) {
        throw std::runtime_error("bad chat id");
    }
    return id;
}

void reply_ok(httplib::Response& res) { reply_json(res, 200, {{"ok", true}}, utf8_check::strict); }

// Writes `body` as <folder>/<id>.json through a temporary file that belongs to this save alone.
void store_chat(const fs::path& folder, const std::string& id, const std::string& body) {
    std::error_code error;
    if (!create_private_folders(folder, error)) throw fs::filesystem_error("create_directories", folder, error);
    const fs::path target = folder / (id + ".json");
    const fs::path temp = folder / (id + ".json." + random_hex_id() + ".tmp");
    auto remove_temp = [&] {
        std::error_code ignored;
        if (fs::is_regular_file(fs::symlink_status(temp, ignored))) fs::remove(temp, ignored);
    };
    if (!write_private_file(temp, body, error)) {
        remove_temp();
        throw std::runtime_error("cannot write the chat");
    }
    try {
        fs::rename(temp, target);
    } catch (const fs::filesystem_error&) {
        remove_temp();
        throw;
    }
}

// One chat file found by a listing: its sort key, its file name in the chat folder, and its size and the writer's
// working memory for it when scanned.
struct listed_chat {
    double updated = 0;
    std::string name;
    size_t bytes = 0;
    size_t working_bytes = 0;
};

body_budget& chat_listing_budget() {
    static body_budget budget(chat_listing_budget_bytes);
    return budget;
}

// The refusal of a listing that found no room in the listing budget in time (status 503).
class chat_listing_busy : public std::runtime_error {
public:
    chat_listing_busy() : std::runtime_error("the server is busy listing other large chats; try again later") {}
};

// The memory a listing takes while it holds a chat file of `bytes` and writes it anew with `working_bytes`.
size_t listing_room(size_t bytes, size_t working_bytes) { return bytes + working_bytes + listing_overhead_bytes; }

// The text of a chat file: on the heap when small, else in a mapping of its own (mapped_chat_bytes).
class chat_text {
public:
    std::string_view view() const {
        if (!mapped_.valid()) return small_;
        return std::string_view(reinterpret_cast<const char*>(mapped_.data()), mapped_size_);
    }
    size_t size() const { return view().size(); }

    // Reads the file `fd` from its start, whose size was `size` when it was opened; false when it cannot be read,
    // or has grown past 64 MiB (or, when mapped, past `size`) since.
    bool read(int fd, size_t size) {
        if (size < mapped_chat_bytes) {
            small_.reserve(size + 1);  // read into one block of its size, not one grown step by step
            read_rest(fd, small_, max_chat_bytes + 1);
            return small_.size() <= max_chat_bytes;
        }
        // One byte more than the size tells a file that grew since.
        const size_t room = (size + 1 + page_bytes - 1) / page_bytes * page_bytes;
        mapped_ = reserved_memory(room);
        if (!mapped_.valid() || !commit_memory(mapped_.data(), room)) return false;
        populate_memory(mapped_.data(), room);  // in one call, not one fault per page as the read fills it
        mapped_size_ = read_at(fd, 0, mapped_.data(), size + 1);
        return mapped_size_ <= size;
    }

private:
    std::string small_;
    reserved_memory mapped_;
    size_t mapped_size_ = 0;
};

// The text of the chat file `name` in the open chat folder, when it is a regular file of at most 64 MiB (the most
// a save stores). A symbolic link is not followed, and a FIFO or device is never waited on. Before the file is
// read, `hold` is made to hold the listing's room for it with `working_bytes` (never less than it held): throws
// chat_listing_busy when that did not fit within request_body_wait.
std::optional<chat_text> read_chat_file(int folder_fd, const std::string& name, size_t working_bytes,
                                        body_budget_hold& hold) {
    std::error_code error;
    const file_descriptor fd = open_read_file_in(folder_fd, name, error);
    const int64_t size = fd.valid() ? file_size(fd.get()) : -1;
    if (size < 0 || size > static_cast<int64_t>(max_chat_bytes)) return std::nullopt;
    // Given back and taken anew whole: a listing waits holding no chat, so two that grow never wait for each other.
    if (!hold.resize_to(std::max(hold.bytes(), listing_room(size_t(size), working_bytes)), request_body_wait)) {
        throw chat_listing_busy();
    }
    chat_text text;
    if (!text.read(fd.get(), size_t(size))) return std::nullopt;
    return text;
}

// What a listing reads of a chat text: its sort key and the writer's working memory for it.
struct chat_scan {
    double updated = 0;
    size_t working_bytes = 0;
};

// Reads a chat text through once, as the JSON library's parse reads it, building and keeping nothing of it: the sort
// key is its top-level "updated" (0 when absent; of several, the last, as the parse keeps it). Nullopt when the text
// is not one JSON object, its "updated" is not a number, or it nests deeper than a save accepts (the listing writes
// a chat anew by reading the text of each object again for every object around it, which stays cheap only for the
// nesting of a real chat).
std::optional<chat_scan> scan_chat(std::string_view text) {
    const json_text_scan scan = scan_json_text(text, "updated", request_nesting_limit);
    if (!scan.accepted || !scan.object || scan.member == json_text_scan::member_kind::other) return std::nullopt;
    return chat_scan{scan.member == json_text_scan::member_kind::number ? scan.member_number : 0,
                     sorted_json_working_bytes(scan)};
}

// Whether the writer takes the chat whole, written without keeping anything, before any of it is sent: a chat it
// failed on would be left out rather than sent in part.
bool rewritten_whole(std::string_view text) {
    try {
        return write_sorted_json_text(text, [](std::string_view) { return true; });
    } catch (const std::exception&) {
        return false;
    }
}

// The chats a listing sends, newest first, the open chat folder they are read from again, and the listing's room
// in the listing budget, given back when the reply is done.
struct chat_listing {
    std::vector<listed_chat> chats;
    file_descriptor folder_fd;
    body_budget_hold hold;
};

// Writes the reply of a listing to `sink`: {"chats":[...]} with the first max_listed_chats chats that can still be
// read, each written anew from its text. Returns false when the client has gone, or when a chat grew since the
// scan and found no room in time: the connection then ends without the reply's end, so the list is never cut short.
bool send_chat_listing(chat_listing& listing, httplib::DataSink& sink) {
    const auto send = [&sink](std::string_view piece) {
        for (size_t at = 0; at < piece.size(); at += reply_piece_bytes) {
            const std::string_view part = piece.substr(at, reply_piece_bytes);
            if (!sink.write(part.data(), part.size())) return false;
        }
        return true;
    };
    if (!send(R"({"chats":[)")) return false;
    size_t listed = 0;
    for (const listed_chat& chat : listing.chats) {
        if (listed == max_listed_chats || !listing.folder_fd.valid()) break;
        const std::optional<chat_text> file =
            read_chat_file(listing.folder_fd.get(), chat.name, chat.working_bytes, listing.hold);
        if (!file) continue;  // removed or replaced by something else since the scan
        const std::string_view text = file->view();
        const std::optional<chat_scan> scan = scan_chat(text);
        if (!scan) continue;  // changed since the scan
        // A chat saved anew since the scan may need more working memory than was held for it.
        const size_t room = listing_room(text.size(), scan->working_bytes);
        if (room > listing.hold.bytes() && !listing.hold.grow_to(room, request_body_wait)) throw chat_listing_busy();
        if (!rewritten_whole(text)) continue;
        if (listed > 0 && !send(",")) return false;
        if (!write_sorted_json_text(text, send)) return false;
        ++listed;
    }
    if (!send("]}")) return false;
    sink.done();
    return true;
}

}  // namespace

fs::path chats_folder(const httplib::Request& req) {
    const bool simple = req.has_param("kind") && req.get_param_value("kind") == "simple";
    return app_data_folder() / "chats" / (simple ? "simple" : "agent");
}

void handle_agent_chat(const httplib::Request& req, httplib::Response& res) {
    try {
        // The store reads nothing but the id: the rest of the chat is checked as JSON and never built.
        const agent_body body = parse_agent_body(req.body, json_members_named({"id"}));
        const std::string id = checked_chat_id(body.value);
        if (req.body.size() > max_chat_bytes) throw std::runtime_error("chat too large");
        store_chat(chats_folder(req), id, req.body);
        reply_ok(res);
    } catch (const std::exception& e) {
        reply_json_error(req, res, e);
    }
}

void handle_agent_chats(const httplib::Request& req, httplib::Response& res) {
    const fs::path folder = chats_folder(req);
    std::vector<listed_chat> chats;
    body_budget_hold hold(chat_listing_budget(), 0);
    std::error_code error;
    file_descriptor folder_fd = open_folder(folder, error);
    fs::directory_iterator it(folder, error);
    if (folder_fd.valid() && !error) {
        // A failure to advance throws (directory_iterator::operator++) and is left to the server.
        for (; it != fs::directory_iterator(); ++it) {
            const fs::path& path = it->path();
            if (path.extension() != ".json") continue;
            const std::string name = path.filename().string();
            std::optional<chat_text> text;
            try {
                text = read_chat_file(folder_fd.get(), name, 0, hold);  // a scan needs nothing beside the text
            } catch (const chat_listing_busy& busy) {
                reply_json(res, 503, {{"error", busy.what()}}, utf8_check::strict);
                return;
            }
            if (!text) continue;
            const std::optional<chat_scan> scan = scan_chat(text->view());
            if (scan) chats.push_back({scan->updated, name, text->size(), scan->working_bytes});
        }
    }
    std::sort(chats.begin(), chats.end(), [](const auto& a, const auto& b) { return a.updated > b.updated; });
    // The reply needs room for the largest of the chats it sends, no more.
    size_t largest_sent = 0;
    for (size_t i = 0; i < std::min(chats.size(), max_listed_chats); ++i) {
        largest_sent = std::max(largest_sent, listing_room(chats[i].bytes, chats[i].working_bytes));
    }
    // Taken before the reply begins (the scan held only the texts): a listing that finds no room in time is refused
    // now, not cut off later while its reply is under way.
    if (!hold.resize_to(largest_sent, request_body_wait)) {
        reply_json(res, 503, {{"error", chat_listing_busy().what()}}, utf8_check::strict);
        return;
    }

    // The reply is written as it is sent: only the newest are read again, one at a time, and each goes out in pieces
    // written from its text, so a listing holds one chat's bytes at a time, never the reply.
    res.status = 200;
    res.set_chunked_content_provider(
        "application/json",
        [listing = std::make_shared<chat_listing>(
             chat_listing{std::move(chats), std::move(folder_fd), std::move(hold)})](
            size_t, httplib::DataSink& sink) {
            try {
                return send_chat_listing(*listing, sink);
            } catch (const std::exception&) {
                return false;  // the reply is under way: only closing the connection can tell the client
            }
        });
}

void handle_agent_chat_delete(const httplib::Request& req, httplib::Response& res) {
    try {
        const std::string id = checked_chat_id(parse_agent_body(req.body, json_members_named({"id"})).value);
        std::error_code ignored;
        fs::remove(chats_folder(req) / (id + ".json"), ignored);
        reply_ok(res);
    } catch (const std::exception& e) {
        reply_json_error(req, res, e);
    }
}
