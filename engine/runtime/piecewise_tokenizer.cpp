#include "engine/runtime/piecewise_tokenizer.h"

#include <algorithm>
#include <iterator>

#include "engine/runtime/model_keys.h"
#include "llama.h"

namespace {

// Pre-tokenizers (the model's tokenizer.ggml.pre, as the pinned llama.cpp names them; none given is its default)
// whose expressions keep both kinds of cut place: they never join a lone line break to what follows it, a space
// only ever begins a word, and the punctuation named above never continues into a blank. Checked against the
// expressions of llama-vocab.cpp for each name; a name not listed here is tokenised whole (among them exaone-moe,
// whose words run on across spaces between letters, and superbpe, whose words are everything between numbers).
constexpr std::string_view word_pretokenizers[] = {
    // tiktoken-like expressions ([^\r\n\p{L}\p{N}]?\p{L}+ | ?[^\s\p{L}\p{N}]+[\r\n]* | \s*[\r\n]+ ...)
    "llama3", "llama-v3", "llama-bpe", "falcon3", "falcon-h1", "pixtral", "midm-2.0", "lfm2", "jina-v5-nano",
    "qwen2", "deepseek-r1-qwen", "kormo", "f2llmv2", "megrez", "qwen35", "stablelm2", "hunyuan", "solar-open",
    "dbrx", "smaug-bpe", "glm4", "chatglm-bpe", "jais-2", "tekken", "gpt-4o", "llama4", "kanana2", "talkie",
    "minimax-m2", "granite-embed-multi-97m", "tiny_aya", "cohere2moe", "bailingmoe", "bailingmoe2", "llada-moe",
    "seed-coder", "grok-2", "laguna", "minicpm5", "deepseek-v3", "hunyuan-dense", "joyai-llm", "afmoe", "kimi-k2",
    // GPT-2-like expressions ('s|...| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)), some after splits of digits
    // or punctuation, and the split expressions of the two DeepSeek coder and chat vocabularies
    "gpt-2", "phi-2", "jina-es", "jina-de", "gigachat", "jina-v2-es", "jina-v2-de", "a.x-4.0", "mellum",
    "modern-bert", "jina-v1-en", "jina-v2-code", "roberta-bpe", "exaone4", "mpt", "olmo", "jais", "trillion",
    "granite-docling", "starcoder", "refact", "command-r", "smollm", "codeshell", "exaone", "minerva-7b", "mellum2",
    "falcon", "deepseek-llm", "deepseek-coder", "default", "",
};
// The one pre-tokenizer above whose letters are a list of Latin, Greek and Cyrillic ones rather than \p{L}: a run of
// other letters (Arabic, Hebrew) and the spaces between them is one word there, so only ASCII words are cut.
constexpr std::string_view listed_letter_pretokenizers[] = {"deepseek-llm"};
// Pre-tokenizers that merge whole lines (spaces become part of the words): cut after line breaks only.
constexpr std::string_view line_pretokenizers[] = {"gemma4", "granite-embed-multi-311m", "sarvam-moe"};

template <size_t N>
bool listed(const std::string_view (&names)[N], const std::string& name) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Code points that a pre-tokenizer may count as blanks, or that we would rather not reason about: ASCII controls
// and space, DEL, C1 controls and no-break space, the Ogham space, the Mongolian vowel separator, the spaces,
// joiners and marks of U+2000..U+206F, the ideographic space and the byte-order mark.
bool is_blank_code_point(uint32_t cp) {
    return cp < 0x21 || (cp >= 0x7F && cp <= 0xA0) || cp == 0x1680 || cp == 0x180E ||
           (cp >= 0x2000 && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The code point of the well-formed UTF-8 character that spans [begin, end) of `text`, or none.
bool decode(std::string_view text, size_t begin, size_t end, uint32_t& cp) {
    const size_t n = end - begin;
    const unsigned char lead = static_cast<unsigned char>(text[begin]);
    const size_t want = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3
                                         : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (want == 0 || want != n) return false;
    cp = want == 1 ? lead : want == 2 ? (lead & 0x1Fu) : want == 3 ? (lead & 0x0Fu) : (lead & 0x07u);
    for (size_t i = begin + 1; i < end; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!is_continuation(c)) return false;
        cp = (cp << 6) | (c & 0x3Fu);
    }
    return true;
}

// Whether the character that ends just before `end` is a well-formed one other than a blank.
bool ends_with_non_blank(std::string_view text, size_t end) {
    size_t begin = end;
    while (begin > 0 && end - begin < 4) {
        --begin;
        if (!is_continuation(static_cast<unsigned char>(text[begin]))) break;
    }
    uint32_t cp = 0;
    return begin < end && decode(text, begin, end, cp) && !is_blank_code_point(cp);
}

// Whether the character that starts at `begin` is a well-formed one other than a blank.
bool starts_with_non_blank(std::string_view text, size_t begin) {
    size_t end = begin + 1;
    while (end < text.size() && end - begin < 4 && is_continuation(static_cast<unsigned char>(text[end]))) ++end;
    uint32_t cp = 0;
    return begin < text.size() && decode(text, begin, end, cp) && !is_blank_code_point(cp);
}

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct code_point_range {
    uint32_t first, last;
};

bool in_ranges(uint32_t cp, const code_point_range* begin, const code_point_range* end) {
    return std::any_of(begin, end, [cp](const code_point_range& r) { return cp >= r.first && cp <= r.last; });
}

// CJK ideographs, kana and Hangul syllables: letters (\p{L}) by every table.
constexpr code_point_range cjk_letters[] = {
    {0x3041, 0x3096}, {0x30A1, 0x30FA}, {0x30FC, 0x30FC}, {0x4E00, 0x9FFF}, {0xAC00, 0xD7A3},
};
// Letters (\p{L}) of the common scripts: Latin-1 and Latin Extended, Greek, Cyrillic, Hebrew, Arabic, Devanagari,
// Thai, and the CJK ones. Signs, digits and punctuation inside these blocks are left out.
constexpr code_point_range script_letters[] = {
    {0x00C0, 0x00D6}, {0x00D8, 0x00F6}, {0x00F8, 0x024F}, {0x0391, 0x03A9}, {0x03B1, 0x03C9},
    {0x0400, 0x0481}, {0x048A, 0x052F}, {0x05D0, 0x05EA}, {0x0620, 0x064A}, {0x0671, 0x06D3},
    {0x0904, 0x0939}, {0x0958, 0x0961}, {0x0E01, 0x0E30}, {0x0E32, 0x0E33}, {0x0E40, 0x0E46},
    {0x3041, 0x3096}, {0x30A1, 0x30FA}, {0x30FC, 0x30FC}, {0x4E00, 0x9FFF}, {0xAC00, 0xD7A3},
};
// Combining marks (\p{M}) of those scripts, which end many of their words: Latin diacritics, Hebrew points,
// Arabic vowel signs, Devanagari and Thai vowel signs and tone marks.
constexpr code_point_range script_marks[] = {
    {0x0300, 0x036F}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C5},
    {0x05C7, 0x05C7}, {0x064B, 0x065F}, {0x0670, 0x0670}, {0x0900, 0x0903}, {0x093A, 0x093C},
    {0x093E, 0x094F}, {0x0951, 0x0957}, {0x0962, 0x0963}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A},
    {0x0E47, 0x0E4E},
};
// The CJK comma, ideographic comma and full stop, and the full-width colon, semicolon, exclamation and question
// marks: punctuation (\p{P}) by every table, and in every punctuation class of the explicit expressions.
constexpr uint32_t cjk_punctuation[] = {0x3001, 0x3002, 0xFF0C, 0xFF1A, 0xFF1B, 0xFF01, 0xFF1F};

template <size_t N>
bool is_in(uint32_t cp, const code_point_range (&ranges)[N]) {
    return in_ranges(cp, std::begin(ranges), std::end(ranges));
}

// The code point of the well-formed character that ends just before `end` (false when there is none).
bool code_point_before(std::string_view text, size_t end, uint32_t& cp) {
    size_t begin = end;
    while (begin > 0 && end - begin < 4) {
        --begin;
        if (!is_continuation(static_cast<unsigned char>(text[begin]))) break;
    }
    return begin < end && decode(text, begin, end, cp);
}

// The code point of the well-formed character that starts at `begin` (false when there is none).
bool code_point_at(std::string_view text, size_t begin, uint32_t& cp) {
    size_t end = begin + 1;
    while (end < text.size() && end - begin < 4 && is_continuation(static_cast<unsigned char>(text[end]))) ++end;
    return begin < text.size() && decode(text, begin, end, cp);
}

// Whether a space at `at` lies between words of the common scripts (piece_cuts::letters): after a letter or a mark
// that ends one, before a letter (after a letter, also an ASCII digit or one of " ( { [ ). Either side may be ASCII
// when the other is not (two ASCII sides are the words rule's).
bool is_space_between_letters(std::string_view text, size_t at) {
    uint32_t before = 0, after = 0;
    if (!code_point_before(text, at, before) || !code_point_at(text, at + 1, after)) return false;
    const bool letter_before = is_in(before, script_letters) || (before < 0x80 && is_ascii_alnum(char(before))) ||
                               (before < 0x80 && std::string_view(",.:;!?)]}").find(char(before)) !=
                                                     std::string_view::npos);
    const bool mark_before = is_in(before, script_marks);
    const bool letter_after = is_in(after, script_letters) || (after < 0x80 && is_ascii_letter(char(after)));
    const bool word_after = letter_after || (after < 0x80 && (is_ascii_alnum(char(after)) ||
                                                              std::string_view("\"({[").find(char(after)) !=
                                                                  std::string_view::npos));
    if (before < 0x80 && after < 0x80) return false;
    return (letter_before && word_after) || (mark_before && letter_after);
}

// Whether a CJK punctuation mark starts at `at` right after a CJK letter.
bool is_cjk_punctuation_after_letter(std::string_view text, size_t at) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    if (lead != 0xE3 && lead != 0xEF) return false;
    uint32_t before = 0, here = 0;
    if (!code_point_at(text, at, here) || !code_point_before(text, at, before)) return false;
    return std::find(std::begin(cjk_punctuation), std::end(cjk_punctuation), here) != std::end(cjk_punctuation) &&
           is_in(before, cjk_letters);
}

// Tokens of `text` by llama_tokenize (`add_special`, special-token text parsed), into `buffer`. A short text is
// tokenised once into a buffer of a token per byte at most (and the begin- and end-of-text tokens and a leading
// space on top); a long one is counted first, so that the buffer takes no more than its tokens.
// The calls are made where the stack holds the text (tokenizer_guard.h).
void tokenize_into(const llama_vocab* vocab, const tokenizer_guard& guard, std::string_view text, bool add_special,
                   size_t short_bytes, std::vector<llama_token>& buffer) {
    tokenize_guarded(guard, text, [&] {
        int32_t n = 0;
        if (text.size() <= short_bytes) {
            buffer.resize(text.size() + 8);
            n = llama_tokenize(vocab, text.data(), int32_t(text.size()), buffer.data(), int32_t(buffer.size()),
                               add_special, true);
        } else {
            n = llama_tokenize(vocab, text.data(), int32_t(text.size()), nullptr, 0, add_special, true);
        }
        if (n < 0) {
            buffer.resize(size_t(-n));
            n = llama_tokenize(vocab, text.data(), int32_t(text.size()), buffer.data(), int32_t(buffer.size()),
                               add_special, true);
        }
        buffer.resize(size_t(std::max(n, 0)));
    });
}

// Whether a cut place lies inside `text` (a special token's), the characters beside it counted as allowing one.
bool holds_cut_place(std::string_view text, piece_cuts cuts) {
    const std::string padded = "x" + std::string(text) + "a";
    for (size_t at = 2; at < padded.size() - 1; ++at) {
        if (is_cut_place(padded, at, cuts)) return true;
    }
    return false;
}

}  // namespace

bool is_cut_place(std::string_view text, size_t at, piece_cuts cuts) {
    if (cuts == piece_cuts::none || at < 2 || at >= text.size()) return false;
    if (text[at - 1] == '\n') return ends_with_non_blank(text, at - 1) && starts_with_non_blank(text, at);
    if (cuts == piece_cuts::lines) return false;
    if (text[at] != ' ') return is_cjk_punctuation_after_letter(text, at);
    if (at + 1 >= text.size()) return false;
    const char before = text[at - 1];
    const char after = text[at + 1];
    if ((is_ascii_alnum(before) || std::string_view(",.:;!?)]}").find(before) != std::string_view::npos) &&
        (is_ascii_alnum(after) || std::string_view("\"({[").find(after) != std::string_view::npos))
        return true;
    return cuts == piece_cuts::letters && is_space_between_letters(text, at);
}

piecewise_tokenizer::piecewise_tokenizer(const llama_model* model, const llama_vocab* vocab, size_t piece_bytes)
    : vocab_(vocab), piece_bytes_(std::max<size_t>(piece_bytes, 4)), guard_(guard_tokenizer(model, vocab)) {
    if (llama_vocab_type(vocab) != LLAMA_VOCAB_TYPE_BPE) return;
    const std::string tokenizer = model_key(model, "tokenizer.ggml.model", "");
    const std::string pre = model_key(model, "tokenizer.ggml.pre", "");
    piece_cuts cuts = piece_cuts::none;
    if (tokenizer == "gemma4" || (tokenizer == "gpt2" && listed(line_pretokenizers, pre)))
        cuts = piece_cuts::lines;
    else if (tokenizer == "gpt2" && listed(word_pretokenizers, pre))
        cuts = listed(listed_letter_pretokenizers, pre) ? piece_cuts::words : piece_cuts::letters;
    if (cuts == piece_cuts::none) return;

    // Special-token text is found in the whole text before anything else: a cut inside one would lose it, and one
    // that strips the blanks beside it would strip them across a cut only in the whole text.
    const int32_t n_tokens = llama_vocab_n_tokens(vocab);
    for (llama_token token = 0; token < n_tokens; ++token) {
        const llama_token_attr attr = llama_vocab_get_attr(vocab, token);
        if ((attr & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_USER_DEFINED | LLAMA_TOKEN_ATTR_UNKNOWN)) == 0)
            continue;
        if ((attr & (LLAMA_TOKEN_ATTR_LSTRIP | LLAMA_TOKEN_ATTR_RSTRIP)) != 0) return;
        const char* text = llama_vocab_get_text(vocab, token);
        if (text != nullptr && holds_cut_place(text, cuts)) return;
    }
    cuts_ = cuts;
}

size_t piecewise_tokenizer::piece_end(std::string_view text, size_t start) const {
    if (cuts_ == piece_cuts::none) return text.size();
    for (size_t at = start + piece_bytes_; at < text.size(); ++at) {
        if (is_cut_place(text, at, cuts_)) return at;
    }
    return text.size();
}

size_t piecewise_tokenizer::longest_piece(std::string_view text) const {
    size_t longest = 0;
    for (size_t start = 0, end = 0; start < text.size(); start = end) {
        end = piece_end(text, start);
        longest = std::max(longest, end - start);
    }
    return longest;
}

tokenized_runs piecewise_tokenizer::runs_of(std::string_view text) const {
    tokenized_runs runs;
    for (size_t start = 0, end = 0; start < text.size(); start = end) {
        end = piece_end(text, start);
        add_tokenized_runs(runs, guard_.time, text.substr(start, end - start), true);
    }
    return runs;
}

size_t piecewise_tokenizer::tokenize(std::string_view text, const std::function<void(const int32_t*, size_t)>& take,
                                     const std::function<bool()>& stop) const {
    check_tokenizable(guard_, text);
    check_tokenizing_time(guard_.time, runs_of(text));
    std::vector<llama_token> buffer;
    const size_t short_bytes = 2 * piece_bytes_;
    size_t end = piece_end(text, 0);
    if (end == text.size()) {
        tokenize_into(vocab_, guard_, text, true, short_bytes, buffer);
        if (!buffer.empty()) take(buffer.data(), buffer.size());
        return buffer.size();
    }

    // The begin- and end-of-text tokens that the whole-text call adds, around pieces tokenised without them.
    size_t count = 0;
    if (llama_vocab_get_add_bos(vocab_)) {
        const llama_token bos = llama_vocab_bos(vocab_);
        take(&bos, 1);
        ++count;
    }
    for (size_t start = 0; start < text.size(); start = end, end = piece_end(text, start)) {
        if (start > 0 && stop && stop()) throw tokenizing_stopped();
        tokenize_into(vocab_, guard_, text.substr(start, end - start), false, short_bytes, buffer);
        if (!buffer.empty()) take(buffer.data(), buffer.size());
        count += buffer.size();
    }
    if (llama_vocab_get_add_eos(vocab_)) {
        const llama_token eos = llama_vocab_eos(vocab_);
        take(&eos, 1);
        ++count;
    }
    return count;
}

counted_tokens piecewise_tokenizer::tokenize_up_to(std::string_view text, size_t most_kept,
                                                   const std::function<bool()>& stop) const {
    counted_tokens out;
    bool keeping = true;
    out.count = tokenize(
        text,
        [&](const int32_t* tokens, size_t n) {
            if (!keeping) return;
            if (out.tokens.size() + n > most_kept) {
                keeping = false;
                std::vector<int32_t>().swap(out.tokens);
                return;
            }
            out.tokens.insert(out.tokens.end(), tokens, tokens + n);
        },
        stop);
    return out;
}
