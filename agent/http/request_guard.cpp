/*
 * Decides whether a request to the pages, the agent routes or the preview listener may proceed. It
 * compares the Host and Origin headers and the page token against agent_state, and asks the server
 * whether this user made the connection. Each check that returns false has already written the 403
 * refusal.
 */
#include "agent/http/request_guard.h"

#include <string>

#include "agent/http/agent_reply.h"
#include "common/loopback_names.h"
#include "common/process_state.h"
#include "server/http_server.h"

namespace {

bool host_names_port(const httplib::Request& req, int32_t port_number) {
    const std::string port = std::to_string(port_number);
    const std::string host = req.get_header_value("Host");
    return host == "127.0.0.1:" + port || host == "localhost:" + port;
}

}  // namespace

bool agent_host_ok(const httplib::Request& req) { return host_names_port(req, agent_state.port); }

bool agent_peer_ok() { return serving_this_users_connection(); }

bool check_agent_peer(const httplib::Request& req, httplib::Response& res) {
    if (!agent_state.served_locally || agent_peer_ok()) return true;
    refuse_agent_request(res);
    return false;
}

bool check_agent_request(const httplib::Request& req, httplib::Response& res, bool token_required) {
    const bool origin_ok = is_loopback_origin(req.get_header_value("Origin"), agent_state.port);
    // When no token is required, the header is not looked at.
    const bool token_ok = !token_required || req.get_header_value("X-Mivra-Token") == agent_state.page_token;
    if (agent_state.served_locally && agent_host_ok(req) && origin_ok && token_ok && agent_peer_ok()) return true;
    refuse_agent_request(res);
    return false;
}

bool check_preview_request(const httplib::Request& req, httplib::Response& res) {
    const int32_t port = agent_state.preview_port;
    // A preview port of 0 refuses every preview request.
    if (agent_state.served_locally && port != 0 && host_names_port(req, port) &&
        is_loopback_origin(req.get_header_value("Origin"), port) && agent_peer_ok())
        return true;
    refuse_agent_request(res);
    return false;
}

void refuse_agent_request(httplib::Response& res) {
    const char* text = agent_state.served_locally ? "not allowed"
                                                  : "agent tools are only available when Mivra serves on 127.0.0.1";
    reply_json(res, 403, {{"error", text}}, utf8_check::strict);
}
