/*
 * Only when the server is bound to a loopback host, adds a pre-routing handler that answers a
 * /health or /v1/ request with 403 and the JSON error body unless its Host and Origin both pass
 * the loopback checks; other paths and bind hosts are left alone.
 */
#include "server/loopback_guard.h"

#include "common/loopback_names.h"
#include "server/api_errors.h"

namespace {

bool is_api_path(const std::string& path) { return path == "/health" || path.starts_with("/v1/"); }

}  // namespace

void install_loopback_guard(bounded_http_server& server, const std::string& host, int port) {
    if (!is_loopback_bind_host(host)) return;
    server.add_pre_routing_handler([port](const httplib::Request& req, httplib::Response& res) {
        if (!is_api_path(req.path)) return httplib::Server::HandlerResponse::Unhandled;
        // Both checks take the bound port, captured by value, so a loopback name on another port
        // fails.
        if (is_loopback_host_header(req.get_header_value("Host"), port) &&
            is_loopback_origin(req.get_header_value("Origin"), port))
            return httplib::Server::HandlerResponse::Unhandled;
        send_api_error(req, res, 403,
                       "request refused: this server answers only requests for 127.0.0.1 or localhost on port " +
                           std::to_string(port) + ", from programs or from its own pages");
        return httplib::Server::HandlerResponse::Handled;
    });
}
