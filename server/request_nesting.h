// The nesting limit of the API routes' request bodies (common/body_nesting.h), applied to the parts of a parsed body
// that the chat library reads: messages, tools and the JSON text of tool-call arguments.
#pragma once

#include <nlohmann/json.hpp>

#include "common/body_nesting.h"

// Throws the refusal of common/body_nesting.h when the JSON text of a tool call's "arguments" in a message (JSON
// inside a string, which the body scan skips and the chat library parses for the template) nests deeper than the
// limit, or when "messages" or "tools" do (a body made by a mapping, whose text was never scanned). Walks without
// recursion; safe from any thread.
void check_request_nesting(const nlohmann::json& body);
void check_request_nesting(const nlohmann::ordered_json& body);
