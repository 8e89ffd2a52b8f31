// The pages and file routes of the agent backend: "/" (the agent page from the UI folder, or the built-in chat
// page), /simple (always the built-in chat page), /ui/... (files of the UI folder) and /preview/... (files of the
// project folder, as the user previews them in a browser).
//
// The pages carry the page token in place of the placeholder "{{MIVRA_TOKEN}}" so that the page can send it back
// in "X-Mivra-Token"; they carry "" instead when the server is not served locally or the request's Host fails the
// guard's host check (a rebound DNS name must not learn the token).
//
// All handlers run on the server's worker threads. The page and /ui routes read only fields written once at
// start-up and take no lock; /preview on the main port holds agent_state.agent_mutex only while it reads the project
// folder, the preview listener's /preview takes only the preview sites' own lock to find the key's folder. Files
// are sent after the handler has returned, in blocks, with no lock held (serve_file_below).
#pragma once

#include <string>

#include "httplib.h"

// The placeholder that the pages carry where the token goes.
extern const char page_token_placeholder[];  // "{{MIVRA_TOKEN}}"

// The token a page served for `req` carries: agent_state.page_token when served locally and agent_host_ok(req),
// else "".
std::string page_token_for(const httplib::Request& req);

// `page` with every placeholder replaced by page_token_for(req).
std::string render_chat_page(const std::string& page, const httplib::Request& req);

// GET "/": when served locally and the UI folder holds index.html, that file with the token written in and
// "Cache-Control: no-store"; otherwise the built-in chat page `chat_page`, rendered, without Cache-Control.
// Always "text/html; charset=utf-8". Throws "cannot read ..." when index.html exists but cannot be read.
void handle_root_page(const std::string& chat_page, const httplib::Request& req, httplib::Response& res);

// GET /simple: the built-in chat page, rendered, "text/html; charset=utf-8", "Cache-Control: no-store".
void handle_simple_page(const std::string& chat_page, const httplib::Request& req, httplib::Response& res);

// The file routes are prefix routes (bounded_http_server::get_by_prefix), so that paths of any length reach them;
// `rest` is the request path after "/ui/" or "/preview/".

// GET /ui/...: serve_file_below(ui_dir, rest); 404 with an empty body when rest is empty. Behind the pages' guard
// (check_agent_peer), as "/" and /simple.
void handle_ui_file(const std::string& rest, const httplib::Request& req, httplib::Response& res);

// The headers of every reply of GET /preview/... on the main port, the guard's refusal included: a
// Content-Security-Policy that sandboxes the page without allow-same-origin (so a page previewed there runs with an
// opaque origin: it cannot read "/" nor pass the guard, whose Origin check sees "null") and
// "X-Content-Type-Options: nosniff".
void set_preview_headers(httplib::Response& res);

// GET /preview/... on the main port, after set_preview_headers and the guard without the token:
// serve_file_below(project folder, rest). A request marked "Sec-Fetch-Site: cross-site" is refused like the guard
// does, whatever it asks for. A browser's navigation that the user started or a page of this origin did
// ("Sec-Fetch-Mode: navigate" with "Sec-Fetch-Site: none" or "same-origin") to a file or folder below the project
// folder is answered 302 to its address on the preview listener (preview_url_below, with the request's query) and
// "Cache-Control: no-store": sandboxed here, a page's own stylesheets and scripts would be asked for as cross-site
// and refused, while there it loads whole. A navigation from another page of this host ("same-site", the previewed
// pages among them) is not sent on, so that a previewed page cannot frame a sibling folder's file onto its own
// origin. Any other request (no fetch metadata, as from curl, a subresource, a same-site navigation) gets the file
// here, sandboxed. Previews that work as sites are served by the preview listener (handle_preview_listener_file).
void handle_preview_file(const std::string& rest, const httplib::Request& req, httplib::Response& res);

// GET /preview/... on the preview listener's own origin (preview_listener.h): after check_preview_request, a path
// "<key>/<rest>" whose key is kept (agent/tools/preview_sites.h) is served like serve_file_below(the key's folder,
// rest), an empty rest as "index.html", through descriptors only (serve_site_file: a site folder replaced by a link
// is not followed); any other path is answered 404 with an empty body. No sandbox: the origin
// holds nothing but the previewed folders' files, so a page may load them as any site loads its own.
// "X-Content-Type-Options: nosniff" on every reply.
void handle_preview_listener_file(const std::string& rest, const httplib::Request& req, httplib::Response& res);
