#include "agent/routes/preview_listener.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "agent/routes/page_routes.h"
#include "agent/tools/preview_sites.h"
#include "common/process_state.h"
#include "common/settings_file.h"
#include "platform/sockets.h"

namespace {

constexpr size_t preview_threads = 4;  // idle threads kept; more start as connections need them
const char preview_prefix[] = "/preview/";
const char preview_host[] = "127.0.0.1";

std::unique_ptr<bounded_http_server> make_preview_server() {
    auto server = std::make_unique<bounded_http_server>(preview_threads);
    // The port is ours alone: the library's default would let another program share it (SO_REUSEPORT).
    server->set_socket_options([](socket_t sock) { set_exclusive_address(sock); });
    server->get_by_prefix(preview_prefix, [](const httplib::Request& req, httplib::Response& res) {
        handle_preview_listener_file(req.path.substr(sizeof(preview_prefix) - 1), req, res);
    });
    return server;
}

}  // namespace

preview_listener::preview_listener(const std::filesystem::path& sites_file) {
    load_preview_sites(sites_file);
    const int32_t kept = kept_preview_port();
    int port = -1;
    // The last run's port first, so that the addresses it handed out lead here again. A server whose bind failed
    // cannot bind again, so each try gets a new one.
    if (kept > 0 && port_can_be_bound(preview_host, kept)) {
        server_ = make_preview_server();
        if (server_->bind_to_port(preview_host, kept)) port = kept;
    }
    if (port <= 0) {
        server_ = make_preview_server();
        port = server_->bind_to_any_port(preview_host);
    }
    if (port <= 0) throw std::runtime_error("cannot listen for previews on 127.0.0.1");
    agent_state.preview_port = port;
    try {
        keep_preview_port(port);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    server_->wait_until_ready();  // so that a stop() from the destructor always finds it listening
}

preview_listener::~preview_listener() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::unique_ptr<preview_listener> start_preview_listener() {
    if (!agent_state.served_locally) return nullptr;
    return std::make_unique<preview_listener>(app_data_folder() / "previews.json");
}
