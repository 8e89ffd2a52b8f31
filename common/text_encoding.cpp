/*
 * Converts text between UTF-8 and UTF-16, encodes and decodes Base64 and percent escapes, and
 * makes random hex ids. None of these functions reports an error. Malformed UTF-8 and lone
 * surrogates become U+FFFD. The decoders skip bytes they cannot read, or pass them through
 * unchanged. utf8_unit is the one UTF-8 validator, and wide_from_utf8 builds on it; utf8_encode
 * writes the bytes for both append_utf8 and the sorted JSON writer.
 */
#include "common/text_encoding.h"

#include <algorithm>
#include <random>

#include "common/text_matching.h"

namespace {

constexpr char16_t replacement_char = 0xFFFD;

void append_utf8(std::string& out, char32_t cp) {
    unsigned char bytes[4];
    out.append(reinterpret_cast<const char*>(bytes), utf8_encode(cp, bytes));
}

// A code point at or above 0x10000 is split into a surrogate pair; for example U+1F600 gives
// 0xF600 after the subtraction, hence 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
void append_utf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
    } else {
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for any byte outside the standard alphabet, the '=' padding included, which
// base64_decode then skips.
int base64_index(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

} // namespace

// A high surrogate directly followed by a low one is combined into one code point; every other
// surrogate unit, lone or reversed, is written as U+FFFD. The reserve is only a first guess, since
// non-ASCII units take two to four bytes.
std::string utf8_from_wide(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, replacement_char);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

// Writes one to four bytes to `out`, which must have room for four, and returns how many; for
// example U+00E9 gives 0xC3 0xA9.
unsigned utf8_encode(char32_t c, unsigned char* out) {
    if (c < 0x80) {
        out[0] = static_cast<unsigned char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 4;
}

// Returns how many bytes starting at `i` form one unit and sets `valid`; `i` must be below
// text.size(). An invalid unit is the longest prefix that could still start a valid sequence, at
// least one byte. For example, a trailing E2 82 at the end of the text gives 2 with valid false,
// so the caller replaces both bytes with one U+FFFD.
size_t utf8_unit(std::string_view text, size_t i, bool& valid) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char b0 = s[i];
    valid = true;
    if (b0 < 0x80) return 1;
    // Length of the sequence and the range its second byte must fall in (excludes overlongs and surrogates).
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
    else if (b0 == 0xE0) len = 3, lo = 0xA0;
    else if (b0 >= 0xE1 && b0 <= 0xEC) len = 3;
    else if (b0 == 0xED) len = 3, hi = 0x9F;
    else if (b0 >= 0xEE && b0 <= 0xEF) len = 3;
    else if (b0 == 0xF0) len = 4, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3) len = 4;
    else if (b0 == 0xF4) len = 4, hi = 0x8F;
    if (len == 0) {
        valid = false;
        return 1;
    }
    size_t k = 1;
    for (; k < len && i + k < text.size(); ++k) {
        const unsigned char b = s[i + k];
        // Only the second byte has a narrowed range: E0 needs A0..BF (no overlong forms), ED needs
        // 80..9F (no surrogates), F0 needs 90..BF and F4 needs 80..8F (nothing above U+10FFFF).
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
    }
    valid = k == len;
    return k;
}

std::u16string wide_from_utf8(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        bool valid = true;
        const size_t k = utf8_unit(text, i, valid);
        if (!valid) {
            out += replacement_char;  // the maximal subpart s[i, i+k) is replaced as one
        } else if (k == 1) {
            out += static_cast<char16_t>(s[i]);
        } else {
            // The mask keeps the payload bits of the lead byte: 5, 4 or 3 bits for 2-, 3- or
            // 4-byte units.
            char32_t cp = s[i] & (k == 2 ? 0x1F : k == 3 ? 0x0F : 0x07);
            for (size_t j = 1; j < k; ++j) cp = (cp << 6) | (s[i + j] & 0x3F);
            append_utf16(out, cp);
        }
        i += k;
    }
    return out;
}

// Each of the 32 digits is the low four bits of one random_device draw; a new device is made at
// each call.
std::string random_hex_id() {
    static const char digits[] = "0123456789abcdef";
    std::random_device device;
    std::string id;
    id.reserve(32);
    for (int i = 0; i < 32; ++i) id += digits[device() & 15];
    return id;
}

// Standard alphabet with '=' padding: each full group of three bytes gives four characters, and a
// trailing one or two bytes give two or three characters plus padding; for example "M" (0x4D)
// gives indices 19 and 16, "TQ==".
std::string base64_encode(const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out += base64_alphabet[v >> 18];
        out += base64_alphabet[(v >> 12) & 63];
        out += base64_alphabet[(v >> 6) & 63];
        out += base64_alphabet[v & 63];
    }
    if (size - i == 1) {
        const unsigned v = p[i] << 16;
        out += base64_alphabet[v >> 18];
        out += base64_alphabet[(v >> 12) & 63];
        out += "==";
    } else if (size - i == 2) {
        const unsigned v = (p[i] << 16) | (p[i + 1] << 8);
        out += base64_alphabet[v >> 18];
        out += base64_alphabet[(v >> 12) & 63];
        out += base64_alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Any byte outside the alphabet is skipped, so padding, line breaks and stray characters never
// make it fail. Leftover bits fewer than eight at the end are dropped.
std::string base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    unsigned accumulator = 0;
    int pending = 0;
    for (unsigned char c : text) {
        const int index = base64_index(c);
        if (index < 0) continue;
        // Masking to 24 bits keeps the accumulator from overflowing; at most 13 bits are ever
        // pending, so the bits still to be emitted always stay inside it.
        accumulator = ((accumulator << 6) | static_cast<unsigned>(index)) & 0xFFFFFF;
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            out += static_cast<char>((accumulator >> pending) & 0xFF);
        }
    }
    return out;
}

// '%' followed by two hex digits gives that byte, and '+' gives a space. A '%' without two hex
// digits after it is kept as written.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else if (c == '+') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

bool url_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Bytes for which `keep` is true pass unchanged; every other byte becomes '%' and two upper-case
// hex digits, for example a space gives %20.
std::string percent_encode(std::string_view text, bool (*keep)(unsigned char)) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (keep(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string query_encode(std::string_view text) {
    // Blanks are kept through the encoding (which never writes one itself) and then become '+'.
    std::string out = percent_encode(text, [](unsigned char c) { return url_unreserved(c) || c == ' '; });
    std::replace(out.begin(), out.end(), ' ', '+');
    return out;
}

// Each part returned by split_slash is encoded on its own with only unreserved bytes kept, and the
// parts are joined again with '/', so the slashes stay path separators.
std::string encode_url_path(std::string_view text) {
    std::string out;
    for (const std::string& part : split_slash(text)) {
        if (!out.empty()) out += '/';
        out += percent_encode(part, url_unreserved);
    }
    return out;
}
