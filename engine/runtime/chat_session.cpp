#include "engine/runtime/chat_session.h"

#include <algorithm>
#include <mutex>

#include "common/text_encoding.h"
#include "platform/bounded_stderr.h"
#include "platform/own_stack.h"

namespace {

// The chat library's output parser descends once per JSON array or object it is inside (1.9 KB of stack a level
// with the gpt-oss, Qwen3, Qwen3-Coder and DeepSeek V3.1 formats), so a tool call that nests a few thousand levels
// deep overflows the engine worker's stack. Each '[' or '{' of the output may open a level, whatever string it
// stands in; an output with more of them than fit beside a thread's own use is parsed on a stack of its own.
constexpr size_t parse_stack_bytes_per_opener = 3u << 10;
constexpr size_t parse_inline_openers = 32;
constexpr size_t parse_stack_headroom = size_t{1} << 20;

// The chat library's calls on the request's text and on the model's output write to stderr within one line's bound
// (platform/bounded_stderr.h), on whichever thread they run.
common_chat_msg parse_output(const std::string& text, bool is_partial, const common_chat_parser_params& parser) {
    const size_t openers = size_t(std::count_if(text.begin(), text.end(), [](char c) { return c == '[' || c == '{'; }));
    if (openers <= parse_inline_openers) {
        const stderr_bound_scope bounded;
        return common_chat_parse(text, is_partial, parser);
    }
    common_chat_msg parsed;
    run_on_own_stack(parse_stack_headroom + openers * parse_stack_bytes_per_opener, [&] {
        const stderr_bound_scope bounded;
        parsed = common_chat_parse(text, is_partial, parser);
    });
    return parsed;
}

}  // namespace

void token_text::append(std::string_view piece, int32_t token) {
    starts_.push_back(text_.size());
    tokens_.push_back(token);
    text_.append(piece);
}

void token_text::append(const token_text& other) {
    const size_t base = text_.size();
    text_ += other.text_;
    tokens_.insert(tokens_.end(), other.tokens_.begin(), other.tokens_.end());
    for (size_t s : other.starts_) starts_.push_back(base + s);
}

token_text token_text::sub(size_t pos, size_t len) const {
    token_text out;
    pos = std::min(pos, text_.size());
    len = std::min(len, text_.size() - pos);
    out.text_ = text_.substr(pos, len);
    // starts_ is non-decreasing, so the tokens of the range are one run.
    auto first = std::lower_bound(starts_.begin(), starts_.end(), pos);
    auto last = std::lower_bound(first, starts_.end(), pos + len);
    for (auto it = first; it != last; ++it) {
        out.starts_.push_back(*it - pos);
        out.tokens_.push_back(tokens_[size_t(it - starts_.begin())]);
    }
    return out;
}

token_text token_text::with_valid_utf8() const {
    const size_t n = text_.size();
    size_t i = 0;
    bool valid = true;
    while (i < n) {
        const size_t k = utf8_unit(text_, i, valid);
        if (!valid) break;
        i += k;
    }
    if (i == n) return *this;

    token_text out;
    out.text_.reserve(n + 16);
    out.text_.assign(text_, 0, i);
    size_t t = 0;  // the next token to place; those of the valid beginning keep their starts
    for (; t < starts_.size() && starts_[t] < i; ++t) {
        out.starts_.push_back(starts_[t]);
        out.tokens_.push_back(tokens_[t]);
    }
    while (i < n) {
        const size_t k = utf8_unit(text_, i, valid);
        const size_t at = out.text_.size();
        if (valid) out.text_.append(text_, i, k);
        else out.text_ += "\xEF\xBF\xBD";
        // Tokens whose pieces start inside this unit now start where it was written.
        for (; t < starts_.size() && starts_[t] < i + k; ++t) {
            out.starts_.push_back(at + (valid ? starts_[t] - i : 0));
            out.tokens_.push_back(tokens_[t]);
        }
        i += k;
    }
    for (; t < starts_.size(); ++t) {  // empty pieces at the very end
        out.starts_.push_back(out.text_.size());
        out.tokens_.push_back(tokens_[t]);
    }
    return out;
}

void token_text::truncate(size_t n) {
    if (n >= text_.size()) return;
    text_.resize(n);
    const size_t keep = size_t(std::lower_bound(starts_.begin(), starts_.end(), n) - starts_.begin());
    starts_.resize(keep);
    tokens_.resize(keep);
}

void token_text::clear() {
    text_.clear();
    tokens_.clear();
    starts_.clear();
}

chat_session::chat_session(const common_chat_templates* templates, const llama_vocab* vocab,
                                         const common_chat_templates_inputs& inputs,
                                         const chat_session_params& params)
    : vocab_(vocab) {
    common_chat_params rendered;
    {
        // The JSON-schema converter prints every tool pattern it cannot take, whole, on one warning line.
        const stderr_bound_scope bounded;
        rendered = common_chat_templates_apply(templates, inputs);
    }
    prompt_.text = std::move(rendered.prompt);
    stops_ = rendered.additional_stops;

    parser_ = common_chat_parser_params(rendered);
    parser_.reasoning_format = inputs.reasoning_format;
    parser_.is_continuation = inputs.continue_final_message != COMMON_CHAT_CONTINUATION_NONE;
    parser_.echo = params.echo;
    parser_.debug = params.debug;
    if (!rendered.parser.empty()) parser_.parser.load(rendered.parser);

    message_.role = "assistant";
    // A continued assistant message already holds text; without echo the first diffs must not repeat it.
    if (parser_.is_continuation && !parser_.echo) message_ = parse_output("", true, parser_);
}

const common_chat_msg& chat_session::feed(const token_text& piece) {
    output_.append(piece);
    common_chat_msg parsed = parse_output(output_.str(), true, parser_);
    // An unfinished output may parse to nothing yet (a tool-call opening tag, say); keep the last message then.
    if (!parsed.empty()) message_ = std::move(parsed);
    return message_;
}

const common_chat_msg& chat_session::finish(const token_text& piece) {
    output_.append(piece);
    message_ = parse_output(output_.str(), false, parser_);
    return message_;
}
