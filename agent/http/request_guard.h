// The request guard of the agent routes: every /agent route (and /preview) serves the page that this same server
// delivers on the loopback address, so a request must come under the right Host, from the page's own origin, and
// (for the /agent routes) carry this run's page token in the header "X-Mivra-Token".
//
// The loopback port is open to every account of the machine, and the routes act with the rights of the user who
// runs the server (commands, project files, stored secrets), so on the loopback address the pages, /ui, /preview and
// every /agent route also answer only connections made by that same user, as the server found when it accepted them
// (server/http_server.h): another account never sees the page token nor anything the routes give.
//
// Reads only agent_state.page_token, port, preview_port and served_locally, written once before the server listens;
// takes no lock. Safe from any worker thread.
#pragma once

#include "httplib.h"

// True when the request's first "Host" header is exactly "127.0.0.1:<port>" or "localhost:<port>" (case-sensitive,
// port required). The pages embed the token only for such a request, so that a foreign name that resolves to this
// machine (DNS rebinding) never obtains it.
bool agent_host_ok(const httplib::Request& req);

// True when the connection this thread serves was made by the user this process runs as (its effective uid): the
// owner of the peer's socket, found when the connection was accepted. False when the owner could not be found.
bool agent_peer_ok();

// The guard of the pages ("/", /simple, /ui/...): when served locally, true only when agent_peer_ok; otherwise it
// has written the refusal (refuse_agent_request). When not served locally, true for anyone: the pages then carry no
// token and every other guarded route refuses.
bool check_agent_peer(const httplib::Request& req, httplib::Response& res);

// True when the request may proceed: the server is served locally, the Host passes agent_host_ok, the "Origin"
// header passes is_loopback_origin (common/loopback_names.h: absent, empty, or http:// with 127.0.0.1, localhost or
// [::1] and this port; the API routes accept the same), when `token_required` the "X-Mivra-Token" header equals the
// page token byte for byte, and the connection passes agent_peer_ok. Otherwise it has written the refusal
// (refuse_agent_request) and the handler returns at once without touching the response again.
bool check_agent_request(const httplib::Request& req, httplib::Response& res, bool token_required);

// The guard of the preview listener (agent/routes/preview_listener.h), the same checks for its own origin: the
// server is served locally, the first "Host" header is exactly "127.0.0.1:<preview_port>" or
// "localhost:<preview_port>", the "Origin" header passes is_loopback_origin for the preview port, and the
// connection passes agent_peer_ok. No token: a previewed page never has it. Otherwise it has written the refusal
// (refuse_agent_request).
bool check_preview_request(const httplib::Request& req, httplib::Response& res);

// The guard's refusal: status 403, {"error": "not allowed"} when served locally, else {"error": "agent tools are
// only available when Mivra serves on 127.0.0.1"}; application/json, strict. It never says which check failed.
void refuse_agent_request(httplib::Response& res);
