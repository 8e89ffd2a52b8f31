#include "common/sorted_json_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// Integers of at most this many digits fit a 64-bit integer, and the library writes them back as they are written.
constexpr size_t plain_integer_digits = 18;
// Written text handed on in pieces of about this size.
constexpr size_t piece_bytes = 64 * 1024;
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
            while (i < text_.size() && !is_space(text_[i]) && text_[i] != ',' && text_[i] != '}' && text_[i] != ']') {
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

// The text the library writes for a value parsed from `token`.
std::string written_anew(std::string_view token) {
    return json::parse(token).dump(-1, ' ', false, json::error_handler_t::replace);
}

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

// One member of an object being written: where its name and value lie in the text.
struct member {
    static constexpr uint32_t plain = UINT32_MAX;
    uint32_t name_at = 0, name_end = 0;  // the quoted name
    uint32_t value_at = 0, value_end = 0;
    uint32_t decoded = plain;            // the index of its decoded name when the name has escapes
};

struct open_container {
    bool object = false;
    size_t end = 0;                    // object: one past its closing brace
    std::vector<member> members;       // object: its members in name order, each name once
    std::vector<std::string> decoded;  // object: the names that have escapes, decoded
    size_t next = 0;                   // object: the member to write next
    size_t cursor = 0;                 // array: where its next element (or the separator before it) is looked for
    bool first = true;                 // array: no element written yet
};

class sorted_writer {
public:
    sorted_writer(std::string_view text, const sorted_json_sink& write) : reader_(text), write_(write) {}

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
        const bool as_is = c == '"' ? string_kept_as_is(token) : scalar_kept_as_is(token);
        put(as_is ? token : written_anew(token));
        return end;
    }

    size_t open_object(size_t at) {
        open_container object;
        object.object = true;
        size_t i = reader_.skip_space(at + 1);
        while (reader_.at(i) == '"') {
            member m;
            m.name_at = uint32_t(i);
            m.name_end = uint32_t(reader_.end_of_string(i));
            i = reader_.skip_space(reader_.skip_space(m.name_end) + 1);  // past the colon
            m.value_at = uint32_t(i);
            m.value_end = uint32_t(reader_.end_of_value(i));
            const std::string_view quoted = reader_.span(m.name_at, m.name_end);
            if (quoted.find('\\') != std::string_view::npos) {
                m.decoded = uint32_t(object.decoded.size());
                object.decoded.push_back(json::parse(quoted).get<std::string>());
            }
            object.members.push_back(m);
            i = reader_.skip_space(m.value_end);
            if (reader_.at(i) == ',') i = reader_.skip_space(i + 1);
        }
        object.end = i + 1;
        if (object.members.empty()) {
            out_ += "{}";
            return object.end;
        }
        sort_members(object);
        out_ += '{';
        open_.push_back(std::move(object));
        return 0;
    }

    // Orders the members by the bytes of their decoded names; of members with one name only the last stays, as in
    // the library's parse.
    void sort_members(open_container& object) const {
        const auto name = [&](const member& m) -> std::string_view {
            if (m.decoded != member::plain) return object.decoded[m.decoded];
            return reader_.span(m.name_at + 1, m.name_end - 1);
        };
        std::vector<member>& members = object.members;
        std::stable_sort(members.begin(), members.end(),
                         [&](const member& a, const member& b) { return name(a) < name(b); });
        size_t kept = 0;
        for (size_t k = 0; k < members.size(); ++k) {
            if (k + 1 < members.size() && name(members[k]) == name(members[k + 1])) continue;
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
        const std::string_view name = reader_.span(m.name_at, m.name_end);
        put(string_kept_as_is(name) ? name : written_anew(name));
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
            return;
        }
        hand_on();
        if (!stopped_) stopped_ = !write_(text);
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
    if (text.size() >= UINT32_MAX) {  // past what a member's offsets can hold
        return write(json::parse(text).dump(-1, ' ', false, json::error_handler_t::replace));
    }
    return sorted_writer(text, write).write();
}

void append_sorted_json_text(std::string_view text, std::string& out) {
    write_sorted_json_text(text, [&out](std::string_view piece) {
        out.append(piece);
        return true;
    });
}
