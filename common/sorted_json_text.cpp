#include "common/sorted_json_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_text_scan.h"
#include "common/text_encoding.h"

using nlohmann::json;

namespace {

// Integers of at most this many digits fit a 64-bit integer, and the library writes them back as they are written.
constexpr size_t plain_integer_digits = 18;
// Written text handed on in pieces of about this size; what is not handed on yet stays below two pieces and one
// escape, held in one buffer of this size.
constexpr size_t piece_bytes = 64 * 1024;
constexpr size_t out_bytes = 2 * piece_bytes + 64;
// The library skips a UTF-8 byte-order mark at the very start of a text, before any space.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Positions in the text. Every function stops at the end of the text.
class text_reader {
public:
    explicit text_reader(std::string_view text) : text_(text) {}

    size_t size() const { return text_.size(); }
    char at(size_t i) const { return i < text_.size() ? text_[i] : '\0'; }
    std::string_view span(size_t from, size_t to) const {
        from = std::min(from, text_.size());
        return text_.substr(from, to > from ? to - from : 0);
    }

    size_t skip_space(size_t i) const {
        while (i < text_.size() && is_space(text_[i])) ++i;
        return i;
    }

    // One past the closing quote of the string whose opening quote is at `i`.
    size_t end_of_string(size_t i) const {
        ++i;
        while (i < text_.size()) {
            const void* quote = std::memchr(text_.data() + i, '"', text_.size() - i);
            if (quote == nullptr) return text_.size();
            const size_t q = size_t(static_cast<const char*>(quote) - text_.data());
            size_t backslashes = 0;
            while (q - backslashes > i && text_[q - backslashes - 1] == '\\') ++backslashes;
            if (backslashes % 2 == 0) return q + 1;
            i = q + 1;
        }
        return text_.size();
    }

    // One past the end of the value that starts at `i`.
    size_t end_of_value(size_t i) const {
        const char c = at(i);
        if (c == '"') return end_of_string(i);
        if (c != '{' && c != '[') {
            while (i < text_.size() && !is_space(text_[i]) && text_[i] != ',' && text_[i] != '}' && text_[i] != ']' &&
                   text_[i] != '\0') {
                ++i;
            }
            return i;
        }
        size_t depth = 0;
        while (i < text_.size()) {
            const char d = text_[i];
            if (d == '"') {
                i = end_of_string(i);
                continue;
            }
            if (d == '{' || d == '[') {
                ++depth;
            } else if ((d == '}' || d == ']') && --depth == 0) {
                return i + 1;
            }
            ++i;
        }
        return i;
    }

private:
    std::string_view text_;
};

// Whether the library writes the string `quoted` back as it is: it has no escape (valid JSON then holds no control
// character and no quote between its quotes).
bool string_kept_as_is(std::string_view quoted) { return quoted.find('\\') == std::string_view::npos; }

// Whether the library writes the number, true, false or null `token` back as it is.
bool scalar_kept_as_is(std::string_view token) {
    if (token == "true" || token == "false" || token == "null") return true;
    const bool negative = !token.empty() && token[0] == '-';
    const size_t digits = token.size() - (negative ? 1 : 0);
    return token.find_first_of(".eE") == std::string_view::npos && token != "-0" && digits <= plain_integer_digits;
}

// The text the library writes for the number `token`. An integer (at most 309 digits in a text the library accepts)
// is parsed by the library itself, which keeps it as an integer when it fits 64 bits; any other number is the double
// strtod reads from it, read without copying a long token.
std::string written_number(std::string_view token) {
    if (token.find_first_of(".eE") == std::string_view::npos) {
        return json::parse(token).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return json(json_number_value(token)).dump();
}

// One member of an object being written: where its quoted name and its value lie in the text, and whether the name
// has escapes (the top bit of name_end; a text of 2 GiB or more is not written by members).
struct member {
    static constexpr uint32_t escaped = uint32_t(1) << 31;
    uint32_t name_at = 0, name_end = 0;
    uint32_t value_at = 0, value_end = 0;
    bool plain_name() const { return (name_end & escaped) == 0; }
    uint32_t name_stop() const { return name_end & ~escaped; }
};

struct open_container {
    bool object = false;
    size_t end = 0;                // object: one past its closing brace
    std::vector<member> members;   // object: its members in name order, each name once
    size_t next = 0;               // object: the member to write next
    size_t cursor = 0;             // array: where its next element (or the separator before it) is looked for
    bool first = true;             // array: no element written yet
};

class sorted_writer {
public:
    sorted_writer(std::string_view text, const sorted_json_sink& write) : reader_(text), write_(write) {
        out_.reserve(out_bytes);
    }

    bool write() {
        const size_t at = reader_.skip_space(reader_.span(0, byte_order_mark.size()) == byte_order_mark
                                                 ? byte_order_mark.size()
                                                 : 0);
        if (at < reader_.size()) {
            value(at);
            while (!open_.empty() && !stopped_) {
                open_.back().object ? object_step() : array_step();
                if (out_.size() >= piece_bytes) hand_on();
            }
        }
        hand_on();
        return !stopped_;
    }

private:
    // Writes the value at `at` whole (returning one past its end), or writes its opening bracket and opens it
    // (returning 0).
    size_t value(size_t at) {
        const char c = reader_.at(at);
        if (c == '{') return open_object(at);
        if (c == '[') {
            const size_t inside = reader_.skip_space(at + 1);
            if (reader_.at(inside) == ']') {
                out_ += "[]";
                return inside + 1;
            }
            out_ += '[';
            open_container array;
            array.cursor = inside;
            open_.push_back(std::move(array));
            return 0;
        }
        const size_t end = reader_.end_of_value(at);
        const std::string_view token = reader_.span(at, end);
        if (c == '"') {
            put_string(token);
        } else {
            put(scalar_kept_as_is(token) ? token : written_number(token));
        }
        return end;
    }

    size_t open_object(size_t at) {
        open_container object;
        object.object = true;
        // Counted first, so that the list takes exactly its members (sorted_json_working_bytes counts on it).
        size_t count = 0;
        size_t i = reader_.skip_space(at + 1);
        for (member m; reader_.at(i) == '"'; ++count) i = next_member(i, m);
        object.members.reserve(count);
        i = reader_.skip_space(at + 1);
        for (member m; reader_.at(i) == '"';) {
            i = next_member(i, m);
            object.members.push_back(m);
        }
        object.end = i + 1;
        if (object.members.empty()) {
            out_ += "{}";
            return object.end;
        }
        sort_members(object.members);
        out_ += '{';
        open_.push_back(std::move(object));
        return 0;
    }

    // Reads the member whose name begins at `i` into `m`; returns where the next one's name would begin.
    size_t next_member(size_t i, member& m) const {
        const size_t name_end = reader_.end_of_string(i);
        m.name_at = uint32_t(i);
        m.name_end = uint32_t(name_end);
        if (!string_kept_as_is(reader_.span(i, name_end))) m.name_end |= member::escaped;
        i = reader_.skip_space(reader_.skip_space(name_end) + 1);  // past the colon
        m.value_at = uint32_t(i);
        m.value_end = uint32_t(reader_.end_of_value(i));
        i = reader_.skip_space(m.value_end);
        if (reader_.at(i) == ',') i = reader_.skip_space(i + 1);
        return i;
    }

    // Orders the members by the bytes of their decoded names (decoded anew at each comparison, never kept); of members
    // with one name only the last stays, as in the library's parse. Members of one name keep their order in the text
    // (a sort by name, then place, needs no buffer of its own as a stable sort would).
    void sort_members(std::vector<member>& members) const {
        const auto compare = [&](const member& a, const member& b) {
            if (a.plain_name() && b.plain_name()) {
                const std::string_view a_name = reader_.span(a.name_at + 1, a.name_stop() - 1);
                return a_name.compare(reader_.span(b.name_at + 1, b.name_stop() - 1));
            }
            return json_string_compare(reader_.span(a.name_at, a.name_stop()), reader_.span(b.name_at, b.name_stop()));
        };
        std::sort(members.begin(), members.end(), [&](const member& a, const member& b) {
            const int order = compare(a, b);
            return order != 0 ? order < 0 : a.name_at < b.name_at;
        });
        size_t kept = 0;
        for (size_t k = 0; k < members.size(); ++k) {
            if (k + 1 < members.size() && compare(members[k], members[k + 1]) == 0) continue;
            members[kept++] = members[k];
        }
        members.resize(kept);
    }

    void object_step() {
        open_container& object = open_.back();
        if (object.next == object.members.size()) {
            out_ += '}';
            close(object.end);
            return;
        }
        if (object.next > 0) out_ += ',';
        const member m = object.members[object.next++];
        put_string(reader_.span(m.name_at, m.name_stop()));
        out_ += ':';
        value(m.value_at);  // may open a container, which moves `object`
    }

    void array_step() {
        open_container& array = open_.back();
        size_t i = reader_.skip_space(array.cursor);
        const char c = reader_.at(i);
        if (c == ']' || i >= reader_.size()) {
            out_ += ']';
            close(i + 1);
            return;
        }
        if (c == ',') i = reader_.skip_space(i + 1);
        if (!array.first) out_ += ',';
        array.first = false;
        // A container that opens here sets the cursor when it closes; `array` may have moved by then.
        const size_t end = value(i);
        if (end != 0) open_.back().cursor = end;
    }

    // The innermost container ends just before `end`: an array around it goes on from there.
    void close(size_t end) {
        open_.pop_back();
        if (!open_.empty() && !open_.back().object) open_.back().cursor = end;
    }

    // Adds written text; a long piece (a long string) goes on from where it lies rather than through out_.
    void put(std::string_view text) {
        if (text.size() < piece_bytes) {
            out_.append(text);
            if (out_.size() >= piece_bytes) hand_on();
            return;
        }
        hand_on();
        if (!stopped_) stopped_ = !write_(text);
    }

    // Adds the string `quoted` as the library writes it: as it is without escapes, else decoded and escaped again in
    // the library's way (ensure_ascii off), a run of plain bytes or one escape at a time, so that a long string is
    // never held decoded.
    void put_string(std::string_view quoted) {
        if (string_kept_as_is(quoted)) {
            put(quoted);
            return;
        }
        const std::string_view inside = quoted.substr(1, quoted.size() - 2);
        out_ += '"';
        for (size_t i = 0; i < inside.size() && !stopped_;) {
            const size_t escape_at = std::min(inside.find('\\', i), inside.size());
            put(inside.substr(i, escape_at - i));
            i = escape_at;
            if (i == inside.size()) break;
            const json_escape escape = read_json_escape(inside.substr(i));
            put_escaped(escape.code_point);
            i += escape.bytes;
            if (out_.size() >= piece_bytes) hand_on();
        }
        out_ += '"';
    }

    // One decoded code point, as the library's dump writes it.
    void put_escaped(char32_t c) {
        switch (c) {
            case '\b': out_ += "\\b"; return;
            case '\t': out_ += "\\t"; return;
            case '\n': out_ += "\\n"; return;
            case '\f': out_ += "\\f"; return;
            case '\r': out_ += "\\r"; return;
            case '"': out_ += "\\\""; return;
            case '\\': out_ += "\\\\"; return;
            default: break;
        }
        if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", unsigned(c));
            out_ += escaped;
            return;
        }
        unsigned char bytes[4];
        const unsigned n = utf8_encode(c, bytes);
        out_.append(reinterpret_cast<const char*>(bytes), n);
    }

    void hand_on() {
        if (!out_.empty() && !stopped_) stopped_ = !write_(out_);
        out_.clear();
    }

    text_reader reader_;
    const sorted_json_sink& write_;
    std::string out_;  // written text not yet handed on
    bool stopped_ = false;
    std::vector<open_container> open_;
};

}  // namespace

bool write_sorted_json_text(std::string_view text, const sorted_json_sink& write) {
    if (text.size() >= member::escaped) {  // past what a member's offsets can hold
        return write(json::parse(text).dump(-1, ' ', false, json::error_handler_t::replace));
    }
    return sorted_writer(text, write).write();
}

size_t sorted_json_working_bytes(const json_text_scan& scan) {
    // The open containers are kept in a vector grown by doubling.
    return scan.most_open_members * sizeof(member) + 2 * scan.deepest * sizeof(open_container) + out_bytes;
}

void append_sorted_json_text(std::string_view text, std::string& out) {
    write_sorted_json_text(text, [&out](std::string_view piece) {
        out.append(piece);
        return true;
    });
}
