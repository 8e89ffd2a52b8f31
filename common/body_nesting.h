// A limit on how deeply a JSON body from a client may nest. The chat library turns messages into the template
// engine's values, tool schemas into grammars and template arguments into template values by recursion, with no
// guard of its own, and a saved settings value is written back pretty-printed with one indent per level, so a body
// nested thousands of levels deep could exhaust a worker's stack or grow a file quadratically. Real requests,
// settings and schemas stay far below the limit.
#pragma once

#include <cstddef>
#include <string_view>

// Deepest nesting accepted in a request body, and in the JSON text of a tool call's arguments.
inline constexpr size_t request_nesting_limit = 128;

// The refusal's text: "request body nested deeper than 128 levels".
[[noreturn]] void throw_body_too_deep();

// Throws std::runtime_error with the refusal's text when the JSON text nests deeper than the limit anywhere, whatever
// the member (the body's own object is level 1). A byte scan that counts brackets outside strings, cheap enough to
// run before anything parses the body; the text need not be valid JSON (the parser reports that). Safe from any
// thread.
void check_body_nesting(std::string_view text);
