#include "agent/routes/page_routes.h"

#include <filesystem>
#include <mutex>

#include "agent/http/request_guard.h"
#include "agent/http/static_files.h"
#include "agent/tools/preview_sites.h"
#include "common/file_reading.h"
#include "common/process_state.h"
#include "common/settings_file.h"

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
