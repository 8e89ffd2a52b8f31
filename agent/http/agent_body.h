// The JSON bodies of the /agent routes. Every body, and every JSON text inside one that a route parses (a tool
// call's "arguments" given as text), passes the nesting limit of common/body_nesting.h before it is parsed, so no
// member, read or ignored, can carry a value that a save, a copy or a tool would handle level by level.
//
// A parsed body takes many times its bytes when its text is dense with small values (some 26 times for a body of
// empty arrays), so a parse keeps only the top-level members its route reads (the others are dropped while they are
// parsed and cost nothing), and what it keeps is charged to a parse budget that all /agent routes share: its memory
// is counted first without building anything, then taken from the budget (waiting for room as the API routes' body
// budget does), then built, and given back when the parsed body goes. One parse may take at most half the budget,
// so the two parses of one request (a tool call and its "arguments" text) always fit together.
//
// Threads and locking: the budget's own mutex guards its count; the rest works on the caller's values. Safe from any
// worker thread.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/bounded_json_parse.h"
#include "server/request_body.h"

// Memory that the parsed /agent bodies may take at once, and the most that one of them may take.
inline constexpr size_t agent_parse_budget_bytes = size_t{128} << 20;
inline constexpr size_t agent_parse_limit_bytes = agent_parse_budget_bytes / 2;

// A parsed body, holding its share of the parse budget for as long as it lives.
struct agent_body {
    nlohmann::json value;
    body_budget_hold hold;
};

// A body refused before it was built, with the HTTP status a route answers it with: 413 when its parsed value
// would take more than agent_parse_limit_bytes, 503 when the budget had no room for it in time.
class agent_body_refused : public std::runtime_error {
public:
    agent_body_refused(int status, const std::string& text) : std::runtime_error(text), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// The parsed value of `text`, keeping of a top-level object only the members `keep` names (everything when it is
// empty; see common/bounded_json_parse.h). Throws std::runtime_error "request body nested deeper than 128 levels"
// when the text nests deeper than the limit, the JSON library's parse error when it is no JSON, and
// agent_body_refused: 413 "request body would take more than 64 MB of memory once parsed", or 503 "the server is
// busy reading other large requests; try again later" after waiting request_body_wait for room.
agent_body parse_agent_body(const std::string& text, const json_member_filter& keep = {});

// The status of an /agent route's error reply for `error`: the refusal's own status for agent_body_refused, else
// 400.
int agent_error_status(const std::exception& error);
