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
#include "common/agent_settings.h"
#include "common/file_helpers.h"
#include "common/process_state.h"
#include "common/text_helpers.h"
#include "distribution/update_notice.h"

namespace {

using route_handler = std::function<void(const httplib::Request&, httplib::Response&)>;

enum class route_method { get, post };

// What the request guard asks before the handler runs.
enum class route_guard {
    none,
    no_token,  // Host and Origin
    token,     // Host, Origin and the page token
};

struct agent_route {
    route_method method;
    const char* pattern;  // a regular expression over the whole request path (the server's own matching)
    route_guard guard;
    route_handler handler;
    // Headers that every reply of the route carries, the guard's refusal included; may be null.
    void (*reply_headers)(httplib::Response& res) = nullptr;
};

// The agent route table in registration order; the first route that matches a path wins.
std::vector<agent_route> agent_route_table(const std::string& chat_page) {
    using m = route_method;
    using g = route_guard;
    return {
        {m::get, "/", g::none, [chat_page](const auto& req, auto& res) { handle_root_page(chat_page, req, res); }},
        {m::get, "/simple", g::none,
         [chat_page](const auto& req, auto& res) { handle_simple_page(chat_page, req, res); }},
        {m::get, "/ui/(.+)", g::none, handle_ui_file},
        {m::get, "/preview/(.*)", g::no_token, handle_preview_file, set_preview_headers},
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

// The route's handler behind its guard: a refused request gets the guard's 403 and never reaches the handler.
route_handler guarded(agent_route route) {
    if (route.guard == route_guard::none && !route.reply_headers) return std::move(route.handler);
    return [guard = route.guard, headers = route.reply_headers, handler = std::move(route.handler)](
               const httplib::Request& req, httplib::Response& res) {
        if (headers) headers(res);
        if (guard != route_guard::none && !check_agent_request(req, res, guard == route_guard::token)) return;
        handler(req, res);
    };
}

}  // namespace

void setup_agent_routes(httplib::Server& server, const std::string& bind_host, int32_t port, const char* chat_page) {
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
        const bool get = route.method == route_method::get;
        const char* pattern = route.pattern;
        if (get) {
            server.Get(pattern, guarded(std::move(route)));
        } else {
            server.Post(pattern, guarded(std::move(route)));
        }
    }
}
