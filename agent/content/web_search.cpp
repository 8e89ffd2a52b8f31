/*
 * Runs a web search through one of two engines and returns both as the same {"engine", "results"}
 * JSON: the Brave Search JSON API when a key is given, otherwise a scan of DuckDuckGo's lite HTML
 * page. run_web_search makes the choice once and never falls back from one engine to the other.
 * Both paths fetch with a 2 MiB body cap and a deadline counted from services.time_limit, and both
 * cut snippets to 400 bytes of text.
 */
#include "agent/content/web_search.h"

#include <stdexcept>

#include "agent/content/html_text.h"
#include "agent/content/search_page_scan.h"
#include "common/http_client.h"
#include "common/program_paths.h"
#include "common/text_encoding.h"

namespace {

constexpr size_t search_body_limit = 2 * 1024 * 1024;
constexpr size_t snippet_limit = 400;
constexpr size_t title_limit = 200;
constexpr size_t duckduckgo_result_limit = 8;
// The lite page's advertisement links go through this redirect.
constexpr char advertisement_redirect[] = "duckduckgo.com/y.js";

std::string base_url(const char* variable, const char* fallback) {
    std::string url = env_path_or_default(variable, fallback);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// Counted from the moment the request is made, not from when the services were built.
std::chrono::steady_clock::time_point call_deadline(const web_search_services& services) {
    return std::chrono::steady_clock::now() + services.time_limit;
}

nlohmann::json search_brave(const std::string& query, const web_search_services& services) {
    const std::string url = services.brave_url + "/res/v1/web/search?count=8&q=" + query_encode(query);
    std::string body, error;
    // The key goes only to the API's own host, never along a redirect to another one.
    if (!http_get_capped(url, "Accept: application/json\r\n", body, error, search_body_limit,
                         "X-Subscription-Token: " + services.brave_api_key + "\r\n", call_deadline(services))) {
        throw std::runtime_error("Brave Search: " + error);
    }
    // parse throws on a body that is not JSON, and a missing "web" or "results" reads as empty, so
    // such a reply gives an empty result list.
    const nlohmann::json reply = nlohmann::json::parse(body);
    const nlohmann::json web = reply.value("web", nlohmann::json::object());
    const nlohmann::json found = web.value("results", nlohmann::json::array());
    nlohmann::json results = nlohmann::json::array();
    for (const nlohmann::json& item : found.get_ref<const nlohmann::json::array_t&>()) {
        results.push_back({{"title", item.value("title", "")},
                           {"url", item.value("url", "")},
                           {"snippet", html_to_text(item.value("description", ""), snippet_limit)}});
    }
    return {{"engine", "brave"}, {"results", std::move(results)}};
}

// The address a result link stands for: entities decoded, DuckDuckGo's redirect ("uddg=") unwrapped, a
// scheme-relative address made https.
std::string unwrap_result_link(std::string_view href_html) {
    std::string href = decode_html_entities(href_html);
    if (const size_t wrapped = href.find("uddg="); wrapped != std::string::npos) {
        const size_t start = wrapped + 5;
        const size_t end = href.find('&', start);
        href = percent_decode(std::string_view(href).substr(start, end == std::string::npos ? end : end - start));
    }
    // This runs after the unwrapping, so a decoded target that is itself scheme-relative also gets
    // https.
    if (href.compare(0, 2, "//") == 0) href = "https:" + href;
    return href;
}

nlohmann::json search_duckduckgo(const std::string& query, const web_search_services& services) {
    const std::string url = services.duckduckgo_url + "/lite/?q=" + query_encode(query);
    std::string page, error;
    if (!http_get_capped(url, "Accept: text/html\r\n", page, error, search_body_limit, "", call_deadline(services))) {
        throw std::runtime_error("search failed: " + error);
    }
    std::vector<std::string> snippets;
    for (const page_match& m : find_result_snippets(page)) snippets.push_back(html_to_text(m.first, snippet_limit));

    // The n-th link goes with the n-th snippet, also when a link is skipped as an advertisement.
    nlohmann::json results = nlohmann::json::array();
    const std::vector<page_match> links = find_result_links(page);
    // n indexes links and snippets alike, even past a skipped link, and the loop stops once 8
    // results are kept. For example, with 10 links where link 2 is an advertisement, the results
    // take links 0, 1 and 3 to 8, with the snippets of the same indexes.
    for (size_t n = 0; n < links.size() && results.size() < duckduckgo_result_limit; ++n) {
        const std::string href = unwrap_result_link(links[n].first);
        if (href.find(advertisement_redirect) != std::string::npos) continue;
        results.push_back({{"title", html_to_text(links[n].second, title_limit)},
                           {"url", href},
                           {"snippet", n < snippets.size() ? snippets[n] : std::string()}});
    }
    // Reached both when the page had no links and when every link was an advertisement.
    if (results.empty()) {
        return {{"engine", "duckduckgo"},
                {"note", "no results (the free search may be busy; a Brave Search key in Settings makes search "
                         "reliable)"},
                {"results", std::move(results)}};
    }
    return {{"engine", "duckduckgo"}, {"results", std::move(results)}};
}

} // namespace

// The members are initialised in declaration order (key, Brave address, DuckDuckGo address), and
// time_limit keeps its default.
web_search_services web_search_services_from_environment(const std::string& brave_api_key) {
    return {brave_api_key, base_url("MIVRA_BRAVE_SEARCH_URL", "https://api.search.brave.com"),
            base_url("MIVRA_DUCKDUCKGO_URL", "https://lite.duckduckgo.com")};
}

nlohmann::json run_web_search(const std::string& query, const web_search_services& services) {
    if (!services.brave_api_key.empty()) return search_brave(query, services);
    return search_duckduckgo(query, services);
}
