#include "agent/routes/preview_listener.h"

#include <stdexcept>
#include <string>

#include "agent/routes/page_routes.h"
#include "common/process_state.h"
#include "common/text_encoding.h"

namespace {

constexpr size_t preview_threads = 4;  // idle threads kept; more start as connections need them
const char preview_prefix[] = "/preview/";

}  // namespace

preview_listener::preview_listener() : server_(preview_threads) {
    server_.get_by_prefix(preview_prefix, [](const httplib::Request& req, httplib::Response& res) {
        handle_preview_listener_file(req.path.substr(sizeof(preview_prefix) - 1), req, res);
    });
    const int port = server_.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("cannot listen for previews on 127.0.0.1");
    agent_state.preview_key = random_hex_id();
    agent_state.preview_port = port;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    server_.wait_until_ready();  // so that a stop() from the destructor always finds it listening
}

preview_listener::~preview_listener() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

std::unique_ptr<preview_listener> start_preview_listener() {
    if (!agent_state.served_locally) return nullptr;
    return std::make_unique<preview_listener>();
}
