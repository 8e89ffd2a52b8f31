// The time model of tokenising: the runs of a text counted by kind and the special tokens' texts per call, the
// refusal's text naming what costs the most, and on every pre-tokenizer the pinned libllama knows, the quadratic
// kinds found where the library's expressions have them (superbpe's digits, deepseek-llm's blank runs) while long
// honest runs (a DNA sequence, a line of ideographs, prose) stay within the bound everywhere.
#include "engine/runtime/tokenizing_time.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "engine/runtime/piecewise_tokenizer.h"
#include "fixtures/tokenizing_time_skip.h"
#include "engine_test_vocab.h"
#include "fixtures/pre_tokenizer_vocabs.h"

namespace {

std::string repeated(const std::string& unit, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text += unit;
    return text;
}

tokenized_runs runs_of(const std::string& text, const tokenizing_time_model& model = {}, bool parse_special = true) {
    tokenized_runs runs;
    add_tokenized_runs(runs, model, text, parse_special);
    return runs;
}

// The refusal's text for `text` under `model`, or "" when it is not refused.
std::string refusal(const tokenizing_time_model& model, const std::string& text) {
    try {
        check_tokenizing_time(model, runs_of(text, model));
    } catch (const tokenizing_too_slow& e) {
        return e.what();
    }
    return "";
}

class TimeOnEveryPreTokenizer : public testing::TestWithParam<std::string> {};

}  // namespace

// Runs of one class of character, runs without a blank, and blank runs by the character after them, each counted by
// the square of its code points (a character the tokenizer decodes as one counts once).
TEST(TokenizingTime, RunsAreCountedByKind) {
    using k = run_kind;
    const struct {
        const char* name;
        std::string text;
        std::vector<std::pair<run_kind, double>> squares;  // every other kind 0
    } cases[] = {
        {"digits", "12345", {{k::digits, 25}, {k::words, 25}}},
        {"letters then digits", "ab12", {{k::letters, 4}, {k::digits, 4}, {k::words, 16}}},
        {"two words", "abc de", {{k::letters, 13}, {k::words, 13}, {k::blanks_before_letter, 1}}},
        {"blanks before a digit", "   1", {{k::blanks_before_digit, 9}, {k::digits, 1}, {k::words, 1}}},
        {"mixed blanks before an ideograph", "x \t\n\xe4\xb8\xad",
         {{k::letters, 1}, {k::blanks_before_other, 9}, {k::others, 1}, {k::words, 2}}},
        {"blanks at the end", "a  ", {{k::letters, 1}, {k::words, 1}, {k::blanks_at_end, 4}}},
        {"Unicode blanks", "\xe3\x80\x80\xc2\xa0z", {{k::blanks_before_letter, 4}, {k::letters, 1}, {k::words, 1}}},
        {"punctuation before blanks", ".,; \t", {{k::punctuation, 9}, {k::words, 9}, {k::blanks_at_end, 4}}},
        {"stray bytes count once each", "\xff\xfe\xe4\xb8", {{k::others, 16}, {k::words, 16}}},
        {"blanks before punctuation", "\n\n(", {{k::blanks_before_punctuation, 4}, {k::punctuation, 1}, {k::words, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const tokenized_runs runs = runs_of(c.text);
        std::array<double, run_kind_count> expected{};
        for (const auto& [kind, square] : c.squares) expected[size_t(kind)] = square;
        EXPECT_EQ(runs.squares, expected);
        EXPECT_EQ(runs.special_texts, 0u);
    }
    // Two calls add up; their longest runs and the runs of two or more are kept.
    tokenized_runs two;
    add_tokenized_runs(two, {}, "1234 5", true);
    add_tokenized_runs(two, {}, "123", true);
    EXPECT_EQ(two.squares[size_t(k::digits)], 16 + 1 + 9);
    EXPECT_EQ(two.longest[size_t(k::digits)], 4u);
    EXPECT_EQ(two.runs[size_t(k::digits)], 2u);
}

// The special tokens' texts are counted per call, longest first where texts overlap; without special text parsed only
// the user-defined tokens' texts count, as libllama searches for those alone then.
TEST(TokenizingTime, SpecialTextsAreCountedPerCall) {
    const test_vocab v;
    const piecewise_tokenizer tokenizer(v.model, v.vocab);
    const tokenizing_time_model& model = tokenizer.guard().time;
    tokenized_runs runs;
    add_tokenized_runs(runs, model, "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n", true);
    EXPECT_EQ(runs.special_texts, 3u);
    EXPECT_EQ(runs.special_squares, 9);
    EXPECT_EQ(runs.special_example, "<|im_start|>");
    add_tokenized_runs(runs, model, "<|endoftext|><|endoftext|> <|im_end", true);
    EXPECT_EQ(runs.special_texts, 5u);
    EXPECT_EQ(runs.special_squares, 9 + 4);

    EXPECT_EQ(runs_of("<|im_start|>user", model, false).special_texts, 0u);
    EXPECT_EQ(runs_of("a[PAD151646][PAD151646]", model, false).special_texts, 2u);
}

// The refusal names the kind that costs the most, the length of its run (the longest of several), the estimate and
// the bound; a text within the bound passes.
TEST(TokenizingTime, TheRefusalSaysWhatCostsAndHowLong) {
    tokenizing_time_model model;
    model.seconds_per_square[size_t(run_kind::digits)] = 95.0 / (40000.0 * 40000.0);
    model.seconds_per_square[size_t(run_kind::blanks_before_digit)] = 1e-8;
    const std::string digits = repeated("0123456789", 4000);
    const struct {
        const char* name;
        std::string text;
        const char* refusal;
    } cases[] = {
        {"one long run", "x " + digits + " y",
         "the text has a run of 40000 digits without a blank; tokenising it would take about 95 s, more than the 10 s "
         "one request may take; send less text"},
        {"a run within the bound", digits.substr(0, 12000), ""},
        {"many runs within the bound each", repeated(digits.substr(0, 12000) + "\n", 3),
         "the text has runs of digits without a blank (the longest of 12000); tokenising them would take about 26 s, "
         "more than the 10 s one request may take; send less text"},
        {"blanks before a digit", std::string(50000, ' ') + "7",
         "the text has a run of 50000 blanks before a digit; tokenising it would take about 25 s, more than the 10 s "
         "one request may take; send less text"},
        {"blanks before a letter cost nothing here", std::string(50000, ' ') + "x", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(model, c.text), c.refusal) << c.name;

    const test_vocab v;
    const piecewise_tokenizer tokenizer(v.model, v.vocab);
    tokenizing_time_model specials = tokenizer.guard().time;
    specials.seconds_per_square = {};
    specials.seconds_per_special_square = 20.0 / (100000.0 * 100000.0);
    EXPECT_EQ(refusal(specials, repeated("<|im_end|>", 100000)),
              "the text holds 100000 texts of special tokens (such as \"<|im_end|>\"); tokenising it would take about "
              "20 s, more than the 10 s one request may take; send less text");
}

// Measured on each vocabulary: superbpe's digits and deepseek-llm's blank runs before a digit or an ideograph are
// found quadratic, and on every vocabulary a DNA sequence of 265 000 letters, a line of 100 000 ideographs and a
// megabyte of prose are estimated well within the bound, as are 40 000 digits where digits are not quadratic.
TEST_P(TimeOnEveryPreTokenizer, FindsTheQuadraticRunsAndPassesHonestText) {
    SKIP_TOKENIZING_TIME_UNDER_A_SANITIZER();
    const test_vocab v(vocabulary_file(GetParam()).string());
    const piecewise_tokenizer tokenizer(v.model, v.vocab);
    const tokenizing_time_model& model = tokenizer.guard().time;
    const std::string name = GetParam();
    const auto coefficient = [&](run_kind kind) { return model.seconds_per_square[size_t(kind)]; };
    if (name == "superbpe") {
        EXPECT_GT(coefficient(run_kind::digits), 1e-9);
    } else if (name == "deepseek-llm") {
        EXPECT_GT(coefficient(run_kind::blanks_before_digit), 1e-9);
        EXPECT_GT(coefficient(run_kind::blanks_before_other), 1e-9);
    }
    const auto seconds = [&](const std::string& text) {
        return estimated_tokenizing_seconds(model, tokenizer.runs_of(text));
    };
    EXPECT_LT(seconds("user\n" + repeated("ACGT", 265000 / 4) + "\n"), tokenizing_seconds_limit / 2);
    EXPECT_LT(seconds(repeated("\xe4\xb8\xad\xe6\x96\x87", 50000)), tokenizing_seconds_limit / 2);
    EXPECT_LT(seconds(repeated("The quick brown fox, 1234 of them, jumps over the lazy dog.\n", 17000)), 1);
    if (name != "superbpe") {
        EXPECT_LT(seconds(repeated("0123456789", 4000)), tokenizing_seconds_limit / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(TokenizingTime, TimeOnEveryPreTokenizer, testing::ValuesIn(pinned_pre_tokenizers()),
                         [](const auto& info) { return vocabulary_test_name(info.param); });
INSTANTIATE_TEST_SUITE_P(ModelFiles, TimeOnEveryPreTokenizer, testing::ValuesIn(pinned_vocabulary_files()),
                         [](const auto& info) { return vocabulary_test_name(info.param); });
