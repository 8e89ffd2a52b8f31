// The tokenizer guard on every pre-tokenizer the pinned libllama knows: the stack that libllama's tokenizer really
// takes on texts of every kind (runs of one character class, prose, code, minified JSON, CJK, blank runs, words
// joined by single spaces) stays within what the guard reckons for the text, the expressions that recurse are found
// and those written out are not, and the one pre-tokenizer that ends the process on a space beside another blank
// has such text refused instead.
#include "engine/runtime/tokenizer_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/runtime/piecewise_tokenizer.h"
#include "engine_test_vocab.h"
#include "fixtures/pre_tokenizer_vocabs.h"
#include "llama.h"
#include "platform/own_stack.h"

namespace {

std::string repeated(const std::string& unit, size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += unit;
    return text;
}

// Texts of a few thousand characters, each of a kind the expressions treat apart.
std::vector<std::pair<std::string, std::string>> texts_of_every_kind() {
    const size_t n = 3000;
    return {
        {"one letter", repeated("a", n)},
        {"letters", repeated("abcdefghij", n)},
        {"capitals then small letters", repeated("A", n / 2) + repeated("b", n / 2)},
        {"ACGT", repeated("ACGT", n)},
        {"ideographs", repeated("\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97", 3 * n)},
        {"hangul", repeated("\xed\x95\x9c\xea\xb5\xad", 3 * n)},
        {"digits", repeated("0123456789", n)},
        {"punctuation", repeated("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", n)},
        {"emoji", repeated("\xf0\x9f\x98\x80", 4 * n)},
        {"marks", repeated("e\xcc\x81", 3 * n / 2)},
        {"line breaks", repeated("\n", n)},
        {"tabs and line breaks", repeated("\t\n", n)},
        {"a run between blank runs", repeated("\n\t", 400) + repeated("xyz", n) + repeated("\t\n", 400)},
        {"prose on one line", repeated("The quick brown fox jumps over the lazy dog, again and again. ", n)},
        {"words joined by single spaces", repeated("word ", n)},
        {"code", repeated("for (int i = 0; i < n; ++i) { sum += a[i] * b[i]; }\n", n)},
        {"minified JSON", repeated("{\"key\":[1,2,3],\"name\":\"value\",\"ok\":true}", n)},
        {"CJK with punctuation", repeated("\xe4\xb8\xad\xe6\x96\x87\xef\xbc\x8c\xe6\x96\x87\xe5\xad\x97\xe3\x80\x82",
                                          3 * n)},
        {"bytes that are no UTF-8", repeated("\xff\xfe", n)},
        {"control characters and NUL", repeated(std::string("\x01\x1b\x7f\0", 4), n)},
        {"byte-order marks and surrogates", repeated("\xef\xbb\xbf\xed\xa0\x80", 2 * n)},
    };
}

// One call of libllama over the whole text, special tokens added and their text parsed.
int32_t token_count(const llama_vocab* vocab, const std::string& text) {
    return -llama_tokenize(vocab, text.data(), int32_t(text.size()), nullptr, 0, true, true);
}

class EveryPreTokenizer : public testing::TestWithParam<std::string> {};

}  // namespace

// The reach of a word: a run of characters other than ASCII blanks with the blank runs on either side, counted in the
// code points the tokenizer decodes; single spaces joined into the run where the expressions join words; a text that a
// template writes as a JSON string keeps its line breaks and tabs inside the run, each escape counted in full.
TEST(TokenizerGuard, TheReachOfAWordIsARunWithTheBlanksBesideIt) {
    const struct {
        const char* name;
        std::string text;
        bool spans_spaces;
        bool json_escaped;
        size_t reach;
    } cases[] = {
        {"empty", "", false, false, 0},
        {"one word", "abc", false, false, 3},
        {"the longest of several words", "ab abcde abc", false, false, 7},
        {"blank runs on both sides", "x   abcd  \n y", false, false, 11},
        {"a run and the blank run after it", "a" + std::string(50, ' ') + "b", false, false, 51},
        {"line breaks and tabs are blanks", "ab\n\tcd\r\fef\vgh", false, false, 6},
        {"ideographs count once each", "\xe4\xb8\xad\xe6\x96\x87 \xe5\xad\x97", false, false, 3},
        {"a no-break space is no blank", "ab\xc2\xa0" "cd", false, false, 5},
        {"each stray byte counts once", "\xff\xfe\x80\xe4\xb8", false, false, 5},
        {"single spaces join words", "ab cd ef  gh", true, false, 10},
        {"a space before a line break does not", "ab cd \nef", true, false, 7},
        {"JSON escapes count their characters", "ab\n\"c\"\td", false, true, 12},
        {"only spaces part a JSON string", "ab\ncd ef", false, true, 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(longest_word_reach(c.text, c.spans_spaces, c.json_escaped), c.reach) << c.name;
    }
}

// A call runs on the caller's thread while its text needs little stack, and on a stack of its own, which takes what
// the call throws back with it, when it needs more; a stack larger than the memory free is refused with the want of
// memory that says so, and the call never runs.
TEST(TokenizerGuard, DeepCallsRunOnAStackOfTheirOwn) {
    tokenizer_guard guard;
    guard.stack_bytes_per_code_point = 320;
    const pthread_t caller = pthread_self();
    bool same_thread = false;
    tokenize_guarded(guard, "short words only", [&] { same_thread = pthread_equal(pthread_self(), caller); });
    EXPECT_TRUE(same_thread);
    tokenize_guarded(guard, std::string(100000, 'a'), [&] { same_thread = pthread_equal(pthread_self(), caller); });
    EXPECT_FALSE(same_thread);
    EXPECT_THROW(tokenize_guarded(guard, std::string(100000, 'a'), [] { throw std::runtime_error("thrown"); }),
                 std::runtime_error);

    guard.stack_bytes_per_code_point = size_t{1} << 40;
    bool ran = false;
    try {
        tokenize_guarded(guard, "word " + std::string(1000, 'a') + " word", [&] { ran = true; });
        ADD_FAILURE() << "tokenised";
    } catch (const no_memory_for_tokenizing& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("the text has a run of 1002 characters without a blank; "
                                                      "tokenising it takes 1050673152 MB of stack, more than the "))
            << e.what();
    }
    EXPECT_FALSE(ran);
}

TEST_P(EveryPreTokenizer, TheStackStaysWithinTheGuardsReckoning) {
    const test_vocab v(vocabulary_file(GetParam()).string());
    const piecewise_tokenizer tokenizer(v.model, v.vocab);
    const tokenizer_guard& guard = tokenizer.guard();
    // What the expressions written out in unicode.cpp take does not grow with the text; the others recurse.
    const std::string name = GetParam();
    const bool written_out = name == "qwen2" || name == "llama3" || name == "gpt-2" || name == "gemma4" ||
                             name == "kimi-k2" || name == "qwen35";
    if (written_out) {
        EXPECT_EQ(guard.stack_bytes_per_code_point, 0u);
    }
    if (name == "gpt-4o" || name == "deepseek-llm" || name == "deepseek-coder" || name == "default") {
        EXPECT_GT(guard.stack_bytes_per_code_point, 200u);
    }
    EXPECT_EQ(guard.words_span_spaces, name == "exaone-moe");

    const size_t stack = size_t{64} << 20;
    const size_t base = measure_stack_use(stack, [&] { token_count(v.vocab, "a"); });
    for (const auto& [kind, text] : texts_of_every_kind()) {
        SCOPED_TRACE(kind);
        try {
            check_tokenizable(guard, text);
        } catch (const std::runtime_error&) {
            continue;  // the "whitespace" pre-tokenizer's refusal, tested below
        }
        const size_t used = measure_stack_use(stack, [&] { token_count(v.vocab, text); });
        // A page either side: the depths are whole pages.
        EXPECT_LE(used, base + tokenizing_stack_bytes(guard, text) + 8192);
    }
}

INSTANTIATE_TEST_SUITE_P(TokenizerGuard, EveryPreTokenizer, testing::ValuesIn(pinned_pre_tokenizers()),
                         [](const auto& info) { return vocabulary_test_name(info.param); });
INSTANTIATE_TEST_SUITE_P(ModelFiles, EveryPreTokenizer, testing::ValuesIn(pinned_vocabulary_files()),
                         [](const auto& info) { return vocabulary_test_name(info.param); });

// The "whitespace" pre-tokenizer asserts that no symbol of a word is a space, and a blank run is a word of its own
// there: a space beside another blank would end the process, so the text is refused with an error; single spaces and
// runs of other blanks are tokenised as before.
TEST(TokenizerGuard, ASpaceBesideABlankIsRefusedWhereTheTokenizerWouldAbort) {
    const test_vocab v(pre_tokenizer_vocab("whitespace").string());
    const piecewise_tokenizer tokenizer(v.model, v.vocab);
    EXPECT_TRUE(tokenizer.guard().spaces_beside_blanks_abort);
    for (const std::string text : {"a  b", "a \nb", "a\t b", "end. ", "x\xe3\x80\x80 y"}) {
        SCOPED_TRACE(text);
        try {
            tokenizer.tokenize_up_to(text + " ", 100);
            ADD_FAILURE() << "tokenised";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(),
                         "the model's tokenizer (pre-tokenizer \"whitespace\") cannot take a space next to another "
                         "space, tab or line break");
        }
    }
    for (const std::string text : {"a b c", "a\n\nb", "a\t\tb\n", "\xe4\xb8\xad\xe6\x96\x87 \xe5\xad\x97"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(int32_t(tokenizer.tokenize_up_to(text, 100).count), token_count(v.vocab, text));
    }
    // Every other pre-tokenizer takes such text.
    const test_vocab qwen(pre_tokenizer_vocab("qwen2").string());
    EXPECT_NO_THROW(check_tokenizable(piecewise_tokenizer(qwen.model, qwen.vocab).guard(), "a  b"));
}
