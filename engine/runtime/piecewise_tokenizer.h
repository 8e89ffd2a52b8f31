// Tokenising a long text in pieces, with exactly the tokens of one call over the whole text. The tokenizer's working
// memory grows with the text it is handed at once (its code points, words and their byte encodings: some 20 bytes
// per byte of prose, 80 of digits), so a prompt of megabytes tokenised whole takes hundreds of megabytes; in pieces
// of `piece_bytes` it takes that of one piece.
//
// A byte-pair vocabulary first cuts the text into words with its pre-tokenizer's expressions and merges within each
// word only, so a text cut where its pre-tokenizer always ends a word gives the same tokens piece by piece. Such
// places (cut places):
// - after a single line break that follows a character other than a blank, before a character other than a blank
//   (no expression of these pre-tokenizers joins a line break to what follows it, and the word that holds a lone
//   one ends with it whatever follows);
// - for pre-tokenizers that split words at blanks (not those that merge whole lines, nor those that join letters
//   across spaces), before a single space that follows an ASCII letter or digit or one of , . : ; ! ? ) ] } and
//   precedes an ASCII letter or digit or one of " ( { [ (a space only ever begins a word there, and none of these
//   characters continues into a blank);
// - for those whose expressions take letters of every script as letters (\p{L}), also before a single space
//   between letters of the common scripts (Latin, Greek, Cyrillic, Hebrew, Arabic, Devanagari, Thai, kana, Hangul,
//   CJK ideographs), a combining mark of theirs counting as a letter before it, and before a CJK comma, full stop,
//   colon, semicolon, exclamation or question mark that follows a CJK ideograph, kana or Hangul syllable (a run of
//   letters never continues into punctuation, and a space or a punctuation mark there always begins a word).
// The pre-tokenizers known to keep these rules are named in piecewise_tokenizer.cpp; other vocabularies are
// tokenised whole. Special-token text is matched before words are cut: a vocabulary with a special token that
// contains a cut place, or that strips the blanks beside it, is tokenised whole too. The first piece gets the
// begin-of-text token and the last the end-of-text token where the vocabulary adds them, as a whole-text call does.
// Each piece is handed to libllama through the vocabulary's tokenizer_guard (tokenizer_guard.h): on a stack that
// holds its longest run without a blank, and never when the tokenizer would end the process on it. Before any piece
// is tokenised, the time the pieces would take is reckoned (tokenizing_time.h), and a text whose tokenising would
// take too long is refused. Between pieces the caller may stop the work (a request whose client has gone).
//
// Threads: a built tokenizer is never changed; its calls are safe from any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/tokenizer_guard.h"

struct llama_model;
struct llama_vocab;

// The end of a tokenising that its caller stopped between two pieces.
class tokenizing_stopped : public std::runtime_error {
public:
    tokenizing_stopped() : std::runtime_error("the tokenising was stopped") {}
};

// Where a vocabulary's texts may be cut (see above).
enum class piece_cuts {
    none,   // tokenised whole
    lines,  // after line breaks only (pre-tokenizers that merge whole lines)
    words,    // after line breaks and before spaces between ASCII words
    letters,  // as words, and before spaces between words of any common script and before CJK punctuation
};

// Whether `text` may be cut at `at` (0 < at < size) under `cuts`. Reads the bytes around `at` only.
bool is_cut_place(std::string_view text, size_t at, piece_cuts cuts);

// The tokens of a text, counted in full and kept only while there were few enough (tokenize_up_to).
struct counted_tokens {
    size_t count = 0;              // every token of the text
    std::vector<int32_t> tokens;   // the tokens, or empty when there are more than the most kept
};

class piecewise_tokenizer {
public:
    // Roughly the bytes of one piece: a piece ends at the first cut place this far from its start (4 at the least).
    static constexpr size_t default_piece_bytes = 64u << 10;

    // Learns where texts of `vocab` (the vocabulary of `model`) may be cut from the model's tokenizer keys and the
    // vocabulary's special tokens. Both must outlive the tokenizer.
    piecewise_tokenizer(const llama_model* model, const llama_vocab* vocab,
                        size_t piece_bytes = default_piece_bytes);

    piece_cuts cuts() const { return cuts_; }
    const tokenizer_guard& guard() const { return guard_; }

    // The end of the piece of `text` that starts at `start`: the first cut place at least piece_bytes after
    // `start`, else the end of the text.
    size_t piece_end(std::string_view text, size_t start) const;

    // The bytes of the longest piece of `text` (the whole text when it cannot be cut).
    size_t longest_piece(std::string_view text) const;

    // Tokenises `text` as llama_tokenize does with special tokens added and special-token text parsed, handing the
    // tokens to `take` piece by piece, in order; returns how many there were. `stop`, when given, is asked between
    // pieces, and tokenizing_stopped thrown once it answers true (a text of one piece is tokenised whole, as what
    // follows a request's tokenising asks its client again). Throws std::runtime_error for a text the tokenizer
    // cannot take (check_tokenizable), tokenizing_too_slow for one whose pieces would take longer than
    // tokenizing_seconds_limit (both before anything is tokenised), and the errors of tokenize_guarded.
    size_t tokenize(std::string_view text, const std::function<void(const int32_t*, size_t)>& take,
                    const std::function<bool()>& stop = {}) const;

    // The text's token count, with its tokens while there are at most `most_kept` (the rest are counted only).
    counted_tokens tokenize_up_to(std::string_view text, size_t most_kept,
                                  const std::function<bool()>& stop = {}) const;

    // The runs of `text` as tokenize() hands them to the tokenizer, piece by piece, for the time they take.
    tokenized_runs runs_of(std::string_view text) const;

private:
    const llama_vocab* vocab_;
    size_t piece_bytes_;
    piece_cuts cuts_ = piece_cuts::none;
    tokenizer_guard guard_;
};
