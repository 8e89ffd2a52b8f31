/*
 * Reads one named string member of a JSON value, leniently or as required.
 */
#include "common/json_members.h"

#include <stdexcept>

std::string json_string_or_empty(const nlohmann::json& value, const std::string& name) {
    if (!value.is_object()) return "";
    const auto it = value.find(name);
    if (it == value.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

std::string json_string_required(const nlohmann::json& value, const std::string& name) {
    if (value.is_object()) {
        const auto it = value.find(name);
        if (it != value.end() && it->is_string()) return it->get<std::string>();
    }
    // Reached alike for a non-object value, an absent member and a non-string one.
    throw std::runtime_error("missing \"" + name + "\"");
}
