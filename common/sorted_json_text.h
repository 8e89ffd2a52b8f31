// JSON text written anew, compact and with the members of every object in ascending key order, exactly as the JSON
// library writes the value it parses from the text (nlohmann::json::parse, then dump with no indentation, raw UTF-8
// and invalid UTF-8 replaced), but without building that value: a parsed value takes up to some 25 times its text,
// this takes the text itself and, for each object on the way from the top to the value being written, a list of
// its members (16 bytes each), and the written text not yet handed on (below 128 KiB). Arrays are written as they
// are read. Nothing of the text is copied or decoded whole: strings with escapes (values and names) are decoded and
// escaped again as the library does a piece at a time, names are compared by their decoded bytes without keeping
// them, and a long number is read from a copy of its first digits (common/json_text_scan.h).
//
// The text is read again for each object that contains a part of it, so the time is its length times the number of
// objects nested around its deepest part.
//
// Free functions; no state. Safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/json_text_scan.h"

// Takes one piece of written text; returns false to stop the writing.
using sorted_json_sink = std::function<bool(std::string_view piece)>;

// Appends to `out` the text nlohmann::json::parse(text).dump(-1, ' ', false, error_handler_t::replace) would give.
// REQUIRES: `text` is one JSON value that the library parses (strict; nlohmann::json::accept(text) is true). Other
// text gives some output, or the library's parse error, without reading outside `text`.
void append_sorted_json_text(std::string_view text, std::string& out);

// The most memory the writing takes beside the text, for a text whose scan (scan_json_text) accepted it.
size_t sorted_json_working_bytes(const json_text_scan& scan);

// The same text handed to `write` in pieces of about 64 KiB as it is written, so that it is never held whole.
// Returns false as soon as `write` does (nothing more is written), true when all of it was taken.
bool write_sorted_json_text(std::string_view text, const sorted_json_sink& write);
