// Text encodings shared by every front end: UTF-8 <-> UTF-16, the length of JSON's string escapes, random
// hexadecimal ids, Base64, and percent, form and URL-path encoding.
//
// Narrow strings hold UTF-8 text or raw bytes; every length is counted in bytes unless it says UTF-16 units.
// None of these functions keeps state between calls: all are reentrant and safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-16 -> UTF-8. Unpaired surrogates become U+FFFD; embedded zero units are converted like any other.
std::string utf8_from_wide(std::u16string_view text);
// UTF-8 -> UTF-16. Each ill-formed sequence (a maximal invalid subpart, as Unicode recommends) becomes U+FFFD;
// embedded zero bytes are kept.
std::u16string wide_from_utf8(std::string_view text);
// The UTF-8 bytes of a code point of at most U+10FFFF (a surrogate too, as three bytes) into `out`; returns how
// many (1 to 4).
unsigned utf8_encode(char32_t code_point, unsigned char* out);
// The length of the UTF-8 unit at text[i] (i < text.size()): a whole well-formed sequence (valid = true), or the
// maximal ill-formed subpart that stands for one U+FFFD (valid = false), at least one byte.
size_t utf8_unit(std::string_view text, size_t i, bool& valid);

// The characters byte `c` becomes inside a JSON string as a JSON writer escapes it: 2 for '"', '\\' and the control
// characters with a short escape (\b \f \n \r \t), 6 for the other control characters (\u00XX), else 1.
inline size_t json_escaped_byte_length(unsigned char c) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 2;
    return c < 0x20 ? 6 : 1;
}

// 32 lower-case hexadecimal characters, each drawn from its own fresh value of the system's random device.
std::string random_hex_id();

// RFC 4648 Base64 (standard alphabet, '=' padding, no line breaks).
std::string base64_encode(const void* data, size_t size);
inline std::string base64_encode(std::string_view bytes) { return base64_encode(bytes.data(), bytes.size()); }
// Lenient decoder: skips every character outside the alphabet ('=', white space, '-', '_', NUL ...) and drops
// trailing bits that never make a whole byte. Never fails.
std::string base64_decode(std::string_view text);

// Form decoding: "%XY" with two hexadecimal digits becomes that byte, '+' a space, every other byte (an incomplete
// '%' escape included) is copied.
std::string percent_decode(std::string_view text);
// The URL's unreserved bytes: ASCII letters and digits, '-', '.', '_' and '~'.
bool url_unreserved(unsigned char c);
// Every byte for which `keep` is false becomes '%' and two upper-case hexadecimal digits; the others are copied.
std::string percent_encode(std::string_view text, bool (*keep)(unsigned char));
// Encodes one query value: A-Z a-z 0-9 - . _ ~ are kept, a space becomes '+', every other byte "%XY" (upper case).
std::string query_encode(std::string_view text);
// Encodes a '/'-separated path segment by segment ("%20" for a space); leading empty segments vanish and a trailing
// '/' is lost ('/a//b/' gives 'a//b').
std::string encode_url_path(std::string_view text);
