// What reading a chat request's prompt costs in memory, known before the template renders it. Rendering and
// tokenising take many times the text they handle (the template engine's values of every message and schema, the
// rendered text and its copies, the tokenizer's words, symbols and merge queue), so a body takes that working memory
// from the body budget (request_body.h) with its bytes, from its read until its prompt is tokenised, and a body whose
// prompt would need more than the whole budget is refused while it is parsed, before anything renders it. The cost
// depends on the text alone, never on the context length: a prompt too long for the context is refused once its
// tokens are counted, with their true number.
//
// Pure functions and a plain value; safe from any thread.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// What the engine's tokenizer does with a text, as far as its memory goes.
struct prompt_room {
    // The tokenizer cuts the text into words before it merges (byte-pair vocabularies): a word of ordinary length
    // costs little. Otherwise every fragment between special tokens is merged whole.
    bool splits_words = true;
};

// The refusal of a prompt whose reading would take more than the body budget (status 413).
class prompt_too_large : public std::runtime_error {
public:
    prompt_too_large();
};

// The members of a body (of either dialect) whose text goes into the prompt.
bool is_prompt_member(const std::string& name);

// The working memory that rendering and tokenising a prompt takes at the peak, at the most, added up over its
// text and values as the body is parsed (measured on the chat library and the tokenizer: prose, code, numbers,
// long words and schemas of numbers, the costliest per byte).
class prompt_meter {
public:
    explicit prompt_meter(const prompt_room& room) : room_(room) {}

    // A string or a member name of a prompt member.
    void add_text(std::string_view text);
    // A number, boolean, null, array or object of a prompt member (a member name counts as one too).
    void add_value() { values_ += 1; }

    size_t working_bytes() const;

private:
    prompt_room room_;
    size_t text_cost_ = 0;  // the text's share, in bytes
    size_t values_ = 0;
};

// The working memory of the prompt members of a parsed body, as a meter adds it up while the body is parsed
// (parse_request_body, request_body.h). Walks without recursion.
size_t prompt_working_bytes(const nlohmann::ordered_json& body, const prompt_room& room);

// The most working memory that the prompt of a body of `body_bytes` may need, whatever the body holds: what its
// read takes from the budget before it is parsed.
size_t prompt_reading_bytes(size_t body_bytes);
