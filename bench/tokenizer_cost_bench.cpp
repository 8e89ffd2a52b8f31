// How the time libllama's tokenizer takes grows with the length of one run of text, on every pre-tokenizer name the
// pinned libllama knows, every vocabulary file of its models folder and every kind of tokenizer it has but RWKV
// (SPM, BPE, WPM, UGM, PLaMo2, and the DNA and whitespace variants of BPE). Each kind of run (a character class
// repeated, blank runs before a character of each class, mixed runs, special-token texts) is tokenised in one
// llama_tokenize call at lengths that double, and the thread CPU time of the fastest of a few repeats is taken. A case
// whose time grows by more than 2^1.5 per doubling at its longest lengths is listed as superlinear, with its
// coefficient (seconds per square of the run's length), which is what tokenizer_guard's time model measures at engine
// start.
//
//   build/bin/tokenizer_cost_bench [--vocab NAME]... [--kind NAME]... [--from N] [--most-seconds S] [--reps R]
//   build/bin/tokenizer_cost_bench --guard [--vocab NAME]...
//
// With --guard it prints instead what the engine's tokenizer guard measures at start on each vocabulary: its time
// (on the clock) and the coefficients of its time model that are not 0.
//
// NAME of --vocab: a pre-tokenizer name ("none" for a model without one), a file of the models folder
// (ggml-vocab-*.gguf) or one of the tokenizer types "ugm", "plamo2", "hybriddna"; without it, all of them.
// Prints one line per vocabulary and kind, then the superlinear cases. Runs on one thread; not a test.
#include <gguf.h>
#include <llama.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/runtime/tokenizer_guard.h"
#include "fixtures/fixture_cache.h"
#include "fixtures/pre_tokenizer_vocabs.h"
#include "platform/own_stack.h"
#include "platform/thread_cpu_time.h"

namespace {

struct probe_kind {
    const char* name;
    std::string unit;  // repeated into the run
    std::string tail;  // once after it
};

// The kinds of run measured: those of the guard's probes, blank runs before a character of each class, mixed runs.
const std::vector<probe_kind>& probe_kinds() {
    static const std::vector<probe_kind> kinds = {
        {"one letter", "a", ""},
        {"letters", "abcdefghij", ""},
        {"capitals", "ABCDEFGHIJ", ""},
        {"mixed case", "AbCdEfGhIj", ""},
        {"capitals then a small letter", "A", "b"},
        {"ACGT", "ACGT", ""},
        {"digits", "0123456789", ""},
        {"digits then a letter", "0123456789", "x"},
        {"hex", "0123456789abcdef", ""},
        {"base64", "QUJDRGVm+/Z2gxMjM0", ""},
        {"letter and digit", "a1", ""},
        {"digits with commas", "123,", ""},
        {"punctuation", "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", ""},
        {"dots", ".", ""},
        {"ideographs", "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97", ""},
        {"kana", "\xe3\x81\x82\xe3\x81\x84", ""},
        {"hangul", "\xed\x95\x9c\xea\xb5\xad", ""},
        {"cyrillic", "\xd0\xb0\xd0\xb1\xd0\xb2", ""},
        {"arabic", "\xd8\xb9\xd8\xb1\xd8\xa8", ""},
        {"letters with marks", "e\xcc\x81", ""},
        {"emoji", "\xf0\x9f\x98\x80", ""},
        {"CJK full stops", "\xe3\x80\x82", ""},
        {"full-width digits", "\xef\xbc\x91", ""},
        {"spaces then a letter", " ", "x"},
        {"spaces then a digit", " ", "1"},
        {"spaces then an ideograph", " ", "\xe4\xb8\xad"},
        {"spaces then punctuation", " ", "."},
        {"spaces at the end", " ", ""},
        {"tabs then a letter", "\t", "x"},
        {"line breaks then a letter", "\n", "x"},
        {"tabs and line breaks", "\t\n", "x"},
        {"spaces and line breaks", " \n", "x"},
        {"ideographic spaces", "\xe3\x80\x80", "x"},
        {"no-break spaces", "\xc2\xa0", "x"},
        {"zero-width joiners", "\xe2\x80\x8d", ""},
        {"bytes that are no UTF-8", "\xff", ""},
        {"words joined by single spaces", "ab ", ""},
        {"digits joined by single spaces", "1 ", ""},
        {"letters and spaces", "a  ", ""},
        {"emoji between letters", "\xf0\x9f\x98\x80" "a", ""},
        {"tabs between letters", "\ta", ""},
    };
    return kinds;
}

struct vocab_source {
    std::string name;
    std::filesystem::path file;
};

// A copy of the models folder's `base` with tokenizer.ggml.model set to `model` (made once, in the fixture cache).
std::filesystem::path vocab_of_type(const std::string& base, const std::string& model) {
    return cached_fixture("vocab-type-" + model + ".gguf", [&](const std::filesystem::path& out) {
        const std::string from = (vocabulary_file(base)).string();
        gguf_init_params params{};
        params.no_alloc = false;
        std::unique_ptr<gguf_context, void (*)(gguf_context*)> g(gguf_init_from_file(from.c_str(), params), gguf_free);
        if (!g) throw std::runtime_error("cannot read " + from);
        gguf_set_val_str(g.get(), "tokenizer.ggml.model", model.c_str());
        if (!gguf_write_to_file(g.get(), out.c_str(), false)) throw std::runtime_error("cannot write " + out.string());
    });
}

// Tokenizer types that no file of the models folder has, made from one that loads as that type. RWKV is not among
// them: its greedy matcher starts again at the text's beginning when a byte leads into its trie but no token ends on
// the way (no vocabulary but a real RWKV one, which has every single byte, can be read as one); read in its code, its
// time grows with the text times the longest token.
const struct {
    const char* name;
    const char* base;
    const char* model;
} made_types[] = {
    {"ugm", "ggml-vocab-qwen2.gguf", "t5"},
    {"plamo2", "ggml-vocab-llama-spm.gguf", "plamo2"},  // needs the 256 byte tokens of an SPM vocabulary
    {"hybriddna", "ggml-vocab-qwen2.gguf", "hybriddna"},
};

std::vector<vocab_source> all_vocabularies() {
    std::vector<vocab_source> out;
    for (const std::string& pre : pinned_pre_tokenizers())
        out.push_back({pre.empty() ? "none" : pre, pre_tokenizer_vocab(pre)});
    for (const std::string& file : pinned_vocabulary_files()) out.push_back({file, vocabulary_file(file)});
    for (const auto& t : made_types) out.push_back({t.name, vocab_of_type(t.base, t.model)});
    return out;
}

vocab_source named_vocabulary(const std::string& name) {
    for (const auto& t : made_types)
        if (name == t.name) return {name, vocab_of_type(t.base, t.model)};
    if (name.ends_with(".gguf")) return {name, vocabulary_file(name)};
    return {name, pre_tokenizer_vocab(name == "none" ? "" : name)};
}

size_t code_points(const std::string& text) {
    size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

std::string run_of(const std::string& unit, size_t n) {
    const size_t per_unit = std::max<size_t>(code_points(unit), 1);
    std::string text;
    for (size_t k = 0; k < n; k += per_unit) text += unit;
    return text;
}

// The thread CPU time of one llama_tokenize call over `text`, on a stack deep enough for any run measured.
double tokenizing_seconds(const llama_vocab* vocab, const std::string& text, bool parse_special) {
    double seconds = 0;
    run_on_own_stack(size_t{1} << 30, [&] {
        const double start = thread_cpu_seconds();
        llama_tokenize(vocab, text.data(), int32_t(text.size()), nullptr, 0, false, parse_special);
        seconds = thread_cpu_seconds() - start;
    });
    return seconds;
}

// The shortest text of a special token (control or user-defined) of `vocab` whose text is not blank, or "".
std::string shortest_special_text(const llama_vocab* vocab, bool user_defined_only) {
    std::string shortest;
    const int32_t n = llama_vocab_n_tokens(vocab);
    const int32_t kinds = user_defined_only ? LLAMA_TOKEN_ATTR_USER_DEFINED
                                            : LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_USER_DEFINED;
    for (llama_token t = 0; t < n; ++t) {
        if ((llama_vocab_get_attr(vocab, t) & kinds) == 0) continue;
        const std::string text = llama_vocab_get_text(vocab, t);
        if (text.empty() || text.find_first_not_of(" \t\n") == std::string::npos) continue;
        if (shortest.empty() || text.size() < shortest.size()) shortest = text;
    }
    return shortest;
}

struct options {
    std::vector<std::string> vocabs;
    std::vector<std::string> kinds;
    size_t from = 1000;
    double most_seconds = 0.25;  // no longer length once a run takes this long
    int reps = 2;
};

struct finding {
    std::string vocab, kind;
    size_t length;
    double seconds, exponent, coefficient;
};

// The growth exponent from point i - 1 to point i.
double step_exponent(const std::vector<std::pair<size_t, double>>& points, size_t i) {
    const auto& [n1, s1] = points[i - 1];
    const auto& [n2, s2] = points[i];
    return s1 > 0 ? std::log(s2 / s1) / std::log(double(n2) / double(n1)) : 0;
}

// Measures one kind on one vocabulary and prints its line; a superlinear case is added to `found`. Lengths double
// from o.from to 8 times it, and on (to 64 times it) while the time still grows faster than the length, so that a
// step that only crossed a cache size is told from a cost that keeps growing.
void measure(const llama_vocab* vocab, const std::string& vocab_name, const std::string& kind, const std::string& unit,
             const std::string& tail, bool parse_special, const options& o, std::vector<finding>& found) {
    std::vector<std::pair<size_t, double>> points;
    for (size_t n = o.from; n <= 64 * o.from; n *= 2) {
        const std::string text = run_of(unit, n) + tail;
        double best = INFINITY;
        for (int r = 0; r < o.reps; ++r) best = std::min(best, tokenizing_seconds(vocab, text, parse_special));
        points.emplace_back(code_points(text), best);
        if (best > o.most_seconds) break;
        if (n >= 8 * o.from && step_exponent(points, points.size() - 1) < 1.3) break;
    }
    std::printf("| %s | %s |", vocab_name.c_str(), kind.c_str());
    for (const auto& [n, s] : points) std::printf(" %zu: %.2f ms", n, s * 1e3);
    const size_t last = points.size() - 1;
    const double exponent = last >= 1 ? step_exponent(points, last) : 0;
    const double before = last >= 2 ? step_exponent(points, last - 1) : 0;
    const auto& [n, s] = points.back();
    const double coefficient = s / (double(n) * double(n));
    // Two steps in a row that grow at least with the power 1.4 of the length, the last with 1.5.
    const bool superlinear = exponent >= 1.5 && before >= 1.4 && s >= 0.005;
    std::printf(" | %.2f | %.3g |%s\n", exponent, coefficient, superlinear ? " superlinear |" : " |");
    std::fflush(stdout);
    if (superlinear) found.push_back({vocab_name, kind, n, s, exponent, coefficient});
}

const char* const kind_names[run_kind_count] = {
    "digits", "letters", "punctuation", "others", "words", "blanks before a digit", "blanks before a letter",
    "blanks before punctuation", "blanks before another character", "blanks at the end",
};

// What guard_tokenizer measures on `model`'s vocabulary, and how long it takes.
void print_guard(llama_model* model, const std::string& name) {
    const auto start = std::chrono::steady_clock::now();
    const tokenizer_guard guard = guard_tokenizer(model, llama_model_get_vocab(model));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Its time model alone, measured again on a thread of its own as the guard measures it.
    const auto model_start = std::chrono::steady_clock::now();
    run_on_own_stack(size_t{8} << 20, [&] {
        measure_tokenizing_time(llama_model_get_vocab(model), [](std::string_view) { return true; });
    });
    const double model_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - model_start).count();
    std::printf("| %s | %.0f ms (time model %.0f ms) | %zu |", name.c_str(), seconds * 1e3, model_seconds * 1e3,
                guard.stack_bytes_per_code_point);
    for (size_t k = 0; k < run_kind_count; ++k)
        if (guard.time.seconds_per_square[k] > 0)
            std::printf(" %s %.3g;", kind_names[k], guard.time.seconds_per_square[k]);
    std::printf(" | %.3g |\n", guard.time.seconds_per_special_square);
    std::fflush(stdout);
}

bool wanted(const std::vector<std::string>& names, const std::string& name) {
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    bool guard_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--vocab" && has_value) o.vocabs.push_back(argv[++i]);
        else if (a == "--kind" && has_value) o.kinds.push_back(argv[++i]);
        else if (a == "--from" && has_value) o.from = std::strtoul(argv[++i], nullptr, 10);
        else if (a == "--most-seconds" && has_value) o.most_seconds = std::strtod(argv[++i], nullptr);
        else if (a == "--reps" && has_value) o.reps = std::atoi(argv[++i]);
        else if (a == "--guard") guard_only = true;
        else {
            std::fprintf(stderr,
                         "usage: tokenizer_cost_bench [--vocab NAME]... [--kind NAME]... [--from N] "
                         "[--most-seconds S] [--reps R]\n");
            return 2;
        }
    }
    llama_backend_init();
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);

    std::vector<vocab_source> vocabs;
    if (o.vocabs.empty()) vocabs = all_vocabularies();
    for (const std::string& name : o.vocabs) vocabs.push_back(named_vocabulary(name));

    if (guard_only) {
        std::printf("| vocabulary | guard's time (on the clock) | stack bytes per code point | "
                    "seconds per square of a run, by kind | seconds per square of special texts |\n"
                    "|---|---|---|---|---|\n");
        for (const vocab_source& source : vocabs) {
            llama_model_params params = llama_model_default_params();
            params.vocab_only = true;
            llama_model* model = llama_model_load_from_file(source.file.c_str(), params);
            if (model == nullptr) continue;
            print_guard(model, source.name);
            llama_model_free(model);
        }
        return 0;
    }

    std::printf("| vocabulary | run | code points: thread CPU time (fastest of %d) | growth exponent | "
                "seconds / length^2 | |\n|---|---|---|---|---|---|\n", o.reps);
    std::vector<finding> found;
    for (const vocab_source& source : vocabs) {
        llama_model_params params = llama_model_default_params();
        params.vocab_only = true;
        llama_model* model = llama_model_load_from_file(source.file.c_str(), params);
        if (model == nullptr) {
            std::printf("| %s | cannot be loaded |\n", source.name.c_str());
            continue;
        }
        const llama_vocab* vocab = llama_model_get_vocab(model);
        for (const probe_kind& kind : probe_kinds()) {
            if (!wanted(o.kinds, kind.name)) continue;
            // The "whitespace" pre-tokenizer ends the process on a space beside another blank.
            if (source.name == "whitespace" && (kind.unit.find(' ') != std::string::npos ||
                                                kind.tail.find(' ') != std::string::npos || kind.unit == "\t\n"))
                continue;
            measure(vocab, source.name, kind.name, kind.unit, kind.tail, true, o, found);
        }
        // Special-token texts, found by the partition before any word is cut: parsed (serve, run) and, for
        // user-defined ones, also when special text is not parsed (imatrix). The partition comes before the
        // pre-tokenizer, so the vocabularies made from the qwen2 file with other pre-tokenizer names share it: it is
        // measured on the files and the tokenizer types.
        const bool own_specials = source.name.ends_with(".gguf") || source.name == "qwen2" ||
                                  std::any_of(std::begin(made_types), std::end(made_types),
                                              [&](const auto& t) { return source.name == t.name; });
        if (!own_specials) {
            llama_model_free(model);
            continue;
        }
        const std::string special = shortest_special_text(vocab, false);
        if (!special.empty() && wanted(o.kinds, "special tokens"))
            measure(vocab, source.name, "special tokens (" + special + ")", special, "", true, o, found);
        const std::string user = shortest_special_text(vocab, true);
        if (!user.empty() && wanted(o.kinds, "user-defined tokens"))
            measure(vocab, source.name, "user-defined tokens, special text not parsed (" + user + ")", user, "",
                    false, o, found);
        llama_model_free(model);
    }

    std::printf("\nSuperlinear cases (growth exponent >= 1.5 at the longest lengths measured):\n\n"
                "| vocabulary | run | code points | seconds | exponent | seconds / length^2 |\n"
                "|---|---|---|---|---|---|\n");
    for (const finding& f : found)
        std::printf("| %s | %s | %zu | %.3f | %.2f | %.3g |\n", f.vocab.c_str(), f.kind.c_str(), f.length, f.seconds,
                    f.exponent, f.coefficient);
    return 0;
}
