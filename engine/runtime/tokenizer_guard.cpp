#include "engine/runtime/tokenizer_guard.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/text_encoding.h"
#include "engine/runtime/model_keys.h"
#include "engine/runtime/tokenizer_text.h"
#include "llama.h"
#include "platform/free_memory.h"
#include "platform/own_stack.h"

namespace {

// Texts of this many code points, and of this many, measure how the stack grows with a word: the difference of the
// two depths over the difference of the lengths. Short enough that the slowest expressions (superbpe's look-ahead
// over digits, which is quadratic) take a fraction of a second.
constexpr size_t probe_short = 512;
constexpr size_t probe_long = 2048;
// The stack each measuring thread gets: 4 KB for each code point of the longer texts, ten times what they take here
// (sanitizer builds included), and little enough to map under a limit of the address space.
constexpr size_t probe_stack_bytes = size_t{8} << 20;
// What a code point is taken to cost when no stack could be mapped to measure it (a limit of the address space): more
// than any expression of the library takes. The calls themselves will hardly find stacks either, and fail as such.
constexpr size_t unmeasured_stack_bytes_per_code_point = 1024;
// A growth below this many bytes per code point is no recursion (pages the tokenizer's buffers happen to reach).
constexpr size_t recursion_floor = 16;
// A call whose text needs no more than this runs on the calling thread, whose stack has room for it beside its own
// use; a deeper one gets a stack of its own, this much larger than the text needs.
constexpr size_t inline_stack_bytes = size_t{64} << 10;
constexpr size_t own_stack_headroom = size_t{1} << 20;

// The kinds of character the expressions treat apart, each as a unit repeated into one run: letters of one case and
// of both, of several scripts, marks, digits, punctuation, symbols, emoji, blanks (tabs and line breaks: a run of
// spaces is what the "whitespace" pre-tokenizer cannot take), a joiner and a byte that is no UTF-8.
const char* const probe_units[] = {
    "a", "abcdefghij", "ABCDEFGHIJ", "AbCdEfGhIj", "ACGT", "0123456789", "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~",
    "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97", "\xe3\x81\x82\xe3\x81\x84", "\xed\x95\x9c\xea\xb5\xad",
    "\xd0\xb0\xd0\xb1\xd0\xb2", "\xd8\xb9\xd8\xb1\xd8\xa8", "e\xcc\x81", "\xf0\x9f\x98\x80", "\xe3\x80\x82",
    "\t", "\n", "\xe3\x80\x80", "\xe2\x80\x8d", "\xff",
};
// Words separated by single spaces: a run for the expressions that join letters across them.
constexpr const char* spaced_words_unit = "ab ";

bool is_ascii_blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// How many bytes of stack a code point of `unit`, repeated into one run, takes while the tokenizer reads the run.
size_t stack_growth(const llama_vocab* vocab, std::string_view unit) {
    size_t depth[2] = {0, 0};
    size_t length[2] = {0, 0};
    const size_t sizes[2] = {probe_short, probe_long};
    for (int k = 0; k < 2; ++k) {
        const std::string text = repeated_into_run(unit, sizes[k]);
        length[k] = tokenizer_code_point_count(text);
        depth[k] = measure_stack_use(probe_stack_bytes, [&] {
            llama_tokenize(vocab, text.data(), int32_t(text.size()), nullptr, 0, false, false);
        });
    }
    return depth[1] > depth[0] ? (depth[1] - depth[0]) / (length[1] - length[0]) : 0;
}

}  // namespace

tokenizer_guard guard_tokenizer(const llama_model* model, const llama_vocab* vocab) {
    tokenizer_guard guard;
    guard.spaces_beside_blanks_abort =
        llama_vocab_type(vocab) == LLAMA_VOCAB_TYPE_BPE && model_key(model, "tokenizer.ggml.pre") == "whitespace";
    try {
        size_t worst = 0;
        for (const char* unit : probe_units) worst = std::max(worst, stack_growth(vocab, unit));
        if (worst >= recursion_floor) {
            // An eighth more than the costliest kind measured, against kinds of text no probe has.
            guard.stack_bytes_per_code_point = worst + worst / 8;
            guard.words_span_spaces = stack_growth(vocab, spaced_words_unit) >= worst / 2;
        }
    } catch (const std::bad_alloc&) {
        guard.stack_bytes_per_code_point = unmeasured_stack_bytes_per_code_point;
        guard.words_span_spaces = true;
    }
    const auto tokenizable = [&guard](std::string_view text) {
        try {
            check_tokenizable(guard, text);
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    };
    const auto measure_time = [&] { guard.time = measure_tokenizing_time(vocab, tokenizable); };
    try {
        run_on_own_stack(probe_stack_bytes, measure_time);
    } catch (const std::bad_alloc&) {
        measure_time();  // the probes' runs of two thousand code points fit the stack of any thread that loads a model
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator and memcpy set what the tokenizer's steps cost there, unevenly and many times over (some
    // grow with the square of a run that a plain build reads in linear time): what the probes found is the sanitizer's,
    // so such a build bounds no time. Its runs are there to find memory and thread faults.
    guard.time.seconds_per_square = {};
    guard.time.seconds_per_special_square = 0;
#endif
    return guard;
}

size_t longest_word_reach(std::string_view text, bool words_span_spaces, bool json_escaped) {
    auto blank_at = [&](size_t i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        return json_escaped ? c == ' ' : is_ascii_blank(c);
    };
    // Windows of three runs: the blanks before a run of other characters, the run, and the blanks after it.
    size_t before = 0, run = 0, after = 0, longest = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t length = tokenizer_unit_length(text, i);
        bool blank = length == 1 && blank_at(i);
        if (blank && words_span_spaces && text[i] == ' ' && run > 0 && after == 0 && i + 1 < text.size() &&
            !blank_at(i + 1))
            blank = false;
        if (blank) {
            ++after;
        } else {
            if (after > 0) {
                before = after;
                run = 0;
                after = 0;
            }
            run += json_escaped && length == 1 ? json_escaped_byte_length(static_cast<unsigned char>(text[i])) : 1;
        }
        longest = std::max(longest, before + run + after);
        i += length;
    }
    return longest;
}

size_t tokenizing_stack_bytes(const tokenizer_guard& guard, std::string_view text, bool json_escaped) {
    if (guard.stack_bytes_per_code_point == 0) return 0;
    const size_t reach = longest_word_reach(text, guard.words_span_spaces, json_escaped);
    return reach > SIZE_MAX / guard.stack_bytes_per_code_point ? SIZE_MAX : reach * guard.stack_bytes_per_code_point;
}

void check_tokenizable(const tokenizer_guard& guard, std::string_view text) {
    if (!guard.spaces_beside_blanks_abort) return;
    size_t blanks = 0;
    bool space = false;
    for (size_t i = 0; i < text.size();) {
        const size_t length = tokenizer_unit_length(text, i);
        const uint32_t cp = tokenizer_code_point(text, i, length);
        if (is_tokenizer_white_space(cp)) {
            ++blanks;
            space = space || cp == 0x20;
            if (blanks >= 2 && space)
                throw std::runtime_error(
                    "the model's tokenizer (pre-tokenizer \"whitespace\") cannot take a space next to another space, "
                    "tab or line break");
        } else {
            blanks = 0;
            space = false;
        }
        i += length;
    }
}

void tokenize_guarded(const tokenizer_guard& guard, std::string_view text, const std::function<void()>& tokenize) {
    const size_t need = tokenizing_stack_bytes(guard, text);
    if (need <= inline_stack_bytes) {
        tokenize();
        return;
    }
    const uint64_t free = free_ram_bytes();
    if (need > SIZE_MAX - own_stack_headroom || (free != 0 && need > free)) {
        throw no_memory_for_tokenizing("the text has a run of " +
                                 std::to_string(longest_word_reach(text, guard.words_span_spaces)) +
                                 " characters without a blank; tokenising it takes " + std::to_string(need >> 20) +
                                 " MB of stack, more than the " + std::to_string(free >> 20) + " MB of memory free");
    }
    run_on_own_stack(need + own_stack_headroom, tokenize);
}
