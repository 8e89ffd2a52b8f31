/*
 * Splits text at every separator without merging runs, so n separators always give n+1 parts,
 * empty ones included; split_lines drops the one empty part that a trailing separator leaves.
 */
#include "platform/split_text.h"

std::vector<std::string> split_text(std::string_view text, char separator) {
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        const size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            parts.emplace_back(text.substr(start));
            return parts;
        }
        parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::vector<std::string> split_lines(std::string_view text, char separator) {
    std::vector<std::string> lines = split_text(text, separator);
    // split_text always returns at least one part, so back() is valid; "a\nb\n" gives a and b.
    if (lines.back().empty()) lines.pop_back();
    return lines;
}

std::vector<std::string> path_list_entries(std::string_view list) { return split_text(list, ':'); }
