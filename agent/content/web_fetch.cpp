/*
 * Fetches one http or https address with a capped body and a deadline and turns the body into
 * text, through html_to_text when it looks like HTML and through cut_middle otherwise, both
 * limited to 20000 bytes.
 */
#include "agent/content/web_fetch.h"

#include <stdexcept>

#include "agent/content/html_text.h"
#include "common/http_client.h"
#include "common/text_matching.h"

namespace {

constexpr size_t fetch_body_limit = 3 * 1024 * 1024;
constexpr size_t text_limit = 20000;

// A plain, case-sensitive substring search over the whole body, so a mark anywhere (even inside a
// JSON string) makes the body count as HTML.
bool looks_like_html(const std::string& body) {
    for (const char* mark : {"<html", "<HTML", "<!DOCTYPE", "<!doctype"}) {
        if (body.find(mark) != std::string::npos) return true;
    }
    return false;
}

} // namespace

nlohmann::json fetch_url_text(const std::string& url, std::chrono::seconds time_limit) {
    if (url.compare(0, 7, "http://") != 0 && url.compare(0, 8, "https://") != 0) {
        throw std::runtime_error("the address must start with http:// or https://");
    }
    std::string body, error;
    if (!http_get_capped(url, "Accept: text/html,application/json,text/plain,*/*\r\n", body, error,
                         fetch_body_limit, "", std::chrono::steady_clock::now() + time_limit)) {
        throw std::runtime_error(error);
    }
    std::string text = looks_like_html(body) ? html_to_text(body, text_limit) : cut_middle(body, text_limit);
    return {{"text", std::move(text)}, {"url", url}};
}
