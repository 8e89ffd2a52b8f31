// The string members of a JSON object, read leniently or as required. No state between calls; reentrant.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// The member's string when `value` is an object holding member `name` as a string; "" in every other case.
std::string json_string_or_empty(const nlohmann::json& value, const std::string& name);
// The same test; throws std::runtime_error `missing "name"` when the member is absent or not a string.
std::string json_string_required(const nlohmann::json& value, const std::string& name);
