// Tokenising in pieces gives exactly the tokens of one llama_tokenize call over the whole text, on the real byte-pair
// vocabularies of the pinned llama.cpp tree (each family of pre-tokenizer expressions there), over mixed texts cut
// at nearly every cut place; vocabularies that could not be cut exactly are tokenised whole; prose, code, schemas
// and lines of CJK are cut into pieces of about the piece size.
#include "engine/runtime/piecewise_tokenizer.h"

#include <gguf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine_test_vocab.h"
#include "fixtures/temp_folder.h"
#include "llama.h"

namespace {

// One llama_tokenize call over the whole text, special tokens added and their text parsed.
std::vector<int32_t> whole(const llama_vocab* vocab, const std::string& text) {
    const int32_t n = -llama_tokenize(vocab, text.data(), int32_t(text.size()), nullptr, 0, true, true);
    std::vector<int32_t> tokens(size_t(std::max(n, 0)));
    if (!tokens.empty())
        llama_tokenize(vocab, text.data(), int32_t(text.size()), tokens.data(), int32_t(tokens.size()), true, true);
    return tokens;
}

std::vector<int32_t> in_pieces(const piecewise_tokenizer& t, const std::string& text, size_t* pieces = nullptr) {
    std::vector<int32_t> tokens;
    size_t calls = 0;
    const size_t count = t.tokenize(text, [&](const int32_t* ids, size_t n) {
        tokens.insert(tokens.end(), ids, ids + n);
        ++calls;
    });
    EXPECT_EQ(count, tokens.size());
    if (pieces != nullptr) *pieces = calls;
    return tokens;
}

// Pieces of text where the pre-tokenizers' expressions differ most: prose and its punctuation, line breaks and
// blanks of every kind, code, JSON schemas, numbers, CJK, emoji, combining marks, Unicode blanks beside line
// breaks, contractions, and bytes that are not UTF-8.
const char* const fragments[] = {
    "The quick brown fox, which jumped. ", "It's here: yes; no! Why? (maybe) ", "Sure.\nThen ", "\n", "\n\n",
    "\n\n\n", "\r\n", "\r\nNext", "    ", "\t", " ", "  ", "\nx", "\nThe end.\n", "end,\n  indented\n",
    "int main() {\n    return 0;\n}\n", "for (i = 0; i < n; i++) { a[i] = b[i], c = d; }\n",
    "def f(x):\n\treturn x  # note\n", "if x: y\nelse: z\n", "x = [1, 2, 3]; y = {\"a\": 1}\n",
    R"({"type": "object", "properties": {"a": {"type": "string", "description": "x, y"}, "n": [1, 2, 3]}})",
    R"([{"k": "v"}, {"k": 12}, {"k": [true, null]}])", R"({"name": "f", "parameters": {"q": {"enum": ["a", "b"]}}})",
    "123456789, 3.14159; 42 apples: 7, 8\n", "2024-01-02 10:20:30\n1 2 3\n", "\n12345", ", 123", ": 0.5", ". 7",
    "中文文本，很长的句子。\n第二行：内容；结束！\n", "日本語のテキスト、\nです。", "한국어 문장, 테스트.\n",
    "👍 great!\n😀😀 ok, 🎉\n", "\n👍", "x\u00a0\nY", "\u3000\nZ", "a\u2003\nb", ". \u00a0x", "é\nÉ",
    "\u0301\nx", "e\n\u0301", ",,, ...!!! ??? ", "), (", "]} {[", "\"quoted\", \"more\": ", "' s 'll",
    "don't, won't; it's\n's\n", "\xe3\nA", "\xff, x", "\xc3", "x,          y", "\n          \n", "a,\"b\"",
    ". A", "; 9", ") {", "] [", "} \"", "?\nQ", "!\n!", ":\n:", ".\n\n.", "<\n>", "a\n\tb", "a\n b",
    "word\nword", "WORD\nWORD", "x\n1", "x\n#", "x\n$", "x\n~", "x\n\"", "$ x", "= y", "+ z", "~ w", "| v",
    // Paragraphs of other scripts on one line, and their letters, marks and punctuation beside spaces, digits and
    // other scripts.
    "Длинный абзац русского текста, без переносов строк. Ещё одно предложение: «цитата» и (скобки) 2024 года. ",
    "Ёлка ёж Щука. ", "中文文本，很长的句子。没有空格的一段话：内容；结束！真的吗？", "日本語のテキスト、カタカナ・ひらがな。",
    "ラーメン、テスト。", "한국어 문장입니다, 테스트。한국，", "ภาษาไทย ข้อความยาว ประโยคที่สอง สวัสดีครับ ", "ที่ ๑๒ ",
    "اللغة العربية نص طويل، جملة ثانية. كَتَبَ الوَلَدُ الدَّرْسَ ", "عربي 中文 ", "ً 1", "ً ", "a ً", "ِ (x) ",
    "עברית טקסט ארוך, שָׁלוֹם ", "हिन्दी पाठ बहुत लंबा है। दूसरा वाक्य ", "Ελληνικά κείμενο, λέξεις ",
    "Ça été café naïve ", "e\u0301 x", "中文，，中文", "中文 ，", "！中文，", "中，\n", "x，y", "1，2", "中 1", "中 ",
    "слово, слово", "слово \"x\"", "word слово", "слово word", "слово 12", "12 слово", "слово\u00a0слово",
    "中文'，s", "٣ ٤", "ا ٣", "中文。 中文", "ー、", "ゝ、",
};

// A text of about `bytes` of random fragments and, at times, the texts of the vocabulary's special tokens.
std::string mixed_text(unsigned seed, size_t bytes, const std::vector<std::string>& specials) {
    std::mt19937 rng(seed);
    const size_t n_fragments = sizeof fragments / sizeof fragments[0];
    std::string text;
    while (text.size() < bytes) {
        const size_t pick = rng() % (n_fragments + 8);
        if (pick < n_fragments)
            text += fragments[pick];
        else if (!specials.empty())
            text += specials[rng() % specials.size()];
    }
    return text;
}

// The texts of a few of the vocabulary's control and user-defined tokens.
std::vector<std::string> special_texts(const llama_vocab* vocab) {
    std::vector<std::string> texts;
    for (llama_token t = 0; t < llama_vocab_n_tokens(vocab) && texts.size() < 12; ++t) {
        const llama_token_attr attr = llama_vocab_get_attr(vocab, t);
        if ((attr & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_USER_DEFINED)) != 0 && llama_vocab_get_text(vocab, t))
            texts.emplace_back(llama_vocab_get_text(vocab, t));
    }
    return texts;
}

struct vocab_case {
    const char* file;
    piece_cuts cuts;
};

// Every vocabulary file of the pinned tree: the byte-pair ones by family of pre-tokenizer (qwen2, qwen35 and
// llama-bpe by their own code, gpt-2 by its own, the others by regular expressions, gpt-neox and aquila by the
// default ones for a vocabulary that names none), gemma-4, which merges whole lines, and the others, which are not
// byte-pair vocabularies.
const vocab_case vocab_cases[] = {
    {"ggml-vocab-qwen2.gguf", piece_cuts::letters},        {"ggml-vocab-qwen35.gguf", piece_cuts::letters},
    {"ggml-vocab-llama-bpe.gguf", piece_cuts::letters},    {"ggml-vocab-gpt-2.gguf", piece_cuts::letters},
    {"ggml-vocab-deepseek-llm.gguf", piece_cuts::words},   {"ggml-vocab-deepseek-coder.gguf", piece_cuts::letters},
    {"ggml-vocab-falcon.gguf", piece_cuts::letters},       {"ggml-vocab-starcoder.gguf", piece_cuts::letters},
    {"ggml-vocab-refact.gguf", piece_cuts::letters},       {"ggml-vocab-command-r.gguf", piece_cuts::letters},
    {"ggml-vocab-mpt.gguf", piece_cuts::letters},          {"ggml-vocab-gpt-neox.gguf", piece_cuts::letters},
    {"ggml-vocab-aquila.gguf", piece_cuts::letters},       {"ggml-vocab-gemma-4.gguf", piece_cuts::lines},
    {"ggml-vocab-llama-spm.gguf", piece_cuts::none},       {"ggml-vocab-phi-3.gguf", piece_cuts::none},
    {"ggml-vocab-baichuan.gguf", piece_cuts::none},        {"ggml-vocab-bert-bge.gguf", piece_cuts::none},
    {"ggml-vocab-nomic-bert-moe.gguf", piece_cuts::none},
};

// The qwen2 vocabulary written to `path` with `change` applied to its keys (a copy of all of them).
void write_qwen2_variant(const std::string& path,
                         const std::function<void(gguf_context* source, gguf_context* copy)>& change) {
    gguf_init_params params{true, nullptr};
    std::unique_ptr<gguf_context, void (*)(gguf_context*)> source(
        gguf_init_from_file(MIVRA_LLAMA_MODELS_DIR "/ggml-vocab-qwen2.gguf", params), gguf_free);
    ASSERT_TRUE(source);
    std::unique_ptr<gguf_context, void (*)(gguf_context*)> copy(gguf_init_empty(), gguf_free);
    gguf_set_kv(copy.get(), source.get());
    change(source.get(), copy.get());
    ASSERT_TRUE(gguf_write_to_file(copy.get(), path.c_str(), false));
}

}  // namespace

TEST(PiecewiseTokenizer, PiecesGiveTheTokensOfTheWholeText) {
    for (const vocab_case& c : vocab_cases) {
        SCOPED_TRACE(c.file);
        const test_vocab v(c.file);
        const std::vector<std::string> specials = special_texts(v.vocab);
        // Pieces of a few bytes cut at nearly every cut place; larger ones at some.
        for (const size_t piece_bytes : {size_t(4), size_t(61), size_t(997)}) {
            const piecewise_tokenizer t(v.model, v.vocab, piece_bytes);
            ASSERT_EQ(t.cuts(), c.cuts);
            std::string every;
            for (const char* f : fragments) every += f;
            for (const std::string& s : specials) every += "\n" + s + "x, " + s + "\nY";
            std::vector<std::string> texts = {every, "", "a", "\n", " hello", "\nA\nB, c"};
            for (unsigned seed = 1; seed <= 6; ++seed) texts.push_back(mixed_text(seed, 6000, specials));
            for (const std::string& text : texts) {
                size_t pieces = 0;
                const std::vector<int32_t> expected = whole(v.vocab, text);
                ASSERT_EQ(in_pieces(t, text, &pieces), expected) << "piece size " << piece_bytes << ":\n" << text;
                if (c.cuts != piece_cuts::none && piece_bytes == 4 && text.size() > 1000) {
                    EXPECT_GT(pieces, text.size() / 100) << "too few cut places in:\n" << text;
                }
            }
        }
    }
}

// A text is cut every piece size or so when it holds cut places: prose, code, JSON schemas, CJK with line breaks,
// and paragraphs of other scripts on one line; a word without any is one piece, and a text of a vocabulary that is tokenised whole too.
TEST(PiecewiseTokenizer, PiecesAreAboutThePieceSize) {
    const test_vocab qwen2;
    const test_vocab gemma("ggml-vocab-gemma-4.gguf");
    const test_vocab spm("ggml-vocab-llama-spm.gguf");
    const piecewise_tokenizer words(qwen2.model, qwen2.vocab);
    const piecewise_tokenizer lines(gemma.model, gemma.vocab);
    const piecewise_tokenizer whole_texts(spm.model, spm.vocab);
    const auto repeated = [](const std::string& unit, size_t bytes) {
        std::string text;
        while (text.size() < bytes) text += unit;
        return text;
    };
    const size_t size = 3u << 20;
    const size_t piece = piecewise_tokenizer::default_piece_bytes;
    const struct {
        const char* name;
        const piecewise_tokenizer& tokenizer;
        std::string text;
        size_t longest;  // the longest piece allowed (SIZE_MAX: the whole text is one piece)
    } cases[] = {
        {"prose", words, repeated("the memory of a request is bounded, by its budget. ", size), piece + 64},
        {"code", words, repeated("for (int i = 0; i < n; i++) {\n    sum += a[i];\n}\n", size), piece + 64},
        {"schema", words, repeated(R"({"type": "object", "properties": {"n": {"type": "integer"}}}, )", size),
         piece + 64},
        {"CJK lines", words, repeated("中文文本的一行，很长的句子。\n", size), piece + 64},
        {"a Russian paragraph", words, repeated("Длинный абзац русского текста, без переносов строк. ", size),
         piece + 64},
        {"a Chinese paragraph", words, repeated("没有空格的一段很长的中文文本，很长的句子。", size), piece + 64},
        {"a Japanese paragraph", words, repeated("日本語のテキストです、カタカナとひらがな。", size), piece + 64},
        {"a Thai paragraph", words, repeated("ภาษาไทย ข้อความยาว ประโยคที่สอง สวัสดีครับ ", size), piece + 64},
        {"an Arabic paragraph", words, repeated("اللغة العربية نص طويل، كَتَبَ الوَلَدُ الدَّرْسَ. ", size), piece + 64},
        {"a Hindi paragraph", words, repeated("हिन्दी पाठ बहुत लंबा है। दूसरा वाक्य ", size), piece + 64},
        {"prose lines", lines, repeated("The memory of a request is bounded.\n", size), piece + 64},
        {"one word", words, std::string(size, 'a'), SIZE_MAX},
        {"prose of a vocabulary tokenised whole", whole_texts, repeated("the memory, of a request. ", size), SIZE_MAX},
    };
    for (const auto& c : cases) {
        size_t longest = 0, pieces = 0;
        for (size_t start = 0, end = 0; start < c.text.size(); start = end, ++pieces) {
            end = c.tokenizer.piece_end(c.text, start);
            ASSERT_GT(end, start) << c.name;
            longest = std::max(longest, end - start);
        }
        if (c.longest == SIZE_MAX) {
            EXPECT_EQ(pieces, 1u) << c.name;
        } else {
            EXPECT_LE(longest, c.longest) << c.name;
            EXPECT_GE(longest, piece) << c.name;
            EXPECT_GE(pieces, c.text.size() / (piece + 64)) << c.name;
        }
    }
}

// The count goes on to the end once the tokens are more than the most kept, which are then dropped.
TEST(PiecewiseTokenizer, CountsPastTheMostKept) {
    const test_vocab v;
    const piecewise_tokenizer t(v.model, v.vocab, 16);
    std::string text;
    for (int i = 0; i < 200; ++i) text += "Line " + std::to_string(i) + ", with words.\n";
    const std::vector<int32_t> expected = whole(v.vocab, text);
    for (const size_t most : {expected.size() + 1, expected.size(), expected.size() - 1, size_t(1), size_t(0)}) {
        const counted_tokens counted = t.tokenize_up_to(text, most);
        EXPECT_EQ(counted.count, expected.size()) << most;
        EXPECT_EQ(counted.tokens, most >= expected.size() ? expected : std::vector<int32_t>()) << most;
    }
}


// A caller that stops the work is asked between pieces and never after it said stop: the pieces before are
// tokenised, none after; one that never stops gets the whole count, and a text of one piece is never asked.
TEST(PiecewiseTokenizer, StopsBetweenPiecesWhenAsked) {
    const test_vocab v;
    const piecewise_tokenizer t(v.model, v.vocab, 16);
    std::string text;
    for (int i = 0; i < 200; ++i) text += "Line " + std::to_string(i) + ", with words.\n";
    for (const size_t stop_at : {size_t(1), size_t(3)}) {
        size_t asked = 0, pieces = 0;
        EXPECT_THROW(t.tokenize(
                         text, [&](const int32_t*, size_t) { ++pieces; }, [&] { return ++asked == stop_at; }),
                     tokenizing_stopped);
        EXPECT_EQ(asked, stop_at);
        EXPECT_EQ(pieces, stop_at);
    }
    size_t asked = 0;
    EXPECT_EQ(t.tokenize_up_to(text, 0, [&] { return ++asked == 0; }).count, whole(v.vocab, text).size());
    EXPECT_GT(asked, 10u);
    asked = 0;
    EXPECT_EQ(t.tokenize_up_to("one piece", 0, [&] { return ++asked == 0; }).count, whole(v.vocab, "one piece").size());
    EXPECT_EQ(asked, 0u);
}


// The pre-tokenizers whose expressions no vocabulary file of the pinned tree uses, one of each kind named in
// piecewise_tokenizer.cpp, on the qwen2 tokens and merges: their expressions decide where words end, and with them
// whether pieces give the tokens of the whole text, wherever the qwen2 merges differ across the end of a word (a
// word that runs on across a space would not show: qwen2 has no token with a space inside).
TEST(PiecewiseTokenizer, EveryKindOfPreTokenizerCutsExactly) {
    const char* const pretokenizers[] = {"jais-2",   "tekken",      "gpt-4o",   "granite-embed-multi-97m",
                                         "tiny_aya", "bailingmoe",  "seed-coder", "laguna",
                                         "minicpm5", "deepseek-v3", "afmoe",    "kimi-k2"};
    temp_folder dir;
    std::string every;
    for (const char* f : fragments) every += f;
    for (const char* pre : pretokenizers) {
        SCOPED_TRACE(pre);
        const std::string path = (dir / (std::string(pre) + ".gguf")).string();
        write_qwen2_variant(path, [pre](gguf_context*, gguf_context* copy) {
            gguf_set_val_str(copy, "tokenizer.ggml.pre", pre);
        });
        const test_vocab v(path);
        const std::vector<std::string> specials = special_texts(v.vocab);
        const piecewise_tokenizer t(v.model, v.vocab, 4);
        ASSERT_EQ(t.cuts(), piece_cuts::letters);
        for (const std::string& text : {every, mixed_text(1, 6000, specials), mixed_text(2, 6000, specials)})
            ASSERT_EQ(in_pieces(t, text), whole(v.vocab, text)) << text;
        std::filesystem::remove(path);
    }
}

// A special token whose text holds a cut place (a line break before a letter, a space after a comma) would be cut
// apart: such a vocabulary is tokenised whole, and the token is still found.
TEST(PiecewiseTokenizer, ASpecialTokenWithACutPlaceKeepsTheTextWhole) {
    temp_folder dir;
    const std::string path = (dir / "vocab.gguf").string();
    // The qwen2 vocabulary with its last padding slot turned into a control token "<|note|>\nSee, \"this\"".
    write_qwen2_variant(path, [](gguf_context* source, gguf_context* copy) {
        const int64_t tokens_key = gguf_find_key(source, "tokenizer.ggml.tokens");
        const int64_t types_key = gguf_find_key(source, "tokenizer.ggml.token_type");
        const size_t n = gguf_get_arr_n(source, tokens_key);
        std::vector<std::string> texts(n);
        std::vector<const char*> text_ptrs(n);
        for (size_t i = 0; i < n; ++i) texts[i] = gguf_get_arr_str(source, tokens_key, i);
        texts[n - 1] = "<|note|>\nSee, \"this\"";
        for (size_t i = 0; i < n; ++i) text_ptrs[i] = texts[i].c_str();
        const int32_t* types_data = static_cast<const int32_t*>(gguf_get_arr_data(source, types_key));
        std::vector<int32_t> types(types_data, types_data + n);
        types[n - 1] = LLAMA_TOKEN_TYPE_CONTROL;
        gguf_set_arr_str(copy, "tokenizer.ggml.tokens", text_ptrs.data(), n);
        gguf_set_arr_data(copy, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), n);
    });
    const test_vocab v(path);
    const piecewise_tokenizer t(v.model, v.vocab, 4);
    EXPECT_EQ(t.cuts(), piece_cuts::none);
    const std::string text = "Read this.\nIt<|note|>\nSee, \"this\" now, and again: <|note|>\nSee, \"this\"";
    const std::vector<int32_t> tokens = in_pieces(t, text);
    EXPECT_EQ(tokens, whole(v.vocab, text));
    EXPECT_EQ(std::count(tokens.begin(), tokens.end(), llama_vocab_n_tokens(v.vocab) - 1), 2);
}
