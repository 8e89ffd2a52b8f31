// What reading a chat request's prompt costs in memory, known before the template renders it. Rendering and
// tokenising take many times the text they handle: the chat library renders the template three times per prompt
// (the prompt, then the prompt without and with the generation prompt, side by side), each time with values of every
// message and schema and copies of the text, and builds a parser for the tools' arguments whose size grows with the
// square of the tools and of the properties of each schema; the tokenizer takes the words of the piece it is handed
// (piecewise_tokenizer.h). So a body takes that working memory from the body budget (request_body.h), from its
// parse until its prompt is tokenised. A prompt that needs more than the whole budget (800 tools with their schemas,
// a long paragraph with no place to cut it) takes the whole budget and so is read alone, while other bodies wait;
// only a body whose prompt would need more than prompt_working_limit is refused with 413 while it is parsed, before
// anything renders it. The rendered prompt is measured again before it is tokenised: one whose pieces would need
// more than that is refused too. The cost depends on the body alone, never
// on the context length: a prompt too long for the context is refused once its tokens are counted, with their true
// number.
//
// Pure functions and a plain value; safe from any thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/piecewise_tokenizer.h"

// What the engine's tokenizer does with a text, as far as its memory goes.
struct prompt_room {
    piece_cuts cuts = piece_cuts::words;  // where its texts are cut into pieces (none: tokenised whole)
    tokenizer_guard guard;                // the stack its words take (tokenizer_guard.h)
};

// The most working memory that reading one prompt may take: twice the body budget. A prompt past the budget runs
// alone (its hold takes the whole budget), so this is what one such request adds to the memory of the server.
inline constexpr size_t prompt_working_limit = size_t{128} << 20;

// The refusal of a prompt whose reading would take more than prompt_working_limit (status 413).
class prompt_too_large : public std::runtime_error {
public:
    prompt_too_large();
};

// The members of a body (of either dialect) whose text goes into the prompt.
bool is_prompt_member(const std::string& name);

// The working memory that rendering and tokenising a body's prompt takes at the peak, at the most, added up over the
// prompt members' parse events as the body is parsed (parse_request_body, request_body.h). Measured on the chat
// library with the templates of the pinned tree (prose, code, CJK, digits, long words and blank runs, numbers,
// many messages, many tools, schemas of many properties) and on the tokenizer.
class prompt_meter {
public:
    explicit prompt_meter(const prompt_room& room) : room_(room) {}

    // The JSON library's parse events of a prompt member, in order, each with the depth the library gives it: the
    // member's own name at depth 1 first.
    void key(int depth, std::string_view name);
    void text(std::string_view text);  // a string value
    void scalar();                     // a number, boolean or null
    void open(int depth, bool object);
    void close(int depth, bool object);

    size_t working_bytes() const;

private:
    enum class section { messages, tools };
    void add_text(std::string_view text);

    struct property_count {
        int keys_depth;  // the depth of the properties' names
        size_t count;
    };

    prompt_room room_;
    section section_ = section::messages;
    int properties_key_depth_ = -1;  // the depth of a "properties" key whose value has not opened yet
    std::vector<property_count> properties_;  // the "properties" objects of tool schemas being parsed
    size_t render_bytes_ = 0;    // the text's share of the renderings
    size_t text_bytes_ = 0;      // the text as a template writes it (JSON escapes counted)
    size_t longest_stretch_ = 0; // the longest text between two cut places (piecewise_tokenizer.h)
    size_t stack_bytes_ = 0;     // the stack that tokenising the text's longest run without a blank takes
    size_t values_ = 0;
    size_t messages_ = 0;
    size_t tools_ = 0;
    size_t structure_bytes_ = 0; // the tools' parsers: per tool, and the squares of tools and properties
};

// The most working memory that reading and parsing a body of `body_bytes` takes besides its text (its parsed tree),
// whatever it holds: what its read takes from the budget with its bytes, before it is parsed and measured.
size_t prompt_reading_bytes(size_t body_bytes);

// The least that the prompt meter would measure for `body` (a text that the JSON library's strict parse accepts) read
// with the members `keys`: its base, the text of the prompt members' strings (names too) as a message's renderings
// take it, and their values. One pass over the text that keeps none of its strings, so that a body whose prompt is
// surely too large is refused before its parse copies it (the parser keeps a string twice over while it reads it).
size_t prompt_measure_floor(std::string_view body, std::initializer_list<const char*> keys);

// The working memory of tokenising a rendered `prompt` with `tokenizer`: the prompt's copies, the tokens kept, the
// tokenizer's words of its longest piece and the stack its longest run without a blank takes.
size_t prompt_tokenizing_bytes(std::string_view prompt, const piecewise_tokenizer& tokenizer);

// Throws prompt_too_large when tokenising the rendered `prompt` would take more than the whole body budget (its text
// could not be cut into pieces small enough).
void check_prompt_tokenizing(std::string_view prompt, const piecewise_tokenizer& tokenizer);
