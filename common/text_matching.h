// Text matching and cutting shared by every front end: a file-name wildcard match, the NUL test, cutting long texts
// in the middle and '/' splitting.
//
// Narrow strings hold UTF-8 text or raw bytes; every length is counted in bytes.
// None of these functions keeps state between calls: all are reentrant and safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The text unchanged when it is at most `limit` bytes; otherwise its first limit/2 bytes, "\n[... N characters
// cut ...]\n" and its last limit/2 bytes, N being the number of bytes left out. Cuts bytes, not characters.
std::string cut_middle(const std::string& text, size_t limit);

// Whole-name wildcard match over bytes, ASCII case-blind: '?' is any one byte, '*' any run of bytes.
bool glob_match(std::string_view pattern, std::string_view name);

// True when the text holds a byte of value 0.
bool contains_nul(std::string_view text);

// The parts between '/' characters, read like lines ended by '/': empty parts kept, the text after the last '/'
// only when it is not empty ('a//b/' gives a, "", b; '/' gives ""; '' gives nothing).
std::vector<std::string> split_slash(std::string_view text);
// The same reading, appending only the non-empty parts to `parts` (which is not cleared).
void split_slash_nonempty(std::string_view text, std::vector<std::string>& parts);
