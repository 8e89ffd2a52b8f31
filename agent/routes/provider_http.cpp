/*
 * Sends one HTTP request through http_transport and streams the reply body to a callback. The URL
 * is split and checked, the transport is built with fixed timeouts and a user agent, and the call
 * waits for the reply head, reports the status, then reads the body in 16 KiB blocks. Reading
 * stops at the end of the body, on a read error, or when the callback returns false. A failure
 * before the head returns 0 with a message in `error`.
 */
#include "agent/routes/provider_http.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "common/http_url.h"
#include "common/program_version.h"
#include "platform/http_transport.h"

namespace {

// The body is read in blocks of 16384 bytes; each block is handed to on_block as it arrives.
constexpr size_t block_size = 16384;
constexpr size_t host_limit = 256; // UTF-16 units with the terminating null, as the address splitter's buffers
constexpr size_t part_limit = 4096;

constexpr long connect_timeout_ms = 30000; // name resolution and connecting, 15 s each
constexpr long send_timeout_ms = 30000;
// 600000 ms is ten minutes, twenty times the send timeout.
constexpr long receive_timeout_ms = 600000;

// transfer.error_code() values that get their own message in provider_connection_error.
constexpr int code_not_resolved = 6;
constexpr int code_cannot_connect = 7;
constexpr int code_timed_out = 28;

} // namespace

// Any other code falls to the default text; for example, code 35 gives "connection to <host>
// failed (35)".
std::string provider_connection_error(int code, const std::string& host, bool secure) {
    switch (code) {
    case code_not_resolved:
        return "cannot find " + host + " (offline, or a wrong address?)";
    case code_cannot_connect:
        // The hint about a running program is added only for plain http.
        return "cannot connect to " + host + (secure ? "" : " (is that program running?)");
    case code_timed_out:
        return "no answer from " + host + " in time";
    default:
        return "connection to " + host + " failed (" + std::to_string(code) + ")";
    }
}

int stream_http_request(const std::string& method, const std::string& url, const std::string& headers,
                        const std::string& body, const body_block_handler& on_block, std::string& error,
                        int* status_out, const std::function<bool()>& still_wanted, bool* broke_off) {
    url_parts parts;
    // Return paths that give 0 leave *status_out untouched; it is written only once the head has
    // arrived.
    if (!split_http_url(url, parts, host_limit, part_limit)) {
        error = "not a valid address: " + url;
        return 0;
    }
    const bool secure = parts.scheme == "https";

    std::unique_ptr<http_transport> transport;
    try {
        http_transport_options options;
        options.user_agent = std::string("Mivra/") + program_version;
        // An extra CA file is added only when the environment variable is set.
        if (const char* ca = std::getenv("MIVRA_CA_FILE")) options.extra_ca_file = ca;
        options.connect_timeout_ms = connect_timeout_ms;
        options.send_timeout_ms = send_timeout_ms;
        options.receive_timeout_ms = receive_timeout_ms;
        transport = std::make_unique<http_transport>(std::move(options));
    } catch (const std::exception&) {
        error = "cannot open a connection";
        return 0;
    }

    http_request_spec spec;
    spec.method = method;
    spec.url = transport_url(parts);
    spec.header_lines = header_block_lines(headers);
    spec.body = body;
    // direct is set only for loopback hosts.
    spec.direct = is_loopback_host(parts.host);
    spec.still_wanted = still_wanted;
    http_transfer transfer(*transport, std::move(spec));
    if (!transfer.ready()) {
        error = "cannot connect to " + parts.host;
        return 0;
    }
    if (!transfer.wait_for_head()) {
        error = provider_connection_error(transfer.error_code(), parts.host, secure);
        return 0;
    }
    const int status = static_cast<int>(transfer.status());
    if (status_out) *status_out = status;

    std::vector<char> block(block_size);
    for (;;) {
        const long n = transfer.read_some(block.data(), block.size());
        // Only a negative read sets broke_off; 0 is the normal end of the body.
        if (n < 0 && broke_off) *broke_off = true;
        // A stop requested by on_block leaves broke_off unset.
        if (n <= 0 || !on_block(block.data(), static_cast<size_t>(n))) break;
    }
    // The status is returned even when the body broke off, so callers check broke_off to tell the
    // cases apart.
    return status;
}
