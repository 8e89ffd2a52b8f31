// Keeping text from ending the process inside libllama's tokenizer. Two faults of the pinned tokenizer are reached
// with plain text, whoever sends it:
// - the pre-tokenizers whose expressions it runs with std::regex (gpt-4o and its kin, the DeepSeek ones, exaone-moe,
//   the default one and others) recurse once per character of the word being matched, some 320 bytes of stack each,
//   so a word of about 26 000 characters (a run with no blank: a DNA sequence, a line of CJK text, a long identifier)
//   overflows a thread's 8 MiB stack and the process dies. A call whose text holds such a run is made on a stack of
//   its own that holds it (platform/own_stack.h), and the stack counts in what tokenising the text takes;
// - the "whitespace" pre-tokenizer aborts the process on a blank run that holds a space beside another blank (its
//   merge lookup asserts that no symbol is a space). Such text is refused with an error instead.
// How deep the expressions recurse is measured once per vocabulary, on texts of every kind of character, so the guard
// holds for every pre-tokenizer the library knows and for whatever flags it was built with; so is the time that runs
// of text take where it grows faster than their length (tokenizing_time.h).
//
// Threads: a guard is a plain value, never changed once made; every function here is safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string_view>

#include "engine/runtime/tokenizing_time.h"

struct llama_model;
struct llama_vocab;

struct tokenizer_guard {
    // The stack one code point of a word takes while the tokenizer matches it, with a margin over the measured cost;
    // 0 when the tokenizer's depth does not grow with its words (its splitters are written out, not expressions).
    size_t stack_bytes_per_code_point = 0;
    // Whether a word may run on over single spaces between the characters of a run (exaone-moe's expression joins
    // letters across them).
    bool words_span_spaces = false;
    // Whether a space beside another blank stops the process (the "whitespace" pre-tokenizer).
    bool spaces_beside_blanks_abort = false;
    // What runs of text cost in time where it grows faster than their length.
    tokenizing_time_model time;
};

// The refusal of a text whose longest run needs a stack larger than the memory free now (tokenize_guarded): a want
// of memory, which the same text may not meet once memory is free again, so serve answers it with its 503.
class no_memory_for_tokenizing : public std::runtime_error {
public:
    explicit no_memory_for_tokenizing(const std::string& text) : std::runtime_error(text) {}
};

// Measures the tokenizer of `vocab` (the vocabulary of `model`). Tokenises some forty texts of a few thousand
// characters on stacks of 8 MiB of their own, and some forty more of up to two thousand for their time
// (measure_tokenizing_time), in some tens of milliseconds (some tenths of a second for superbpe and deepseek-llm,
// whose look-ahead over digits or blanks takes time with the square of a run). Where no such stack can be mapped, each code point is taken to
// cost 1 KB, more than any expression of the library takes, and the times are measured on the calling thread.
tokenizer_guard guard_tokenizer(const llama_model* model, const llama_vocab* vocab);

// The most code points of `text` that one word of the tokenizer's expressions may reach, matched or tried: a run of
// characters other than ASCII blanks with the blank runs on either side of it (with `words_span_spaces`, single
// spaces between characters of the run belong to the run). Code points are counted as the tokenizer decodes them
// (each byte that starts no well-formed sequence is one). With `json_escaped`, of the text as a template writes it
// inside a JSON string (tojson): its line breaks and tabs escaped, so only spaces part its runs, and each escape
// counted with its characters.
size_t longest_word_reach(std::string_view text, bool words_span_spaces, bool json_escaped = false);

// The stack that tokenising `text` (with `json_escaped`, its JSON string form) takes beyond a thread's ordinary use
// (0 for a tokenizer that does not recurse).
size_t tokenizing_stack_bytes(const tokenizer_guard& guard, std::string_view text, bool json_escaped = false);

// Throws std::runtime_error when the tokenizer would end the process on `text` (a space beside another blank for the
// "whitespace" pre-tokenizer).
void check_tokenizable(const tokenizer_guard& guard, std::string_view text);

// Runs `tokenize`, whose llama_tokenize calls take `text`, where the stack holds what `text` needs: on the calling
// thread when that is little, otherwise on a stack of its own (then what `tokenize` throws is rethrown here). Throws
// std::runtime_error when that stack would be larger than the memory free, std::bad_alloc when it cannot be mapped.
void tokenize_guarded(const tokenizer_guard& guard, std::string_view text, const std::function<void()>& tokenize);
