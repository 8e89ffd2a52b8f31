// The inference API routes of `serve` (api_routes.h).
#include "server/api_routes.h"

#include <string>

#include <nlohmann/json.hpp>

#include "common/text_encoding.h"
#include "engine/runtime/engine.h"
#include "server/anthropic_request.h"
#include "server/chat_completion.h"
#include "server/completion_request.h"
#include "server/http_server.h"
#include "server/loopback_guard.h"
#include "server/reply_common.h"
#include "server/request_body.h"

std::string served_model_name(const std::string& pack_path) {
    const size_t last = pack_path.find_last_not_of("/\\");
    if (last == std::string::npos) return "";
    const size_t sep = pack_path.find_last_of("/\\", last);
    const size_t first = sep == std::string::npos ? 0 : sep + 1;
    // Through a wide path and back, as the name of a folder is read: bytes that are no UTF-8 become U+FFFD.
    return utf8_from_wide(wide_from_utf8(std::string_view(pack_path).substr(first, last + 1 - first)));
}

void handle_health(const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"status\":\"ok\"}", "application/json");
}

void handle_models(const engine& eng, const httplib::Request&, httplib::Response& res) {
    const nlohmann::json body = {
        {"object", "list"},
        {"data", nlohmann::json::array({{{"id", served_model_name(eng.options.pack_dir)},
                                         {"object", "model"},
                                         {"owned_by", "mivra"}}})}};
    res.set_content(api_json_text(body), "application/json");
}

namespace {

// Reads the route's body within the budget (read_request_body, which answers a refusal itself) and hands it to
// `handle` with its hold, whose client_gone() the request's work asks too; once the request and all it read are done,
// a large one gives the heap back (release_heap_after).
template <typename Handle>
void with_request_body(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                       const prompt_room& room, Handle handle) {
    body_budget_hold hold;
    {
        std::string body;
        if (read_request_body(req, res, reader, body, hold, &room)) handle(std::move(body), hold);
    }
    release_heap_after(hold);
}

}  // namespace

void register_api_routes(bounded_http_server& server, engine& eng, std::atomic<uint64_t>& request_counter) {
    install_loopback_guard(server, eng.options.host, eng.options.port);
    server.Get("/health", handle_health);
    server.Get("/v1/models",
               [&eng](const httplib::Request& req, httplib::Response& res) { handle_models(eng, req, res); });
    // These routes read their own bodies, within the budget of bodies being read and parsed at once.
    const completion_route route{eng, request_counter};
    // Each body takes, with its bytes, the most that rendering and tokenising its prompt may need.
    const prompt_room room = prompt_room_of(eng);
    server.Post("/v1/chat/completions", [route, room](const httplib::Request& req, httplib::Response& res,
                                                      const httplib::ContentReader& reader) {
        with_request_body(req, res, reader, room, [&](std::string body, body_budget_hold& hold) {
            handle_completion(route, std::move(body), res, api_dialect::openai, hold, hold.client_gone());
        });
    });
    server.Post("/v1/messages", [route, room](const httplib::Request& req, httplib::Response& res,
                                              const httplib::ContentReader& reader) {
        with_request_body(req, res, reader, room, [&](std::string body, body_budget_hold& hold) {
            handle_messages(route, std::move(body), res, hold, hold.client_gone());
        });
    });
    server.Post("/v1/messages/count_tokens", [&eng, room](const httplib::Request& req, httplib::Response& res,
                                                          const httplib::ContentReader& reader) {
        with_request_body(req, res, reader, room, [&](std::string body, body_budget_hold& hold) {
            handle_count_tokens(eng, std::move(body), res, hold, hold.client_gone());
        });
    });
}
