// A JSON text checked and read through once, exactly as the JSON library's strict parse reads it
// (nlohmann::json::accept), without building its value or keeping any of its strings: the memory a scan takes is a
// few words per container level, whatever the text holds. The library's own event parser keeps every string it reads
// twice over while it reads it (its value and its raw characters, each grown by doubling), so a chat of one 60 MB
// message cost about 130 MB more than its text just to be checked.
//
// What the library accepts, and so the scan: one value with optional space (space, tab, line feed, carriage return)
// around it; a UTF-8 byte-order mark only as the very first bytes; nothing after the value but space, or a NUL byte
// (the library's reader stops there); the RFC 8259 number grammar, where a number whose value as a double is not
// finite (1e400, or an integer of 400 digits) is an error; strings with no control character, the escapes \" \\ \/
// \b \f \n \r \t and \uXXXX (a high surrogate only followed by an escaped low one, a low one never alone), and RFC
// 3629 UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF); no comments.
//
// Free functions and a value type; no state. Safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

// What a scan found.
struct json_text_scan {
    enum class member_kind { absent, number, other };

    bool accepted = false;   // the library's strict parse accepts the text (and it nests within the scan's limit)
    bool too_deep = false;   // the scan stopped at a container more than max_depth levels deep (accepted is false)
    bool object = false;     // the text's value is an object
    // The last member of the top-level object whose decoded name is the one asked for (the one the library's parse
    // keeps), and its value as a double when it is a number, as json_number_value reads it.
    member_kind member = member_kind::absent;
    double member_number = 0;
    size_t deepest = 0;  // the most container levels open at once (a scalar 0, [] 1, [[]] 2)
    // The most members that objects open at once hold together: the largest sum of the member counts of an object and
    // of the objects around it (duplicate names counted each time). Set only for an accepted text.
    size_t most_open_members = 0;
};

// Scans `text` to its end (or to its first fault, or to a container deeper than `max_depth`), reading the top-level
// member named `member` (compared with the decoded names, so "upd\u0061ted" is "updated").
json_text_scan scan_json_text(std::string_view text, std::string_view member, size_t max_depth);

// The double the library reads for a number token that follows the JSON number grammar, as std::strtod reads it
// (correctly rounded; HUGE_VAL past the largest double, 0 or a subnormal below the smallest), using at most a small
// fixed buffer however long the token is: the library converts the token with strtod, keeping an integer that fits
// 64 bits as an integer of the same value. "-0" reads as -0.0.
double json_number_value(std::string_view token);

// The escape that begins `escape` (a backslash and what follows it, inside a string the scan accepts): the code point
// it stands for and its length in bytes (2; 6 for \uXXXX; 12 for a surrogate pair).
struct json_escape {
    char32_t code_point = 0;
    size_t bytes = 0;
};
json_escape read_json_escape(std::string_view escape);


// The bytes of a JSON string literal decoded, one at a time, without keeping them.
// REQUIRES: `quoted` is a string with its quotes that the scan accepts.
class json_string_bytes {
public:
    explicit json_string_bytes(std::string_view quoted) : text_(quoted.substr(1, quoted.size() - 2)) {}

    // The next decoded byte (0 to 255), or -1 after the last.
    int next();

private:
    std::string_view text_;  // the string between its quotes
    size_t at_ = 0;          // the next byte of text_ to read
    unsigned char pending_[4] = {};
    unsigned pending_at_ = 0, pending_end_ = 0;  // decoded bytes of an escape not yet handed out
};

// How the decoded bytes of two string literals (with their quotes) compare, as std::string's compare orders them (byte
// by byte, as unsigned): negative, 0 or positive. REQUIRES: both are strings the scan accepts.
int json_string_compare(std::string_view a_quoted, std::string_view b_quoted);
