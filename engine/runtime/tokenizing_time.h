// How long libllama's tokenizer takes on a text beyond the time that grows with its length, so that a text whose
// tokenising would take longer than one request may is refused before anything tokenises it. Some steps of the pinned
// tokenizer take time with the square of a run of text (bench/tokenizer_cost_bench surveys every pre-tokenizer and
// tokenizer type for such costs):
// - superbpe's look-ahead (?=(\d{3})+(?!\d)) is tried at every digit of a run and reads on to the run's end each time;
// - deepseek-llm's \s+$ is tried at every blank of a run that ends before a character no earlier expression took (a
//   digit, an ideograph) and reads the run to its end each time;
// - the search for special tokens' texts, before any word is cut, counts its list of fragments from the start for
//   every text it finds (std::distance over a forward list), in every vocabulary; a user-defined token's text is
//   searched for even where special text is not parsed.
// (SentencePiece vocabularies also write a character that is no token as its bytes after reserving room for exactly
// those, so every such character copies the tokens of the call before it; that cost is small beside the time that
// grows with the text until there are some hundred thousand of them, which a prompt tokenised whole within the
// memory bound reaches at the most: probes short enough for the start cannot tell it from a cache size crossed.)
// What each kind of run costs is measured once per vocabulary, as its stack is (tokenizer_guard.h): the coefficient of
// the square of a run's length, from the thread CPU time of probes of three lengths, where the time grows faster than
// the length at both steps. A text's estimate is the sum over its runs (so many long runs cost as a longer one does),
// over the texts of the special tokens each llama_tokenize call finds, in one pass over the text.
//
// Threads: a model is a plain value, never changed once made (its matcher is shared and constant); every function
// here is safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

struct llama_vocab;

// The most thread CPU time that tokenising one text (one request's prompt, `run`'s prompt, `imatrix`'s file) may take
// by the estimate: a few seconds of one core, what a long paste honestly costs. A 10 000-digit number (superbpe: some
// 3 to 5 s) stays within it, and a DNA sequence, hex dump, base64 block or CJK line as long as a prompt may be costs
// nothing that grows faster than its length on any vocabulary (its runs are of letters, or short runs of digits).
inline constexpr double tokenizing_seconds_limit = 10;

// The kinds of run whose time is reckoned apart. The characters: blanks (the tokenizer's white space), ASCII digits,
// ASCII letters, other ASCII characters (punctuation), and all others.
enum class run_kind : uint8_t {
    digits,       // runs of one class of character
    letters,
    punctuation,
    others,
    words,        // runs of any characters but blanks
    blanks_before_digit,  // blank runs, by the character after them
    blanks_before_letter,
    blanks_before_punctuation,
    blanks_before_other,
    blanks_at_end,
};
inline constexpr size_t run_kind_count = 10;

// The texts of a vocabulary's special tokens, for counting them in a text.
struct special_text_matcher;

// What tokenising costs on one vocabulary, beyond the time that grows with the text.
struct tokenizing_time_model {
    std::array<double, run_kind_count> seconds_per_square{};  // per square of a run's code points; 0 where linear
    double seconds_per_special_square = 0;  // per square of the special-token texts that one call finds
    std::shared_ptr<const special_text_matcher> specials;  // null when the vocabulary has none
};

// Measures `vocab`'s costs with probes of each kind of run (a few tens of milliseconds; some tenths of a second where
// kinds are quadratic). `tokenizable` tells whether a probe text may be handed to the tokenizer at all
// (check_tokenizable). Probes run on the calling thread, whose stack must hold a run of 2048 code points.
tokenizing_time_model measure_tokenizing_time(const llama_vocab* vocab,
                                              const std::function<bool(std::string_view)>& tokenizable);

// The runs of the texts handed to the tokenizer, one call each, that the estimate counts.
struct tokenized_runs {
    std::array<double, run_kind_count> squares{};  // per kind, the sum of the squares of its runs' code points
    std::array<size_t, run_kind_count> longest{};  // per kind, the longest run
    std::array<size_t, run_kind_count> runs{};     // per kind, the runs of two code points or more
    double special_squares = 0;  // the sum over calls of the square of the special-token texts each finds
    size_t special_texts = 0;
    std::string special_example;  // the first special-token text found
};

// Adds the runs of `text`, handed to one llama_tokenize call (`parse_special`: with special-token text parsed), to
// `runs`. One pass over the text.
void add_tokenized_runs(tokenized_runs& runs, const tokenizing_time_model& model, std::string_view text,
                        bool parse_special);

// The estimated thread CPU seconds of tokenising `runs`, beyond the time that grows with their length.
double estimated_tokenizing_seconds(const tokenizing_time_model& model, const tokenized_runs& runs);

// The refusal of a text whose tokenising would take more than tokenizing_seconds_limit ("the text has a run of
// 40000 digits without a blank; tokenising it would take about 95 s, more than the 10 s one request may take; send
// less text"). Status 413 in serve.
class tokenizing_too_slow : public std::runtime_error {
public:
    explicit tokenizing_too_slow(const std::string& text) : std::runtime_error(text) {}
};

// Throws tokenizing_too_slow when the estimate of `runs` passes tokenizing_seconds_limit.
void check_tokenizing_time(const tokenizing_time_model& model, const tokenized_runs& runs);
