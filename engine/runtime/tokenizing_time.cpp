#include "engine/runtime/tokenizing_time.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>
#include <vector>

#include "engine/runtime/tokenizer_text.h"
#include "llama.h"
#include "platform/thread_cpu_time.h"

// A trie of the special tokens' texts. A node's `ends` tells which searches end a text there: with special text
// parsed every special token's, without it only a user-defined token's (libllama skips control and unknown ones).
struct special_text_matcher {
    static constexpr uint8_t ends_parsed = 1;
    static constexpr uint8_t ends_unparsed = 2;
    struct node {
        std::vector<std::pair<unsigned char, int32_t>> children;
        uint8_t ends = 0;
    };
    std::vector<node> nodes{node{}};  // nodes[0] is the root
    std::array<int32_t, 256> root_children;

    special_text_matcher() { root_children.fill(-1); }

    int32_t child(int32_t at, unsigned char c) const {
        if (at == 0) return root_children[c];
        for (const auto& [byte, next] : nodes[size_t(at)].children)
            if (byte == c) return next;
        return -1;
    }

    void add(std::string_view text, uint8_t ends) {
        int32_t at = 0;
        for (const char ch : text) {
            const unsigned char c = static_cast<unsigned char>(ch);
            int32_t next = child(at, c);
            if (next < 0) {
                next = int32_t(nodes.size());
                nodes.emplace_back();
                if (at == 0) root_children[c] = next;
                else nodes[size_t(at)].children.emplace_back(c, next);
            }
            at = next;
        }
        nodes[size_t(at)].ends |= ends;
    }

    // The length of the longest special text that starts at text[i] (0: none).
    size_t longest_match(std::string_view text, size_t i, bool parse_special) const {
        const uint8_t wanted = parse_special ? ends_parsed : ends_unparsed;
        size_t longest = 0;
        int32_t at = 0;
        for (size_t k = i; k < text.size(); ++k) {
            at = child(at, static_cast<unsigned char>(text[k]));
            if (at < 0) break;
            if ((nodes[size_t(at)].ends & wanted) != 0) longest = k + 1 - i;
        }
        return longest;
    }
};

namespace {

// The run lengths of the probes, in code points: four times apart, so that a time that grows with the square of the
// length grows sixteen times and one that grows with it four times. Short enough that a quadratic kind takes some tens
// of milliseconds.
constexpr size_t probe_short = 256;
constexpr size_t probe_long = 1024;
// A probe this slow at its short length is measured again at only twice it.
constexpr double slow_probe_seconds = 0.005;
// A probe that takes less than this is timed twice, the faster time counting: a busy machine's interruptions are a
// large share of a short time. No tokenizer takes this long for a thousand code points at a cost that grows with their
// number in a plain build (the slowest, bytes that are no UTF-8, about 8 ms).
constexpr double confirmed_above_seconds = 0.02;
// Time that grows faster than this power of the length is superlinear; slower growth (a cache size crossed) is not.
constexpr double superlinear_power = 1.5;
// A quarter over what was measured, against runs no probe has and the caches a long run misses.
constexpr double coefficient_margin = 1.25;
// Special-token texts in the probes of the fragment search.
constexpr size_t special_probe_short = 256;
constexpr size_t special_probe_long = 1024;

struct probe {
    run_kind kind;
    const char* unit;  // repeated into the run
    const char* tail;  // after the run
};

// The probes of each kind: the characters the expressions treat apart (letters of one case and of both, of several
// scripts, marks, digits, punctuation, emoji, a joiner, a byte that is no UTF-8), mixed words (hex, base64), and
// runs of each kind of blank (spaces, line breaks, other blanks) before a character of each class and at the end.
const probe probes[] = {
    {run_kind::digits, "0123456789", ""},
    {run_kind::letters, "a", ""},
    {run_kind::letters, "abcdefghij", ""},
    {run_kind::letters, "ABCDEFGHIJ", ""},
    {run_kind::letters, "AbCdEfGhIj", ""},
    {run_kind::letters, "ACGT", ""},
    {run_kind::punctuation, "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", ""},
    {run_kind::punctuation, ".", ""},
    {run_kind::others, "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97", ""},
    {run_kind::others, "\xe3\x81\x82\xe3\x81\x84", ""},
    {run_kind::others, "\xed\x95\x9c\xea\xb5\xad", ""},
    {run_kind::others, "\xd0\xb0\xd0\xb1\xd0\xb2", ""},
    {run_kind::others, "\xd8\xb9\xd8\xb1\xd8\xa8", ""},
    {run_kind::others, "\xf0\x9f\x98\x80", ""},
    {run_kind::others, "\xe3\x80\x82", ""},
    {run_kind::others, "\xef\xbc\x91", ""},
    {run_kind::others, "\xe2\x80\x8d", ""},
    {run_kind::others, "\xff", ""},
    {run_kind::words, "0123456789abcdef", ""},
    {run_kind::words, "QUJDRGVm+/Z2gxMjM0", ""},
    {run_kind::words, "a1", ""},
    {run_kind::words, "123,", ""},
    {run_kind::words, "e\xcc\x81", ""},
    {run_kind::blanks_before_digit, " ", "1"},
    {run_kind::blanks_before_digit, "\n", "1"},
    {run_kind::blanks_before_digit, "\t", "1"},
    {run_kind::blanks_before_letter, " ", "x"},
    {run_kind::blanks_before_letter, "\n", "x"},
    {run_kind::blanks_before_letter, "\t", "x"},
    {run_kind::blanks_before_punctuation, " ", "."},
    {run_kind::blanks_before_punctuation, "\n", "."},
    {run_kind::blanks_before_punctuation, "\t", "."},
    {run_kind::blanks_before_other, " ", "\xe4\xb8\xad"},
    {run_kind::blanks_before_other, "\n", "\xe4\xb8\xad"},
    {run_kind::blanks_before_other, "\t", "\xe4\xb8\xad"},
    {run_kind::blanks_at_end, " ", ""},
    {run_kind::blanks_at_end, "\n", ""},
    {run_kind::blanks_at_end, "\t", ""},
};

enum class char_class { blank, digit, letter, punctuation, other };

char_class class_of(uint32_t cp, size_t length) {
    if (is_tokenizer_white_space(cp)) return char_class::blank;
    if (length > 1 || cp >= 0x80) return char_class::other;
    if (cp >= '0' && cp <= '9') return char_class::digit;
    if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z')) return char_class::letter;
    if (cp > 0x20 && cp < 0x7F) return char_class::punctuation;
    return char_class::other;
}

run_kind kind_of_run(char_class c) {
    switch (c) {
        case char_class::digit: return run_kind::digits;
        case char_class::letter: return run_kind::letters;
        case char_class::punctuation: return run_kind::punctuation;
        default: return run_kind::others;
    }
}

// The kind of a blank run that ends before a character of class `next`.
run_kind kind_of_blanks(char_class next) {
    switch (next) {
        case char_class::digit: return run_kind::blanks_before_digit;
        case char_class::letter: return run_kind::blanks_before_letter;
        case char_class::punctuation: return run_kind::blanks_before_punctuation;
        default: return run_kind::blanks_before_other;
    }
}

double tokenizing_seconds(const llama_vocab* vocab, const std::string& text, bool parse_special) {
    const double start = thread_cpu_seconds();
    llama_tokenize(vocab, text.data(), int32_t(text.size()), nullptr, 0, false, parse_special);
    return thread_cpu_seconds() - start;
}

// The coefficient of the square of the length `size` of a text that `make(size)` builds, where its tokenising time
// grows faster than its length; 0 where it does not. Sizes count what `make` repeats (code points, texts). A growth
// counts only when it holds twice in a row, the second time up to twice the longer size: one pair of probes can look
// superlinear by chance (a busy machine, a slow allocator, caches crossed), and a chance coefficient would refuse long
// honest runs.
double square_coefficient(const llama_vocab* vocab, bool parse_special,
                          const std::function<std::string(size_t)>& make, size_t short_size, size_t long_size) {
    const auto time_of = [&](const std::string& text) {
        const double t = tokenizing_seconds(vocab, text, parse_special);
        return t < confirmed_above_seconds ? std::min(t, tokenizing_seconds(vocab, text, parse_special)) : t;
    };
    const double t1 = time_of(make(short_size));
    if (t1 >= slow_probe_seconds) long_size = 2 * short_size;
    const double n1 = double(short_size), n2 = double(long_size);
    const double t2 = time_of(make(long_size));
    if (t2 < t1 * std::pow(n2 / n1, superlinear_power)) return 0;
    const double n3 = 2 * n2;
    const double t3 = time_of(make(2 * long_size));
    if (t3 < t2 * std::pow(2.0, superlinear_power)) return 0;
    // t = b n + a n^2 through the two longer points.
    return std::max(0.0, (t3 / n3 - t2 / n2) / (n3 - n2));
}

// The special tokens' texts of `vocab`, and the shortest that is not blank (the probe of the fragment search).
std::shared_ptr<const special_text_matcher> special_texts(const llama_vocab* vocab, std::string& shortest) {
    auto matcher = std::make_shared<special_text_matcher>();
    bool any = false;
    const int32_t n = llama_vocab_n_tokens(vocab);
    for (llama_token token = 0; token < n; ++token) {
        const llama_token_attr attr = llama_vocab_get_attr(vocab, token);
        if ((attr & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_USER_DEFINED | LLAMA_TOKEN_ATTR_UNKNOWN)) == 0)
            continue;
        const char* text = llama_vocab_get_text(vocab, token);
        if (text == nullptr || *text == '\0') continue;
        const bool user_defined_only = (attr & LLAMA_TOKEN_ATTR_USER_DEFINED) != 0 &&
                                       (attr & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_UNKNOWN)) == 0;
        matcher->add(text, special_text_matcher::ends_parsed |
                               (user_defined_only ? special_text_matcher::ends_unparsed : 0));
        any = true;
        const std::string_view view(text);
        if (view.find_first_not_of(" \t\n\r") != std::string_view::npos &&
            (shortest.empty() || view.size() < shortest.size()))
            shortest = text;
    }
    return any ? matcher : nullptr;
}

void add_run(tokenized_runs& runs, run_kind kind, size_t length) {
    if (length == 0) return;
    const size_t k = size_t(kind);
    runs.squares[k] += double(length) * double(length);
    runs.longest[k] = std::max(runs.longest[k], length);
    if (length >= 2) ++runs.runs[k];
}

// The noun of a kind's characters and what the message says of their run.
const char* noun_of(run_kind kind) {
    switch (kind) {
        case run_kind::digits: return "digits";
        case run_kind::letters: return "letters";
        case run_kind::punctuation: return "punctuation marks";
        case run_kind::others:
        case run_kind::words: return "characters";
        default: return "blanks";
    }
}

const char* place_of(run_kind kind) {
    switch (kind) {
        case run_kind::blanks_before_digit: return "before a digit";
        case run_kind::blanks_before_letter: return "before a letter";
        case run_kind::blanks_before_punctuation: return "before a punctuation mark";
        case run_kind::blanks_before_other: return "before a character that is not ASCII";
        case run_kind::blanks_at_end: return "at the end";
        default: return "without a blank";
    }
}

}  // namespace

tokenizing_time_model measure_tokenizing_time(const llama_vocab* vocab,
                                              const std::function<bool(std::string_view)>& tokenizable) {
    tokenizing_time_model model;
    for (const probe& p : probes) {
        const std::string tail = p.tail;
        const auto make = [&](size_t n) { return repeated_into_run(p.unit, n) + tail; };
        if (!tokenizable(make(2))) continue;
        double& coefficient = model.seconds_per_square[size_t(p.kind)];
        coefficient = std::max(coefficient, square_coefficient(vocab, true, make, probe_short, probe_long) *
                                                coefficient_margin);
    }
    std::string shortest;
    model.specials = special_texts(vocab, shortest);
    if (!shortest.empty() && tokenizable(shortest + shortest)) {
        const auto make = [&](size_t n) {
            std::string text;
            text.reserve(shortest.size() * n);
            for (size_t k = 0; k < n; ++k) text += shortest;
            return text;
        };
        model.seconds_per_special_square =
            square_coefficient(vocab, true, make, special_probe_short, special_probe_long) * coefficient_margin;
    }
    return model;
}

void add_tokenized_runs(tokenized_runs& runs, const tokenizing_time_model& model, std::string_view text,
                        bool parse_special) {
    // Runs of one class, runs without a blank and blank runs, each closed by the character that ends it.
    char_class run_class = char_class::blank;
    size_t same = 0, word = 0, blanks = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t length = tokenizer_unit_length(text, i);
        const char_class c = class_of(tokenizer_code_point(text, i, length), length);
        if (c == char_class::blank) {
            if (run_class != char_class::blank) {
                add_run(runs, kind_of_run(run_class), same);
                add_run(runs, run_kind::words, word);
                same = word = 0;
            }
            ++blanks;
        } else {
            if (run_class == char_class::blank) {
                add_run(runs, kind_of_blanks(c), blanks);
                blanks = 0;
            } else if (c != run_class) {
                add_run(runs, kind_of_run(run_class), same);
                same = 0;
            }
            ++same;
            ++word;
        }
        run_class = c;
        i += length;
    }
    add_run(runs, kind_of_run(run_class), same);
    add_run(runs, run_kind::words, word);
    add_run(runs, run_kind::blanks_at_end, blanks);

    // The texts the fragment search finds, longest first at each place.
    if (!model.specials) return;
    size_t found = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t length = model.specials->longest_match(text, i, parse_special);
        if (length == 0) {
            ++i;
            continue;
        }
        if (runs.special_example.empty()) runs.special_example = std::string(text.substr(i, length));
        ++found;
        i += length;
    }
    runs.special_squares += double(found) * double(found);
    runs.special_texts += found;
}

double estimated_tokenizing_seconds(const tokenizing_time_model& model, const tokenized_runs& runs) {
    double seconds = model.seconds_per_special_square * runs.special_squares;
    for (size_t k = 0; k < run_kind_count; ++k) seconds += model.seconds_per_square[k] * runs.squares[k];
    return seconds;
}

void check_tokenizing_time(const tokenizing_time_model& model, const tokenized_runs& runs) {
    const double seconds = estimated_tokenizing_seconds(model, runs);
    if (!(seconds > tokenizing_seconds_limit)) return;
    const std::string cost = "about " + std::to_string(std::llround(std::min(seconds, 1e15))) + " s, more than the " +
                             std::to_string(int(tokenizing_seconds_limit)) +
                             " s one request may take; send less text";
    // The text names the kind that costs the most.
    size_t worst = 0;
    for (size_t k = 1; k < run_kind_count; ++k)
        if (model.seconds_per_square[k] * runs.squares[k] > model.seconds_per_square[worst] * runs.squares[worst])
            worst = k;
    if (model.seconds_per_special_square * runs.special_squares > model.seconds_per_square[worst] * runs.squares[worst])
        throw tokenizing_too_slow("the text holds " + std::to_string(runs.special_texts) +
                                  " texts of special tokens (such as \"" + runs.special_example +
                                  "\"); tokenising it would take " + cost);
    const run_kind kind = run_kind(worst);
    const std::string what = std::string(noun_of(kind)) + " " + place_of(kind);
    if (runs.runs[worst] <= 1)
        throw tokenizing_too_slow("the text has a run of " + std::to_string(runs.longest[worst]) + " " + what +
                                  "; tokenising it would take " + cost);
    throw tokenizing_too_slow("the text has runs of " + what + " (the longest of " +
                              std::to_string(runs.longest[worst]) + "); tokenising them would take " + cost);
}
