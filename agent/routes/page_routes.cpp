#include "agent/routes/page_routes.h"

#include <filesystem>
#include <mutex>

#include "agent/http/request_guard.h"
#include "agent/http/static_files.h"
#include "agent/tools/file_tools.h"
#include "agent/tools/preview_sites.h"
#include "common/file_reading.h"
#include "common/process_state.h"
#include "common/settings_file.h"
#include "common/text_matching.h"

namespace fs = std::filesystem;

const char page_token_placeholder[] = "{{MIVRA_TOKEN}}";

namespace {

const char html_type[] = "text/html; charset=utf-8";
const char preview_policy[] = "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads";
// The pages hold the page token and run the agent's tools: only pages of this same server may frame them, so that
// no other site can show them in a frame and trick a click onto an approval.
const char page_frame_policy[] = "frame-ancestors 'self'";

void set_page_frame_headers(httplib::Response& res) {
    res.set_header("Content-Security-Policy", page_frame_policy);
    res.set_header("X-Frame-Options", "SAMEORIGIN");
}

std::string fill_placeholder(std::string page, const std::string& token) {
    const std::string placeholder = page_token_placeholder;
    for (size_t at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder, at + token.size())) {
        page.replace(at, placeholder.size(), token);
    }
    return page;
}

// The preview listener's address for a browser's navigation to `rest` below the project folder `root`: the address
// of that file's (or folder's) site, with the request's query; "" when there is none (no listener, a path that
// leaves the folder or names the folder itself, nothing there but a regular file or a folder, or a key that cannot
// be kept), and the file is then served here as before.
std::string navigation_address(const fs::path& root, const std::string& rest, const httplib::Request& req) {
    if (agent_state.preview_port == 0 || root.empty() || contains_nul(rest)) return {};
    std::error_code error;
    const fs::path base = fs::weakly_canonical(root, error);
    if (error) return {};
    const fs::path full = fs::weakly_canonical(base / fs::path(rest), error);
    if (error) return {};
    const fs::path rel = full.lexically_relative(base);
    if (rel.empty() || rel == "." || *rel.begin() == "..") return {};
    if (!fs::is_regular_file(full, error) && !fs::is_directory(full, error)) return {};
    std::string address;
    try {
        address = preview_url_below(base, full);
    } catch (const std::exception&) {
        return {};
    }
    const size_t query = req.target.find('?');
    if (query != std::string::npos) address += req.target.substr(query);
    return address;
}

}  // namespace

std::string page_token_for(const httplib::Request& req) {
    return agent_state.served_locally && agent_host_ok(req) ? agent_state.page_token : std::string();
}

std::string render_chat_page(const std::string& page, const httplib::Request& req) {
    return fill_placeholder(page, page_token_for(req));
}

void handle_root_page(const std::string& chat_page, const httplib::Request& req, httplib::Response& res) {
    set_page_frame_headers(res);
    if (agent_state.served_locally) {
        const fs::path index = agent_state.ui_dir / "index.html";
        std::error_code error;
        if (fs::exists(index, error)) {
            res.set_content(fill_placeholder(read_file_text(index), page_token_for(req)), html_type);
            res.set_header("Cache-Control", "no-store");
            return;
        }
    }
    res.set_content(render_chat_page(chat_page, req), html_type);
}

void handle_simple_page(const std::string& chat_page, const httplib::Request& req, httplib::Response& res) {
    set_page_frame_headers(res);
    res.set_content(render_chat_page(chat_page, req), html_type);
    res.set_header("Cache-Control", "no-store");
}

void handle_ui_file(const std::string& rest, const httplib::Request& req, httplib::Response& res) {
    if (rest.empty()) {
        res.status = 404;
        return;
    }
    serve_file_below(agent_state.ui_dir, rest, req, res);
}

void set_preview_headers(httplib::Response& res) {
    res.set_header("Content-Security-Policy", preview_policy);
    res.set_header("X-Content-Type-Options", "nosniff");
}

void handle_preview_file(const std::string& rest, const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Sec-Fetch-Site") == "cross-site") return refuse_agent_request(res);
    fs::path root;
    {
        std::lock_guard<std::mutex> lock(agent_state.agent_mutex);
        root = project_folder();
    }
    // Sandboxed here, a page has an opaque origin, so the browser asks for its stylesheets, scripts and images as a
    // foreign site would, and those are refused above. A page the user opens (typed in, or a link of this origin's
    // own pages) goes to its site's address on the preview listener instead, where it loads whole. Not a navigation
    // that another page of this host started (same-site): a previewed page would frame a sibling folder's file that
    // way and, sent on to its own origin, read it.
    const std::string from = req.get_header_value("Sec-Fetch-Site");
    if (req.get_header_value("Sec-Fetch-Mode") == "navigate" && (from == "none" || from == "same-origin")) {
        const std::string address = navigation_address(root, rest, req);
        if (!address.empty()) {
            res.set_redirect(address, 302);
            res.set_header("Cache-Control", "no-store");
            return;
        }
    }
    serve_file_below(root, rest, req, res);
}

void handle_preview_listener_file(const std::string& rest, const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    if (!check_preview_request(req, res)) return;
    const size_t slash = rest.find('/');
    const fs::path site = slash == std::string::npos ? fs::path() : preview_site_folder(rest.substr(0, slash));
    if (site.empty()) {
        res.status = 404;
        return;
    }
    // The site's own address ("/preview/<key>/") shows its index page.
    const std::string path = rest.substr(slash + 1);
    serve_site_file(site, path.empty() ? "index.html" : path, req, res);
}
