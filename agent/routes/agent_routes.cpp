#include "agent/routes/agent_routes.h"

#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "agent/gate/tool_gate.h"
#include "agent/http/request_guard.h"
#include "agent/routes/chat_store.h"
#include "agent/routes/connector_routes.h"
#include "agent/routes/extract_route.h"
#include "agent/routes/page_routes.h"
#include "agent/routes/project_file_routes.h"
#include "agent/routes/provider_relay.h"
#include "agent/routes/skill_routes.h"
#include "agent/routes/state_routes.h"
#include "agent/tools/undo_backups.h"
#include "common/process_state.h"
#include "common/program_paths.h"
#include "common/settings_file.h"
#include "common/text_encoding.h"
#include "distribution/update_notice.h"
#include "server/request_body.h"

namespace {

using route_handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// get_prefix: a GET route for every path that starts with the pattern, of any length (the server's pattern routes
// give up on paths longer than 256 bytes, and project files sit deeper than that).
enum class route_method { get, get_prefix, post };

// What the request guard asks before the handler runs (and, on a POST route, before any byte of the body is read).
enum class route_guard {
    account,   // only that the connection comes from this user's account (when served locally)
    no_token,  // Host, Origin and the account
    token,     // Host, Origin, the page token and the account
};

struct agent_route {
    route_method method;
    const char* pattern;  // get and post: a regular expression over the whole request path (the server's own
                          // matching); get_prefix: the start of the path
    route_guard guard;
    route_handler handler;
    // Headers that every reply of the route carries, the guard's refusal included; may be null.
    void (*reply_headers)(httplib::Response& res) = nullptr;
};

// A prefix route's handler, given the path after the prefix.
template <void (*handler)(const std::string&, const httplib::Request&, httplib::Response&)>
route_handler after_prefix(size_t prefix_length) {
    return [prefix_length](const httplib::Request& req, httplib::Response& res) {
        handler(req.path.substr(prefix_length), req, res);
    };
}

// The agent route table in registration order; the first route that matches a path wins.
std::vector<agent_route> agent_route_table(const std::string& chat_page) {
    using m = route_method;
    using g = route_guard;
    return {
        {m::get, "/", g::account,
         [chat_page](const auto& req, auto& res) { handle_root_page(chat_page, req, res); }},
        {m::get, "/simple", g::account,
         [chat_page](const auto& req, auto& res) { handle_simple_page(chat_page, req, res); }},
        {m::get_prefix, "/ui/", g::account, after_prefix<handle_ui_file>(4)},
        {m::get_prefix, "/preview/", g::no_token, after_prefix<handle_preview_file>(9), set_preview_headers},
        {m::get, "/agent/state", g::token, handle_agent_state},
        {m::post, "/agent/settings", g::token, handle_agent_settings},
        {m::post, "/agent/undo", g::token, handle_agent_undo},
        {m::post, "/agent/upload", g::token, handle_agent_upload},
        {m::get, "/agent/chats", g::token, handle_agent_chats},
        {m::post, "/agent/chat", g::token, handle_agent_chat},
        {m::post, "/agent/chat_delete", g::token, handle_agent_chat_delete},
        {m::post, "/agent/extract", g::token, handle_agent_extract},
        {m::get, "/agent/files", g::token, handle_agent_files},
        {m::get, "/agent/file", g::token, handle_agent_file},
        {m::post, "/agent/pick_folder", g::token, handle_agent_pick_folder},
        {m::post, "/agent/llm", g::token, handle_agent_llm},
        {m::get, "/agent/llm/models", g::token, handle_agent_llm_models},
        {m::get, "/agent/market", g::token, handle_agent_market},
        {m::get, "/agent/skill_market", g::token, handle_agent_skill_market},
        {m::post, "/agent/connector", g::token, handle_agent_connector},
        {m::post, "/agent/skill", g::token, handle_agent_skill},
        {m::post, "/agent/tool", g::token, handle_agent_tool},
    };
}

// Sets the route's reply headers and runs its guard; a refused request has its 403 written and goes no further.
bool passes_guard(const agent_route& route, const httplib::Request& req, httplib::Response& res) {
    if (route.reply_headers) route.reply_headers(res);
    if (route.guard == route_guard::account) return check_agent_peer(req, res);
    return check_agent_request(req, res, route.guard == route_guard::token);
}

// A GET route's handler behind its guard.
route_handler guarded(agent_route route) {
    return [route = std::move(route)](const httplib::Request& req, httplib::Response& res) {
        if (passes_guard(route, req, res)) route.handler(req, res);
    };
}

// A POST route's handler behind its guard, which runs before any byte of the body is read; then the handler is
// given the request with its body read raw, whatever its content type: left to the library, a body sent as
// application/x-www-form-urlencoded (curl's default) would also be parsed as form fields, under a limit of its own,
// and a multipart/form-data body (curl -F) would be taken apart into parts that no route reads. The body is read
// like the API routes' (server/request_body.h): the same limit and its 413, within the same budget.
void guarded_with_raw_body(const agent_route& route, const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
    if (!passes_guard(route, req, res)) return;
    httplib::Request with_body = req;
    body_budget_hold hold;
    if (!read_request_body(req, res, reader, with_body.body, hold)) return;
    route.handler(with_body, res);
}

}  // namespace

void setup_agent_routes(bounded_http_server& server, const std::string& bind_host, int32_t port,
                        const char* chat_page) {
    agent_state.bind_host = bind_host;
    agent_state.port = port;
    agent_state.served_locally = bind_host == "127.0.0.1" || bind_host == "localhost";
    agent_state.page_token = random_hex_id();
    agent_state.settings_path =
        env_path_or_default("MIVRA_SETTINGS", (app_data_folder() / "settings.json").string());
    agent_state.ui_dir = env_path_or_default("MIVRA_UI_DIR", (program_folder() / "ui").string());
    load_settings();
    const std::string page = chat_page;
    std::thread(update_check_thread).detach();

    for (agent_route& route : agent_route_table(page)) {
        const route_method method = route.method;
        const char* pattern = route.pattern;
        if (method == route_method::get) {
            server.Get(pattern, guarded(std::move(route)));
        } else if (method == route_method::get_prefix) {
            server.get_by_prefix(pattern, guarded(std::move(route)));
        } else {
            server.Post(pattern, [route = std::move(route)](const httplib::Request& req, httplib::Response& res,
                                                            const httplib::ContentReader& reader) {
                guarded_with_raw_body(route, req, res, reader);
            });
        }
    }
}
