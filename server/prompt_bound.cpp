#include "server/prompt_bound.h"

#include <vector>

#include "server/request_body.h"

namespace {

// The part of the working memory that does not grow with the prompt (the template's own renderings).
constexpr size_t working_bytes_base = size_t{1} << 20;
// Per value: its tree node, the template engine's value and the text and tokens it becomes.
constexpr size_t bytes_per_value = 512;
// Per byte of text in words of ordinary length: the rendered copies, the tokenizer's code points and words, and
// about one token per three bytes. Vocabularies that merge whole fragments take about twice that.
constexpr size_t bytes_per_word_byte = 40;
constexpr size_t bytes_per_fragment_byte = 96;
// Per digit, which most tokenizers keep as a token of its own.
constexpr size_t bytes_per_digit = 128;
// Per byte of a run longer than `long_run_bytes` without a blank (or of blanks only): the tokenizer merges such a
// run as one word, with a symbol and merge-queue entries for every byte.
constexpr size_t long_run_bytes = 32;
constexpr size_t bytes_per_long_run_byte = 176;

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

prompt_too_large::prompt_too_large()
    : std::runtime_error("the messages and tools of this request need more than " +
                         std::to_string(request_body_budget >> 20) +
                         " MB of memory to render and count; send less text") {}

bool is_prompt_member(const std::string& name) {
    return name == "messages" || name == "tools" || name == "system";
}

void prompt_meter::add_text(std::string_view text) {
    const size_t ordinary = room_.splits_words ? bytes_per_word_byte : bytes_per_fragment_byte;
    size_t i = 0;
    while (i < text.size()) {
        // One run of blanks, or of anything else.
        const bool blank = is_blank(static_cast<unsigned char>(text[i]));
        size_t end = i;
        size_t digits = 0;
        while (end < text.size() && is_blank(static_cast<unsigned char>(text[end])) == blank) {
            digits += text[end] >= '0' && text[end] <= '9';
            ++end;
        }
        const size_t run = end - i;
        if (run > long_run_bytes)
            text_cost_ += run * bytes_per_long_run_byte;
        else
            text_cost_ += digits * bytes_per_digit + (run - digits) * ordinary;
        i = end;
    }
}

size_t prompt_meter::working_bytes() const {
    return working_bytes_base + text_cost_ + values_ * bytes_per_value;
}

size_t prompt_working_bytes(const nlohmann::ordered_json& body, const prompt_room& room) {
    using json = nlohmann::ordered_json;
    prompt_meter meter(room);
    if (!body.is_object()) return meter.working_bytes();
    std::vector<const json*> pending;
    for (auto it = body.begin(); it != body.end(); ++it) {
        if (!is_prompt_member(it.key())) continue;
        meter.add_text(it.key());
        meter.add_value();
        pending.push_back(&it.value());
    }
    while (!pending.empty()) {
        const json& value = *pending.back();
        pending.pop_back();
        if (value.is_string()) {
            meter.add_text(value.get_ref<const std::string&>());
            continue;
        }
        meter.add_value();
        if (value.is_object()) {
            for (auto it = value.begin(); it != value.end(); ++it) {
                meter.add_text(it.key());
                meter.add_value();
                pending.push_back(&it.value());
            }
        } else if (value.is_array()) {
            for (const json& element : value) pending.push_back(&element);
        }
    }
    return meter.working_bytes();
}

size_t prompt_reading_bytes(size_t body_bytes) {
    // Every value takes at least two bytes of the body ("0," or "[]"), every byte of text at most the cost of a
    // long run.
    constexpr size_t most_per_byte = bytes_per_value / 2 > bytes_per_long_run_byte ? bytes_per_value / 2
                                                                                    : bytes_per_long_run_byte;
    return working_bytes_base + body_bytes * most_per_byte;
}
