// Parsing JSON from clients and other programs within a bound on the memory of the value it builds. A parsed value
// takes many times the bytes of its text where the text is dense with small values (a two-byte number becomes a
// value of sixteen bytes plus its array's spare room, an empty object some eighty), so a parse that keeps whatever
// a text holds can take 20 to 35 times its size. Here the parse counts the memory of what it builds, refuses once
// that passes a bound, and can drop the members of a top-level object that its caller never reads while it parses
// them, so that they cost nothing. The count is an estimate from the sizes of the JSON library's values and of the
// C++ library's strings, maps and vectors on a 64-bit system, rounded up as the allocator does; it errs high.
//
// The parse is an event parser of the JSON library building the value with an explicit stack: the library's own
// parse callback, which can drop members too, searches a container for a dropped element each time one of its
// container elements ends, so an array of many objects costs time in the square of its length. Not counted: the
// library's reader keeps the text it reads between two strings, numbers or literals (brackets, commas, spaces), so
// a long run of empty containers costs up to about its length again while it is read.
//
// Free functions; no state. Safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Which members of a top-level object a parse keeps: a name for which it returns false is dropped with its value.
// A parse with a filter also drops every element of a top-level array (a caller that reads members gets no use of
// them). An empty filter keeps everything.
using json_member_filter = std::function<bool(const std::string& name)>;

// A filter that keeps exactly the members named.
json_member_filter json_members_named(std::initializer_list<std::string_view> names);

// Thrown when the value a parse would build takes more than its bound.
class json_too_large : public std::runtime_error {
public:
    explicit json_too_large(size_t max_bytes);
    size_t max_bytes() const { return max_bytes_; }

private:
    size_t max_bytes_;
};

// The memory that parse_json_within would build for `text` with `keep`, counted without building anything: the
// text is read once and no value but the one string being read is held. Throws the JSON library's parse error,
// with the text that nlohmann::json::parse gives, when the text is not JSON.
size_t parsed_json_bytes(std::string_view text, const json_member_filter& keep = {});

// The value of `text`, as nlohmann::json::parse gives it (strict, exceptions on; of duplicate members the last one
// stays), without the members that `keep` drops. Throws json_too_large as soon as what it has built would pass
// `max_bytes`, and the JSON library's parse error for a text that is not JSON (whichever comes first in the text).
nlohmann::json parse_json_within(std::string_view text, size_t max_bytes, const json_member_filter& keep = {});
