/*
 * Issues GET requests over a session's libcurl transport and follows redirects by hand, so that
 * every hop's scheme, headers and peer address are judged again. http_get loops once per hop: it
 * splits the URL, builds the header lines, opens a transfer and waits for the head. It then
 * returns on 200 or 206, rewrites the URL on a redirect, or throws a text made from the status.
 * The returned request is drained by read_response_some or read_response_body, which leave libcurl
 * codes in a thread-local that last_error_suffix reads back.
 */
#include "common/http_client.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "common/http_url.h"
#include "common/program_version.h"
#include "common/text_encoding.h"
#include "platform/sockets.h"

namespace {

// Per thread, so sessions on different threads never see each other's codes; set by error_suffix
// and by failed body reads.
thread_local int last_http_error = 0;

constexpr char default_hub_endpoint[] = "https://huggingface.co";
constexpr size_t host_limit = 256;   // units, terminator included, as the URL splitter's buffers
constexpr size_t part_limit = 8192;
constexpr size_t location_limit = 4096;
constexpr int max_redirect_answers = 10; // the 10th redirect answer fails
constexpr size_t error_body_limit = 300;

bool split_url(const std::string& url, url_parts& out) { return split_http_url(url, out, host_limit, part_limit); }

size_t utf16_units(const std::string& text) { return wide_from_utf8(text).size(); }

std::string error_suffix(int code) {
    last_http_error = code;
    return last_error_suffix();
}

// Up to `limit` bytes of the body (what the error texts quote); the rest is never read.
std::string body_head(http_transfer& transfer, size_t limit) {
    std::string body;
    char block[4096];
    while (body.size() < limit) {
        const long n = transfer.read_some(block, sizeof block);
        if (n <= 0) break;
        body.append(block, static_cast<size_t>(n));
    }
    // The last block can carry the body past the limit, so the text is cut back to exactly `limit`
    // bytes.
    if (body.size() > limit) body.resize(limit);
    return body;
}

// Whether a peer's address lies in this machine's or a private network (a test may count one as public).
bool is_private_peer(const std::string& address) {
    if (mivra_public_address_hook != nullptr && mivra_public_address_hook(address.c_str())) return false;
    return is_private_network_address(address);
}

} // namespace

http_session::http_session() {
    http_transport_options options;
    // The same user agent as the Windows program on purpose, although this build runs on Linux: the Hub, GitHub and
    // web sites answer by it, and servers that expect this agent (or count it) treat every copy of Mivra alike.
    options.user_agent = std::string("Mozilla/5.0 (Windows NT 10.0; Win64; x64) Mivra/") + program_version;
    if (const char* ca = std::getenv("MIVRA_CA_FILE")) options.extra_ca_file = ca;
    try {
        transport = std::make_unique<http_transport>(options);
    } catch (const std::exception&) {
        throw std::runtime_error("libcurl init failed");
    }
    if (const char* token = std::getenv("HF_TOKEN")) {
        hub_token = token;
    } else if (const char* old_token = std::getenv("HUGGING_FACE_HUB_TOKEN")) {
        hub_token = old_token;
    }
    const char* endpoint = std::getenv("HF_ENDPOINT");
    hub_endpoint = endpoint && endpoint[0] ? endpoint : default_hub_endpoint;
    while (!hub_endpoint.empty() && hub_endpoint.back() == '/') hub_endpoint.pop_back();
    url_parts hub;
    // When the endpoint does not split, hub_host stays empty and is_hub_host then matches nothing,
    // so the token is never sent.
    if (split_url(hub_endpoint, hub)) hub_host = hub.host;
}

bool sends_hub_token(const http_session& session, const url_parts& url) {
    return !session.hub_token.empty() && url.scheme == "https" && is_hub_host(url.host, session.hub_host);
}

bool is_hub_host(const std::string& host, const std::string& hub) {
    if (hub.empty()) return false;
    if (host == hub) return true;
    // A subdomain must end in '.' plus the hub host: with hub "huggingface.co" (14 bytes),
    // "cdn.huggingface.co" has '.' at index 3 and matches, "myhuggingface.co" has 'y' at index 1
    // and does not.
    return host.size() > hub.size() + 1 && host.compare(host.size() - hub.size(), hub.size(), hub) == 0 &&
           host[host.size() - hub.size() - 1] == '.';
}

http_request http_get(http_session& session, std::string& url, uint64_t offset, const std::string& extra_headers,
                      bool allow_http, const std::string& origin_headers, failed_hop_name failed_hop) {
    const std::vector<std::string> extra = header_block_lines(extra_headers);
    const std::vector<std::string> secret = header_block_lines(origin_headers);
    url_parts origin;
    bool from_public = false;  // the first request went to a public address
    for (int redirect_answers = 0;;) {
        url_parts u;
        if (!split_url(url, u)) throw std::runtime_error("bad URL " + url);
        // origin is fixed at the first hop and decides on every later hop whether origin_headers
        // still go out.
        if (redirect_answers == 0) origin = u;
        if (u.scheme != "https" && (!allow_http || u.scheme != "http")) {
            throw std::runtime_error("refusing non-HTTPS URL " + url);
        }
        std::vector<std::string> lines;
        if (sends_hub_token(session, u)) {
            lines.push_back("Authorization: Bearer " + session.hub_token);
        }
        // The Range line is added on every hop, so a redirected download still resumes at the same
        // offset.
        if (offset > 0) lines.push_back("Range: bytes=" + std::to_string(offset) + "-");
        lines.insert(lines.end(), extra.begin(), extra.end());
        if (u.scheme == origin.scheme && u.host == origin.host && u.port == origin.port) {
            lines.insert(lines.end(), secret.begin(), secret.end());
        }

        http_request_spec spec;
        spec.url = transport_url(u);
        spec.header_lines = std::move(lines);
        spec.deadline = session.deadline;
        // A page on the internet must not redirect the client onto this machine or its network.
        if (from_public) spec.address_allowed = [](const std::string& peer) { return !is_private_peer(peer); };
        auto transfer = std::make_unique<http_transfer>(*session.transport, std::move(spec));
        if (!transfer->ready()) throw std::runtime_error("cannot open request" + error_suffix(transfer->error_code()));
        const std::string& hop = failed_hop == failed_hop_name::address ? url : u.host;
        if (!transfer->wait_for_head()) {
            if (transfer->address_refused()) throw std::runtime_error("refusing redirect to a private address " + url);
            throw std::runtime_error("request to " + hop + " failed" + error_suffix(transfer->error_code()));
        }
        // Only the first hop's peer decides: a private first host may redirect anywhere, a public
        // one never into a private network.
        if (redirect_answers == 0) from_public = !is_private_peer(transfer->peer_address());
        const long status = transfer->status();
        if (status == 200 || status == 206) {
            return http_request{std::move(transfer), static_cast<uint32_t>(status), hop};
        }

        if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
            std::string location;
            // A missing Location and an overlong one give the same error text.
            if (!transfer->header("Location", location) || utf16_units(location) >= location_limit) {
                throw std::runtime_error("redirect without Location");
            }
            if (!location.empty() && location[0] == '/') {
                const bool http = u.scheme == "http";
                const bool default_port = u.port == (http ? 80u : 443u);
                url = (http ? "http://" : "https://") + (u.ipv6 ? "[" + u.host + "]" : u.host) +
                      (default_port ? std::string() : ":" + std::to_string(u.port)) + location;
            } else {
                url = location;
            }
            transfer.reset();
            // Counts answers, not hops: after the 9th redirect the counter is 9 and the next URL
            // is still fetched; a 10th redirect answer makes it 10 and throws.
            if (++redirect_answers == max_redirect_answers) throw std::runtime_error("too many redirects");
            continue;
        }

        const std::string body = body_head(*transfer, error_body_limit);
        // A 401 or 403 from a Hub host gets the HF_TOKEN hint in place of the body; from any other
        // host it falls to the generic text.
        if ((status == 401 || status == 403) && is_hub_host(u.host, session.hub_host)) {
            throw std::runtime_error("HTTP " + std::to_string(status) +
                                     ": no such repo, or it is private/gated (then set HF_TOKEN to a Hugging Face "
                                     "access token)");
        }
        if (status == 404) throw std::runtime_error("HTTP 404, not found: " + url);
        throw std::runtime_error("HTTP " + std::to_string(status) + " from " + u.host + ": " + body);
    }
}

long read_response_some(http_request& request, char* buffer, size_t capacity) {
    if (!request.transfer) return 0;
    const long n = request.transfer->read_some(buffer, capacity);
    // Kept so that read_response_body's error text, built through last_error_suffix, shows this
    // code.
    if (n < 0) last_http_error = request.transfer->error_code();
    return n;
}

std::string read_response_body(http_request& request, size_t max_bytes,
                               const std::function<void(size_t bytes_read)>& after_block) {
    std::string body;
    std::vector<char> block(65536);
    // The loop stops once the cap is reached, so at most one block past it is read; with max_bytes
    // 100000 and two full 64 KiB reads, 131072 bytes are cut to 100000.
    while (body.size() < max_bytes) {
        const long n = read_response_some(request, block.data(), block.size());
        if (n < 0) throw std::runtime_error("request to " + request.hop_name + " failed" + last_error_suffix());
        if (n == 0) break;
        body.append(block.data(), static_cast<size_t>(n));
        // after_block sees the running total before the final cut, which may exceed max_bytes.
        if (after_block) after_block(body.size());
    }
    if (body.size() > max_bytes) body.resize(max_bytes);
    return body;
}

int last_error_code() { return last_http_error; }

std::string last_error_suffix() { return " (error " + std::to_string(last_http_error) + ")"; }

bool http_get_text(const std::string& url, std::string& body, std::string& error) {
    try {
        http_session session;
        std::string current = url;
        // No extra headers and https only; the session keeps whatever Hub token the environment
        // gives.
        http_request request = http_get(session, current, 0, "", false);
        body = read_response_body(request);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

bool http_get_capped(const std::string& url, const std::string& headers, std::string& body, std::string& error,
                     size_t max_bytes, const std::string& origin_headers, std::chrono::steady_clock::time_point deadline) {
    try {
        http_session session;
        // Cleared so that no hop, Hub host or not, carries the token.
        session.hub_token.clear();
        session.deadline = deadline;
        std::string current = url;
        http_request request =
            http_get(session, current, 0, headers, true, origin_headers, failed_hop_name::address);
        body = read_response_body(request, max_bytes);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}
