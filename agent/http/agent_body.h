// The JSON bodies of the /agent routes. Every body, and every JSON text inside one that a route parses (a tool
// call's "arguments" given as text), passes the nesting limit of common/body_nesting.h before it is parsed, so no
// member, read or ignored, can carry a value that a save, a copy or a tool would handle level by level.
//
// No state; safe from any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// The parsed value of `text`. Throws std::runtime_error "request body nested deeper than 128 levels" when the text
// nests deeper than the limit, else the JSON library's parse error.
nlohmann::json parse_agent_body(const std::string& text);
