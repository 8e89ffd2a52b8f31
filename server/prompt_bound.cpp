#include "server/prompt_bound.h"

#include <algorithm>
#include <cstring>

#include "common/json_text_scan.h"
#include "common/text_encoding.h"
#include "server/request_body.h"

namespace {

// What the chat library and the tokenizer take, measured with the templates of the pinned tree (Qwen3, gpt-oss,
// DeepSeek V3.1, GLM 4.6, Llama 3.3, Kimi K2, MiniMax M2, Qwen3 Coder) and with some margin over the costliest.
// The part of the working memory that does not grow with the prompt (the template's own renderings).
constexpr size_t working_bytes_base = size_t{2} << 20;
// Per byte of text: the library's copies in its three renderings (12.6 to 15.7 measured for messages, 12.6 to 16.8
// for the text of tools).
constexpr size_t render_bytes_per_message_byte = 16;
constexpr size_t render_bytes_per_tool_byte = 18;
// Per value (a string, number, boolean, null, array, object or member name): its tree node and the library's
// values of it (334 measured per number of a tool's parameters).
constexpr size_t bytes_per_value = 512;
// Per message on top of its values: the library's message and its values in each rendering (4.1 to 4.7 KB).
constexpr size_t bytes_per_message = 6u << 10;
// Per tool, and per square of the tools: the parser of each tool's arguments and the choice among them (about 50 KB
// per tool and 23 to 36 bytes per square measured).
constexpr size_t bytes_per_tool = 64u << 10;
constexpr size_t bytes_per_tool_square = 32;
// Per square of the properties of one schema in a tool: the parser's choices of its arguments (14 to 45 measured).
constexpr size_t bytes_per_property_square = 48;
// While the prompt is tokenised: per byte of the prompt, its copies and the tokens kept (four bytes a token at most
// a token a byte); per byte of the piece handed to the tokenizer, its words (up to one a byte, of digits or
// punctuation, about 80 bytes each) or the merges of a word that fills it (up to 115).
constexpr size_t tokenizing_bytes_per_prompt_byte = 8;
constexpr size_t tokenizing_bytes_per_piece_byte = 128;
// Per byte of a body while it is parsed, besides the body itself: its tree (up to 24 measured, for arrays of
// numbers).
constexpr size_t parse_bytes_per_body_byte = 32;

// The length of `text` as JSON writes it inside quotes (a template that writes a value with tojson).
size_t escaped_length(std::string_view text) {
    size_t n = 0;
    for (const char c : text) n += json_escaped_byte_length(static_cast<unsigned char>(c));
    return n;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string literal that starts at `at` (its opening quote), just past its closing quote.
size_t string_end(std::string_view text, size_t at) {
    for (size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') ++i;
        else if (text[i] == '"') return i + 1;
    }
    return text.size();
}

// The length of a string literal's decoded text as a template writes it inside a JSON string (escaped_length).
size_t escaped_literal_length(std::string_view quoted) {
    size_t n = 0;
    json_string_bytes bytes(quoted);
    for (int b; (b = bytes.next()) >= 0;) n += json_escaped_byte_length(static_cast<unsigned char>(b));
    return n;
}

bool names_prompt_member(std::string_view quoted, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        if (!is_prompt_member(key)) continue;
        const std::string literal = "\"" + std::string(key) + "\"";
        if (json_string_compare(quoted, literal) == 0) return true;
    }
    return false;
}

size_t tokenizing_bytes(size_t prompt_bytes, size_t piece_bytes) {
    return working_bytes_base + prompt_bytes * tokenizing_bytes_per_prompt_byte +
           piece_bytes * tokenizing_bytes_per_piece_byte;
}

}  // namespace

prompt_too_large::prompt_too_large()
    : std::runtime_error("the messages and tools of this request need more than " +
                         std::to_string(prompt_working_limit >> 20) +
                         " MB of memory to render and count; send less text") {}

bool is_prompt_member(const std::string& name) {
    return name == "messages" || name == "tools" || name == "system";
}

void prompt_meter::key(int depth, std::string_view name) {
    if (depth == 1) section_ = name == "tools" ? section::tools : section::messages;
    if (!properties_.empty() && properties_.back().keys_depth == depth) {
        // The n-th property of a schema adds the difference of the squares of n and n - 1.
        const size_t n = ++properties_.back().count;
        structure_bytes_ += bytes_per_property_square * (2 * n - 1);
    }
    add_text(name);
    properties_key_depth_ = section_ == section::tools && name == "properties" ? depth : -1;
}

void prompt_meter::text(std::string_view text) {
    properties_key_depth_ = -1;
    add_text(text);
}

void prompt_meter::add_text(std::string_view text) {
    const size_t bytes = escaped_length(text);
    text_bytes_ += bytes;
    render_bytes_ += bytes * (section_ == section::tools ? render_bytes_per_tool_byte : render_bytes_per_message_byte);
    values_ += 1;
    // The longest stretch between cut places. A template writes the tools with their line breaks escaped, so only
    // the places before spaces count there.
    size_t last = 0;
    for (size_t at = 1; at < text.size(); ++at) {
        if (!is_cut_place(text, at, room_.cuts)) continue;
        if (section_ == section::tools && text[at - 1] == '\n') continue;
        longest_stretch_ = std::max(longest_stretch_, at - last);
        last = at;
    }
    longest_stretch_ = std::max(longest_stretch_, text.size() - last);
    stack_bytes_ = std::max(stack_bytes_, tokenizing_stack_bytes(room_.guard, text, section_ == section::tools));
}

void prompt_meter::scalar() {
    properties_key_depth_ = -1;
    values_ += 1;
}

void prompt_meter::open(int depth, bool object) {
    values_ += 1;
    // A message (or an Anthropic content block, which may become one), or a tool.
    if (object && depth == 2 && section_ == section::messages) messages_ += 1;
    if (object && depth == 4 && section_ == section::messages) messages_ += 1;
    if (object && depth == 2 && section_ == section::tools) {
        const size_t n = ++tools_;
        structure_bytes_ += bytes_per_tool + bytes_per_tool_square * (2 * n - 1);
    }
    if (object && properties_key_depth_ == depth) properties_.push_back({depth + 1, 0});
    properties_key_depth_ = -1;
}

void prompt_meter::close(int depth, bool object) {
    properties_key_depth_ = -1;
    if (object && !properties_.empty() && properties_.back().keys_depth == depth + 1) properties_.pop_back();
}

size_t prompt_meter::working_bytes() const {
    // A text tokenised whole is one piece; otherwise a piece ends at the first cut place after its size.
    const size_t piece = room_.cuts == piece_cuts::none
                             ? text_bytes_
                             : std::min(text_bytes_, piecewise_tokenizer::default_piece_bytes + longest_stretch_);
    // Rendering and tokenising come one after the other: the larger of the two.
    const size_t rendering = working_bytes_base + render_bytes_;
    return std::max(rendering, tokenizing_bytes(text_bytes_, piece) + stack_bytes_) + values_ * bytes_per_value +
           messages_ * bytes_per_message + structure_bytes_;
}

size_t prompt_reading_bytes(size_t body_bytes) { return working_bytes_base + body_bytes * parse_bytes_per_body_byte; }

size_t prompt_tokenizing_bytes(std::string_view prompt, const piecewise_tokenizer& tokenizer) {
    return tokenizing_bytes(prompt.size(), tokenizer.longest_piece(prompt)) +
           tokenizing_stack_bytes(tokenizer.guard(), prompt);
}

void check_prompt_tokenizing(std::string_view prompt, const piecewise_tokenizer& tokenizer) {
    if (prompt_tokenizing_bytes(prompt, tokenizer) > prompt_working_limit) throw prompt_too_large();
}

size_t prompt_measure_floor(std::string_view body, std::initializer_list<const char*> keys) {
    if (body.size() >= 3 && std::memcmp(body.data(), "\xEF\xBB\xBF", 3) == 0) body.remove_prefix(3);
    size_t text = 0, values = 0;
    size_t depth = 0;
    bool expecting_name = false;  // the next string at depth 1 names a top-level member
    bool in_prompt = false;       // inside the value of a top-level prompt member
    for (size_t i = 0; i < body.size();) {
        const char c = body[i];
        if (is_space(c) || c == ':') {
            ++i;
        } else if (c == ',') {
            expecting_name = depth == 1;
            ++i;
        } else if (c == '{' || c == '[') {
            if (in_prompt) ++values;
            ++depth;
            expecting_name = depth == 1 && c == '{';
            ++i;
        } else if (c == '}' || c == ']') {
            if (depth > 0) --depth;
            if (depth <= 1) in_prompt = false;
            ++i;
        } else if (c == '"') {
            const size_t end = string_end(body, i);
            const std::string_view quoted = body.substr(i, end - i);
            if (depth == 1 && expecting_name) {
                in_prompt = names_prompt_member(quoted, keys);
                expecting_name = false;
            }
            if (in_prompt) {
                text += escaped_literal_length(quoted);
                ++values;
            }
            // A top-level member's scalar value ends the member.
            i = end;
        } else {
            // A number or a literal.
            if (in_prompt) ++values;
            while (i < body.size() && !is_space(body[i]) && std::strchr(",:]}", body[i]) == nullptr) ++i;
        }
    }
    // The renderings take at the least the text as a message's text; each string, number, literal and container is a
    // value.
    const size_t most = SIZE_MAX / 4;
    return working_bytes_base + std::min(text, most / render_bytes_per_message_byte) * render_bytes_per_message_byte +
           std::min(values, most / bytes_per_value) * bytes_per_value;
}
