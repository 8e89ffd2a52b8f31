// What a chat request's prompt must cost at the least, known before the template renders it. Rendering and
// tokenising take many times the text they handle (the template engine's values of every message and schema, the
// rendered text and its copies, the tokenizer's words and symbols), so a request whose messages and tools could
// never fit the context is refused before any of that, and the memory of the others is taken from the body budget
// (request_body.h) while they are rendered.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// The context that a prompt must fit, as the engine has it.
struct prompt_room {
    size_t longest_token_bytes = 1;  // bytes of the vocabulary's longest token
    int32_t n_ctx = 0;
};

// The members of a body (of either dialect) whose text goes into the prompt.
bool is_prompt_member(const std::string& name);

// Bytes of text that the body's "messages" and "tools" carry, at the least: every string and member name, and one
// byte for each number, boolean, null, container and member separator (their compact JSON without quotes and
// escapes, roughly). Walks without recursion. A parse counts the same while it builds the value
// (parse_request_body, request_body.h), so that a body far too large for the context is never built whole.
size_t prompt_text_bytes(const nlohmann::ordered_json& body);

// Throws std::runtime_error "prompt is N tokens, the context is M (mivra serve -c)" when `text_bytes` of text cannot
// become fewer than n_ctx tokens, no token being longer than `longest_token_bytes`. N is the fewest tokens the text
// can become: the text is the one the count after rendering gives, so a client meets a single message.
void check_prompt_can_fit(size_t text_bytes, const prompt_room& room);

// Memory that rendering and tokenising `text_bytes` of messages and tools takes at the peak, at the most (measured
// on the chat library with schemas of numbers, the costliest text per byte).
size_t prompt_working_bytes(size_t text_bytes);

// The working memory that a body of `body_bytes` may need for its prompt: its text is no longer than the body, nor
// than the context can hold (the parse refuses more), so prompt_working_bytes of the smaller.
size_t prompt_reading_bytes(size_t body_bytes, const prompt_room& room);
