// The outgoing GET client: fetches a URL, follows redirects itself, sends the Hugging Face access token only to the
// Hub's hosts and only over https, can resume from a byte offset, and turns every failure into one std::runtime_error with a text for
// the user. Built on platform/http_transport.h (libcurl).
//
// Environment, read when a session is made:
//   HF_TOKEN, else HUGGING_FACE_HUB_TOKEN   the Hub token (a variable set to "" counts as set)
//   HF_ENDPOINT                             the Hub's base URL, default "https://huggingface.co"; its host is the
//                                           Hub host: the token goes to it and to its subdomains (the Hub's file
//                                           servers), over https only, never in clear
//   MIVRA_CA_FILE                           a PEM file of certificates to trust besides the system's CA store
//   https_proxy, http_proxy, no_proxy ...   as libcurl reads them
//
// Threads: a session and its requests belong to one thread at a time; every thread may have its own. The
// convenience calls http_get_text and http_get_capped make a session per call and may run on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/http_url.h"
#include "platform/http_transport.h"

// Owns the transport of a series of requests (connections are kept for reuse) and the Hub token.
struct http_session {
    // Throws std::runtime_error "libcurl init failed" when no transport can be made.
    http_session();
    http_session(const http_session&) = delete;
    http_session& operator=(const http_session&) = delete;

    std::unique_ptr<http_transport> transport;
    std::string hub_token;    // empty when none was found
    std::string hub_endpoint; // the Hub's base URL without a trailing '/'
    std::string hub_host;     // the host of hub_endpoint
    // Every request of the session, with its redirects and body reads, ends by then (a read past it fails).
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// True when a request to `url` carries the session's Hub token: there is one, and the address is https to a Hub host
// (is_hub_host: the endpoint's host or a subdomain of it, on any port).
bool sends_hub_token(const http_session& session, const url_parts& url);

// One GET whose status was 200 or 206 and whose body is still to be read.
struct http_request {
    std::unique_ptr<http_transfer> transfer;
    uint32_t status = 0;
    std::string hop_name; // what "request to ... failed" names for a failed body read (see http_get's failed_hop)
};

// True when `host` is the Hub host or a subdomain of it (byte for byte, case included): a 401 or 403 from such a host
// is explained as a private or gated repository.
bool is_hub_host(const std::string& host, const std::string& hub);

// GETs `url` (UTF-8), following up to 9 redirects (301, 302, 303, 307, 308) by hand; `url` then holds the URL finally
// fetched. offset > 0 asks for the bytes from there on ("Range: bytes=offset-", asked again after a redirect).
// extra_headers: request header lines, each ended by "\r\n" (may be empty). Plain http:// is refused, on every hop,
// unless allow_http. When the first request went to a public address, no redirect may lead to a loopback, private
// or link-local one (is_private_network_address, platform/sockets.h): that hop is refused once its connection
// stands, before anything is sent on it. Returns with status 200 or 206; throws std::runtime_error otherwise:
//   "bad URL " + url, "refusing non-HTTPS URL " + url, "refusing redirect to a private address " + url,
//   "cannot open request (error N)",
//   "request to " + host + " failed (error N)", "redirect without Location", "too many redirects",
//   "HTTP 401: no such repo, or it is private/gated (then set HF_TOKEN to a Hugging Face access token)" (also 403;
//   Hub hosts only), "HTTP 404, not found: " + url, "HTTP " + status + " from " + host + ": " + first 300 body bytes.
// Error numbers are libcurl's codes (see platform/http_transport.h).
// origin_headers: header lines like extra_headers (sent after them) that carry a secret for the first URL's
// service: they go only with requests to the first URL's scheme, host and port, never to a host (or scheme or port)
// that a redirect leads to.
// failed_hop: what "request to ... failed" names, the failing hop's host (the downloader's text) or its whole
// address (the text of http_get_capped's callers, which may fetch several pages of one host).
enum class failed_hop_name { host, address };
http_request http_get(http_session& session, std::string& url, uint64_t offset, const std::string& extra_headers,
                      bool allow_http, const std::string& origin_headers = "",
                      failed_hop_name failed_hop = failed_hop_name::host);

// Reads up to `capacity` body bytes: the count read, 0 at the end of the body, -1 when the connection failed (the
// code is then the thread's last error, see last_error_code). Waits until at least one byte is there.
long read_response_some(http_request& request, char* buffer, size_t capacity);

// The remaining body, read in 64 KiB blocks until it holds at least `max_bytes` (then cut to exactly that many) or
// ends. A read that fails first (the connection ended before the declared length or the last chunk, or broke, or a
// time-out struck mid-body) throws std::runtime_error "request to " + hop_name + " failed (error N)", as a failure
// before the head does: a body cut short is never taken for the whole one. Reaching `max_bytes` is not an error, and
// nothing past it is read. after_block, when given, is called after each block with the number of bytes read so
// far; an exception it throws ends the read and passes through.
std::string read_response_body(http_request& request, size_t max_bytes = SIZE_MAX,
                               const std::function<void(size_t bytes_read)>& after_block = nullptr);

// The calling thread's last HTTP error code, and " (error N)" made of it.
int last_error_code();
std::string last_error_suffix();

// HTTPS only: the whole body of `url` into `body` and true; on any failure, a body cut short included, the error text
// into `error` and false (`body` then left as it was). Never throws.
bool http_get_text(const std::string& url, std::string& body, std::string& error);

// http and https: at most `max_bytes` bytes of the body of `url` into `body` and true (reaching the cap is not an
// error); `headers` are extra request header lines, each ended by "\r\n". On failure the error text into `error`
// and false; a request that could not be sent or answered, or whose body ended, broke or timed out before the cap
// or its end, fails with "request to " + the address of that hop + " failed (error N)". Never throws. origin_headers
// as for http_get: kept from every host but the first URL's. The call ends by `deadline`: reached before the cap or
// the body's end, it fails the call with "request to ... failed (error 28)". It serves addresses that pages, models
// and other services name (the agent's web tools, skills), so it never sends the Hub token.
bool http_get_capped(const std::string& url, const std::string& headers, std::string& body, std::string& error,
                     size_t max_bytes, const std::string& origin_headers = "",
                     std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// Test seam: a test program may define this function to make an address of its own (a second loopback address)
// count as public for the redirect rule of http_get; the program itself does not, so the weak reference is null.
extern "C" bool mivra_public_address_hook(const char* address) __attribute__((weak));
