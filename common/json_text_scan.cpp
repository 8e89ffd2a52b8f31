#include "common/json_text_scan.h"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/text_encoding.h"

namespace {

// A number is converted from at most this many of its significant digits, followed by a digit 1 when a digit further
// on is not 0. The midpoints between neighbouring doubles, which decide the rounding, have at most 767 significant
// digits (the point past which a number overflows, 309): the whole number and the shortened one lie on the same side
// of each of them, so strtod rounds both to the same double.
constexpr size_t kept_number_digits = 800;
// Decimal exponents this far out give HUGE_VAL or 0 for any kept digits; larger ones are held at it.
constexpr int64_t exponent_bound = 100000;
// A written exponent is read up to this size, far beyond the length of any text, so that the digits before it (up to
// the text's length) can never bring a larger one back into range.
constexpr int64_t exponent_saturation = int64_t(1) << 52;
// A number with neither fraction nor exponent and at most this many digits is below 1e308, always finite.
constexpr size_t finite_integer_digits = 308;
// The library skips a UTF-8 byte-order mark at the very start of a text, and nowhere else.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

constexpr size_t npos = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
unsigned char byte_at(std::string_view text, size_t i) { return static_cast<unsigned char>(text[i]); }

size_t skip_space(std::string_view text, size_t i) {
    while (i < text.size() && is_space(text[i])) ++i;
    return i;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of the four hexadecimal digits at text[at], or -1.
int hex4(std::string_view text, size_t at) {
    if (at + 4 > text.size()) return -1;
    int value = 0;
    for (size_t k = at; k < at + 4; ++k) {
        const int digit = hex_digit(text[k]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

bool high_surrogate(int c) { return c >= 0xD800 && c <= 0xDBFF; }
bool low_surrogate(int c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Bytes that a string holds as they are, with nothing to check: printable ASCII but the quote and the backslash.
struct plain_string_bytes {
    bool plain[256] = {};
    constexpr plain_string_bytes() {
        for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    }
};
constexpr plain_string_bytes plain_bytes;

// One past the closing quote of the string whose opening quote is at `at`, or npos when it is not a string the
// library accepts.
size_t string_end(std::string_view text, size_t at) {
    size_t i = at + 1;
    for (;;) {
        while (i < text.size() && plain_bytes.plain[byte_at(text, i)]) ++i;
        if (i >= text.size()) return npos;
        const unsigned char c = byte_at(text, i);
        if (c == '"') return i + 1;
        if (c < 0x20) return npos;
        if (c >= 0x80) {
            // A well-formed sequence of RFC 3629, as the library checks it.
            bool valid = false;
            i += utf8_unit(text, i, valid);
            if (!valid) return npos;
            continue;
        }
        // A backslash.
        if (i + 1 >= text.size()) return npos;
        switch (text[i + 1]) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                i += 2;
                break;
            case 'u': {
                const int first = hex4(text, i + 2);
                if (first < 0 || low_surrogate(first)) return npos;
                if (!high_surrogate(first)) {
                    i += 6;
                    break;
                }
                if (i + 8 > text.size() || text[i + 6] != '\\' || text[i + 7] != 'u') return npos;
                if (!low_surrogate(hex4(text, i + 8))) return npos;
                i += 12;
                break;
            }
            default:
                return npos;
        }
    }
}

// One past the number that starts at `at` ('-' or a digit), or npos when it is not a number the library accepts
// (its grammar, and a finite value).
size_t number_end(std::string_view text, size_t at) {
    size_t i = at;
    if (text[i] == '-') ++i;
    const size_t digits_at = i;
    if (i >= text.size() || !is_digit(text[i])) return npos;
    if (text[i] == '0') {
        ++i;
    } else {
        while (i < text.size() && is_digit(text[i])) ++i;
    }
    const size_t integer_digits = i - digits_at;
    bool whole = true;
    if (i < text.size() && text[i] == '.') {
        whole = false;
        const size_t fraction_at = ++i;
        while (i < text.size() && is_digit(text[i])) ++i;
        if (i == fraction_at) return npos;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        whole = false;
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const size_t exponent_at = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        if (i == exponent_at) return npos;
    }
    if (whole && integer_digits <= finite_integer_digits) return i;
    return std::isfinite(json_number_value(text.substr(at, i - at))) ? i : npos;
}

// One past the literal (true, false, null) that starts at `at`, or npos.
size_t literal_end(std::string_view text, size_t at) {
    for (const std::string_view literal : {"true", "false", "null"}) {
        if (text.substr(at, literal.size()) == literal) return at + literal.size();
    }
    return npos;
}

// Whether the decoded bytes of the string literal `quoted` are `bytes`.
bool decodes_to(std::string_view quoted, std::string_view bytes) {
    json_string_bytes decoded(quoted);
    for (const char c : bytes) {
        if (decoded.next() != static_cast<unsigned char>(c)) return false;
    }
    return decoded.next() < 0;
}

// A container open in a scan.
struct open_container {
    bool object = false;
    size_t members = 0;      // object: its members so far
    size_t most_inside = 0;  // the most open members of the objects inside it, as json_text_scan counts them
};

// The scan itself: a loop over what the grammar expects next, with the open containers on a stack of their own.
class text_scanner {
public:
    text_scanner(std::string_view text, std::string_view member, size_t max_depth)
        : text_(text), member_(member), max_depth_(max_depth) {}

    json_text_scan run() {
        size_t i = 0;
        if (!text_.empty() && byte_at(text_, 0) == 0xEF) {
            if (!text_.starts_with(byte_order_mark)) return scan_;
            i = byte_order_mark.size();
        }
        while (true) {
            i = skip_space(text_, i);
            if (next_ == expect::value) {
                i = value(i);
            } else if (next_ == expect::name) {
                i = name(i);
                next_ = expect::value;
            } else {
                if (open_.empty()) {
                    scan_.accepted = i == text_.size() || text_[i] == '\0';  // the library's reader ends at a NUL
                    if (!scan_.accepted) scan_.most_open_members = 0;
                    return scan_;
                }
                i = after_value(i);
            }
            if (i == npos) {
                scan_.most_open_members = 0;
                return scan_;
            }
        }
    }

private:
    enum class expect { value, name, after_value };

    // A value at `at`: a scalar read whole, or a container opened. Returns where to go on, or npos.
    size_t value(size_t at) {
        if (at >= text_.size()) return npos;
        const bool member_value = at_member_;
        at_member_ = false;
        const char c = text_[at];
        if (c == '{' || c == '[') {
            if (open_.empty()) scan_.object = c == '{';
            if (member_value) {
                scan_.member = json_text_scan::member_kind::other;
                scan_.member_number = 0;
            }
            if (open_.size() == max_depth_) {
                scan_.too_deep = true;
                return npos;
            }
            open_.push_back({c == '{'});
            scan_.deepest = std::max(scan_.deepest, open_.size());
            const size_t inside = skip_space(text_, at + 1);
            if (inside < text_.size() && text_[inside] == (c == '{' ? '}' : ']')) {
                close();
                next_ = expect::after_value;
                return inside + 1;
            }
            next_ = c == '{' ? expect::name : expect::value;
            return inside;
        }
        size_t end = npos;
        if (c == '"') {
            end = string_end(text_, at);
        } else if (c == '-' || is_digit(c)) {
            end = number_end(text_, at);
        } else {
            end = literal_end(text_, at);
        }
        if (end != npos && member_value) {
            const bool number = c == '-' || is_digit(c);
            scan_.member = number ? json_text_scan::member_kind::number : json_text_scan::member_kind::other;
            scan_.member_number = number ? json_number_value(text_.substr(at, end - at)) : 0;
        }
        next_ = expect::after_value;
        return end;
    }

    // A member's name and the colon after it. Returns where its value begins, or npos.
    size_t name(size_t at) {
        if (at >= text_.size() || text_[at] != '"') return npos;
        const size_t end = string_end(text_, at);
        if (end == npos) return npos;
        ++open_.back().members;
        at_member_ = open_.size() == 1 && decodes_to(text_.substr(at, end - at), member_);
        const size_t colon = skip_space(text_, end);
        if (colon >= text_.size() || text_[colon] != ':') return npos;
        return colon + 1;
    }

    // After a value inside a container: a comma and what comes next, or the container's end.
    size_t after_value(size_t at) {
        if (at >= text_.size()) return npos;
        const bool object = open_.back().object;
        if (text_[at] == ',') {
            next_ = object ? expect::name : expect::value;
            return at + 1;
        }
        if (text_[at] != (object ? '}' : ']')) return npos;
        close();
        return at + 1;
    }

    void close() {
        const open_container done = open_.back();
        open_.pop_back();
        const size_t most = done.members + done.most_inside;
        if (open_.empty()) {
            scan_.most_open_members = most;
        } else {
            open_.back().most_inside = std::max(open_.back().most_inside, most);
        }
    }

    std::string_view text_;
    std::string_view member_;
    size_t max_depth_;
    json_text_scan scan_;
    std::vector<open_container> open_;
    expect next_ = expect::value;
    bool at_member_ = false;  // the next value is that of the top-level member asked for
};

}  // namespace

json_text_scan scan_json_text(std::string_view text, std::string_view member, size_t max_depth) {
    return text_scanner(text, member, max_depth).run();
}

double json_number_value(std::string_view token) {
    // The library hands strtod the token with the current locale's decimal point in place of '.'.
    const struct lconv* locale = std::localeconv();
    const char point = locale == nullptr || locale->decimal_point == nullptr || locale->decimal_point[0] == '\0'
                           ? '.'
                           : locale->decimal_point[0];
    const bool negative = !token.empty() && token[0] == '-';
    size_t i = negative ? 1 : 0;
    const size_t integer_at = i;
    while (i < token.size() && is_digit(token[i])) ++i;
    const size_t integer_end = i;
    size_t fraction_at = i, fraction_end = i;
    if (i < token.size() && token[i] == '.') {
        fraction_at = ++i;
        while (i < token.size() && is_digit(token[i])) ++i;
        fraction_end = i;
    }
    int64_t exponent = 0;
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        const bool below = i < token.size() && token[i] == '-';
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
        for (; i < token.size() && is_digit(token[i]); ++i) {
            if (exponent < exponent_saturation) exponent = exponent * 10 + (token[i] - '0');
        }
        if (below) exponent = -exponent;
    }

    // The number as 0.<significant digits>e<exponent>.
    char text[kept_number_digits + 40];
    size_t n = 0;
    if (negative) text[n++] = '-';
    text[n++] = '0';
    text[n++] = point;
    int64_t first = -1;  // the index of the first digit that is not 0, counting the integer's digits first
    size_t kept = 0;
    bool more = false;  // a digit that is not 0 after the kept ones
    int64_t index = 0;
    for (const auto& [from, to] : {std::pair{integer_at, integer_end}, std::pair{fraction_at, fraction_end}}) {
        for (size_t k = from; k < to && !more; ++k, ++index) {
            const char digit = token[k];
            if (first < 0) {
                if (digit == '0') continue;
                first = index;
            }
            if (kept < kept_number_digits) {
                text[n++] = digit;
                ++kept;
            } else if (digit != '0') {
                more = true;
            }
        }
    }
    if (first < 0) return negative ? -0.0 : 0.0;
    if (more) text[n++] = '1';
    const int64_t scale = std::clamp<int64_t>(int64_t(integer_end - integer_at) - first + exponent, -exponent_bound,
                                              exponent_bound);
    text[n++] = 'e';
    n = size_t(std::to_chars(text + n, text + sizeof(text) - 1, scale).ptr - text);
    text[n] = '\0';
    return std::strtod(text, nullptr);
}

json_escape read_json_escape(std::string_view escape) {
    if (escape.size() < 2) return {0xFFFD, escape.size()};
    switch (escape[1]) {
        case '"': return {U'"', 2};
        case '\\': return {U'\\', 2};
        case '/': return {U'/', 2};
        case 'b': return {U'\b', 2};
        case 'f': return {U'\f', 2};
        case 'n': return {U'\n', 2};
        case 'r': return {U'\r', 2};
        case 't': return {U'\t', 2};
        case 'u': break;
        default: return {0xFFFD, 2};
    }
    const int first = hex4(escape, 2);
    if (first < 0) return {0xFFFD, 2};
    if (!high_surrogate(first)) return {char32_t(first), 6};
    const int second = escape.substr(6, 2) == "\\u" ? hex4(escape, 8) : -1;
    if (!low_surrogate(second)) return {0xFFFD, 6};
    return {char32_t(0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00)), 12};
}

int json_string_bytes::next() {
    if (pending_at_ < pending_end_) return pending_[pending_at_++];
    if (at_ >= text_.size()) return -1;
    const unsigned char c = byte_at(text_, at_);
    if (c != '\\') {
        ++at_;
        return c;
    }
    const json_escape escape = read_json_escape(text_.substr(at_));
    at_ += escape.bytes;
    pending_end_ = utf8_encode(std::min<char32_t>(escape.code_point, 0x10FFFF), pending_);
    pending_at_ = 1;
    return pending_[0];
}

int json_string_compare(std::string_view a_quoted, std::string_view b_quoted) {
    if (a_quoted.find('\\') == npos && b_quoted.find('\\') == npos) {
        return a_quoted.substr(1, a_quoted.size() - 2).compare(b_quoted.substr(1, b_quoted.size() - 2));
    }
    json_string_bytes a(a_quoted), b(b_quoted);
    while (true) {
        const int x = a.next(), y = b.next();
        if (x != y) return x < y ? -1 : 1;
        if (x < 0) return 0;
    }
}
