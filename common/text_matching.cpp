/*
 * Byte-level helpers: cut_middle keeps both ends of an overlong text around a count of the bytes
 * cut, glob_match is a wildcard match with backtracking, and the slash splitters reuse split_lines
 * with '/' as the line end.
 */
#include "common/text_matching.h"

#include <cctype>

#include "platform/split_text.h"

std::string cut_middle(const std::string& text, size_t limit) {
    if (text.size() <= limit) return text;
    // An odd limit keeps one byte less than it: limit 5 gives half 2, so 2 bytes are kept at each
    // end.
    const size_t half = limit / 2;
    return text.substr(0, half) + "\n[... " + std::to_string(text.size() - 2 * half) + " characters cut ...]\n" +
           text.substr(text.size() - half);
}

bool glob_match(std::string_view pattern, std::string_view name) {
    auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
    constexpr size_t none = static_cast<size_t>(-1);
    // star is the last '*' seen and mark the name position it stretches to; on a mismatch it takes
    // one byte more. For 'a*c' on 'abxc', the star grows over 'b' and 'x' until 'c' matches.
    size_t p = 0, n = 0, star = none, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '?') {
            ++p, ++n;
        } else if (p < pattern.size() && lower(pattern[p]) == lower(name[n])) {
            ++p, ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = n;
        } else if (star == none) {
            return false;
        } else {
            n = ++mark;
            p = star + 1;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::vector<std::string> split_slash(std::string_view text) { return split_lines(text, '/'); }

void split_slash_nonempty(std::string_view text, std::vector<std::string>& parts) {
    for (std::string& part : split_slash(text)) {
        if (!part.empty()) parts.push_back(std::move(part));
    }
}
