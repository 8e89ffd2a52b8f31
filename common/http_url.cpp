/*
 * Parses http and https URLs into url_parts, rebuilds the form handed to the transport, and judges
 * hosts and header blocks for the HTTP client. split_http_url checks each part against limits
 * counted in wide_from_utf8 units, and writes `out` only when every check passes.
 */
#include "common/http_url.h"

#include <cctype>

#include "common/text_encoding.h"
#include "platform/split_text.h"

namespace {

size_t utf16_units(const std::string& text) { return wide_from_utf8(text).size(); }

// Escapes the bytes that may not stand in a URL as they are (as WinHTTP does by default); '%' is left alone.
std::string escape_request_target(const std::string& text) {
    return percent_encode(text, [](unsigned char c) {
        return !(c <= ' ' || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
                 c == '{' || c == '|' || c == '}');
    });
}

// One part of a dotted IPv4 address: 1 to 3 decimal digits without a leading zero, at most 255.
bool ipv4_part(const std::string& part) {
    // At most three digits, so stoi cannot overflow; "00" and "01" fail on the leading zero, "256"
    // on the range.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    return std::stoi(part) <= 255;
}

} // namespace

bool split_http_url(const std::string& url, url_parts& out, size_t host_limit, size_t part_limit) {
    const size_t colon = url.find("://");
    if (colon == std::string::npos) return false;
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") return false;
    const size_t start = colon + 3;
    const size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    std::string host, port;
    bool ipv6 = false;
    // A bracketed host is IPv6: "[::1]:8443" gives host "::1" and port "8443"; anything after ']'
    // other than ':' fails.
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        host = authority.substr(1, close - 1);
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return false;
        if (!rest.empty()) port = rest.substr(1);
        ipv6 = true;
    } else {
        // The first ':' starts the port, so "host:" keeps the default port, as an empty port
        // string skips the check below.
        const size_t port_colon = authority.find(':');
        host = authority.substr(0, port_colon);
        if (port_colon != std::string::npos) port = authority.substr(port_colon + 1);
    }
    if (host.empty() || utf16_units(host) >= host_limit) return false;
    for (unsigned char c : host) {
        if (c <= ' ' || c == 0x7F || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@') return false;
    }
    unsigned port_number = scheme == "https" ? 443 : 80;
    if (!port.empty()) {
        // At most five digits keeps stoul far from overflow; 0 and values above 65535, such as
        // 99999, are refused.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
        const unsigned long value = std::stoul(port);
        if (value == 0 || value > 65535) return false;
        port_number = static_cast<unsigned>(value);
    }
    std::string rest = end == std::string::npos ? std::string() : url.substr(end);
    // The fragment is never sent; the query keeps its '?', so "/p?q#f" gives path "/p" and query
    // "?q".
    if (const size_t hash = rest.find('#'); hash != std::string::npos) rest.erase(hash);
    const size_t question = rest.find('?');
    std::string path = rest.substr(0, question);
    std::string query = question == std::string::npos ? std::string() : rest.substr(question);
    if (utf16_units(path) >= part_limit || utf16_units(query) >= part_limit) return false;
    out.scheme = scheme;
    out.host = host;
    out.ipv6 = ipv6;
    out.port = port_number;
    out.path = path;
    out.query = query;
    return true;
}

std::string transport_url(const url_parts& u) {
    const std::string host = u.ipv6 ? "[" + u.host + "]" : u.host;
    const std::string object = u.path.empty() ? "/" + u.query : u.path + u.query;
    return u.scheme + "://" + host + ":" + std::to_string(u.port) + escape_request_target(object);
}

bool is_loopback_host(const std::string& host) {
    if (host == "::1") return true;
    // Only a nine-byte host can be "localhost", so every other host skips the lowercase copy.
    if (host.size() == 9) {
        std::string lower = host;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "localhost") return true;
    }
    const std::vector<std::string> parts = split_text(host, '.');
    if (parts.size() != 4 || parts[0] != "127") return false;
    for (const std::string& part : parts) {
        if (!ipv4_part(part)) return false;
    }
    return true;
}

std::vector<std::string> header_block_lines(const std::string& block) {
    std::vector<std::string> lines;
    for (std::string& line : split_text(block, '\n')) {
        // One '\r' is stripped and empty lines are dropped, so "A: 1\r\n\r\n" yields just "A: 1".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(std::move(line));
    }
    return lines;
}
