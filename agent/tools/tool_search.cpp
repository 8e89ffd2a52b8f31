/*
 * Lowers ASCII capitals in both the entry's compact JSON text and the query, then reports a match
 * on the first query word that occurs as a substring.
 */
#include "agent/tools/tool_search.h"

#include <sstream>

namespace {

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

bool matches_any_word(const nlohmann::json& entry, const std::string& query) {
    if (query.empty()) return true;
    // The replace handler keeps invalid UTF-8 in an entry from throwing during the dump.
    const std::string text = ascii_lower(entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    std::istringstream words(ascii_lower(query));
    std::string word;
    while (words >> word) {
        if (text.find(word) != std::string::npos) return true;
    }
    return false;
}
