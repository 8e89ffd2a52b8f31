#include "server/completion_request.h"

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/runtime/engine.h"
#include "engine/runtime/lossy_modes.h"
#include "server/api_routes.h"
#include "server/prompt_bound.h"
#include "server/request_body.h"
#include "server/request_nesting.h"

using json = nlohmann::ordered_json;

namespace {

// The most members of "chat_template_kwargs". Templates read a handful of arguments (enable_thinking,
// reasoning_effort, builtin_tools and the like); the chat library hands every one to each of its renderings at a
// cost that grows with the square of their number (100 000 members took 85 s of CPU), so a request past this many
// is refused before anything renders it.
constexpr size_t most_template_arguments = 256;
// The same holds one level down and deeper: the library parses each argument again into objects whose members it
// finds one by one (100 000 keys in one argument took 24 s), and copies its text into every rendering outside the
// body budget. So the arguments together may hold this many values (members and elements at every depth) and this
// much text (names and strings), counted before anything converts them.
constexpr size_t most_template_argument_values = 4096;
constexpr size_t most_template_argument_bytes = size_t{1} << 20;

// Refuses "chat_template_kwargs" past the bounds above; a walk that stops as soon as a bound is passed.
void check_template_arguments(const json& kwargs) {
    if (kwargs.is_object() && kwargs.size() > most_template_arguments)
        throw std::runtime_error("chat_template_kwargs has more than " + std::to_string(most_template_arguments) +
                                 " members");
    size_t values = 0, bytes = 0;
    std::vector<const json*> pending{&kwargs};
    while (!pending.empty()) {
        const json* value = pending.back();
        pending.pop_back();
        if (value->is_string()) bytes += value->get_ref<const std::string&>().size();
        if (value->is_object()) {
            for (auto it = value->begin(); it != value->end(); ++it) {
                bytes += it.key().size();
                pending.push_back(&it.value());
            }
        } else if (value->is_array()) {
            for (const json& element : *value) pending.push_back(&element);
        }
        values += value->is_object() || value->is_array() ? value->size() : 0;
        if (values > most_template_argument_values || bytes > most_template_argument_bytes)
            throw std::runtime_error("chat_template_kwargs is larger than " +
                                     std::to_string(most_template_argument_values) + " values or " +
                                     std::to_string(most_template_argument_bytes >> 20) + " MB of text");
    }
}

// A number field: integers and fractions alike (a fraction is cut off, values beyond the type's range are held at
// its limits), booleans as 0 and 1; any other type fails with the JSON library's type error.
template <typename Int>
Int integer_value(const json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    constexpr double lo = double(std::numeric_limits<Int>::min());
    constexpr double hi = double(std::numeric_limits<Int>::max());
    if (value.is_number_float()) {
        const double v = std::trunc(value.get<double>());
        if (v <= lo) return std::numeric_limits<Int>::min();
        if (v >= hi) return std::numeric_limits<Int>::max();
        return Int(v);
    }
    if (value.is_number_unsigned()) {
        const uint64_t v = value.get<uint64_t>();
        return v > uint64_t(std::numeric_limits<Int>::max()) ? std::numeric_limits<Int>::max() : Int(v);
    }
    if (value.is_number_integer()) {
        const int64_t v = value.get<int64_t>();
        if (v < int64_t(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
        if (v > int64_t(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
        return Int(v);
    }
    return value.get<Int>();
}

int32_t int32_field(const json& body, const char* key, int32_t fallback) {
    const auto it = body.find(key);
    return it == body.end() ? fallback : integer_value<int32_t>(*it);
}

float float_field(const json& body, const char* key, float fallback) {
    const auto it = body.find(key);
    if (it == body.end()) return fallback;
    if (it->is_boolean()) return it->get<bool>() ? 1.0f : 0.0f;
    return it->get<float>();
}

bool bool_field(const json& body, const char* key, bool fallback) {
    const auto it = body.find(key);
    return it == body.end() ? fallback : it->get<bool>();
}

std::string string_field(const json& body, const char* key, const std::string& fallback) {
    const auto it = body.find(key);
    return it == body.end() ? fallback : it->get<std::string>();
}

// "stop": one string, or the string elements of an array (member values of an object); null adds nothing.
void append_stop_strings(const json& body, std::vector<std::string>& stop) {
    const auto it = body.find("stop");
    if (it == body.end() || it->is_null()) return;
    if (it->is_string()) {
        stop.push_back(it->get<std::string>());
        return;
    }
    if (!it->is_structured()) {
        (void)it->get<std::string>();  // the type error for a string, naming the value's type
        return;
    }
    for (const json& s : *it) stop.push_back(s.get<std::string>());
}

}  // namespace

// llama-common's JSON value is the JSON library's insertion-ordered value itself, kept in place (its json.cpp: "a
// common_json is the backing value, so any value of a tree can be used as a common_json"). Handing it the body
// parsed here saves a second parse of every body into a second full tree.
const common_json& chat_library_view(const json& value) {
    static_assert(sizeof(json) == 2 * sizeof(void*) && sizeof(json) <= sizeof(common_json) &&
                      alignof(json) <= alignof(common_json),
                  "the chat library's JSON value no longer holds the library's value");
    return *reinterpret_cast<const common_json*>(&value);
}

prompt_room prompt_room_of(const engine& eng) { return {eng.tokenizer->cuts(), eng.tokenizer->guard()}; }

completion_request read_completion_request(const engine& eng, const std::string& text, api_dialect dialect,
                                           const client_gone_fn& client_gone) {
    check_body_nesting(text);
    prompt_meter meter(prompt_room_of(eng));
    return read_completion_request(eng, parse_request_body(text, completion_body_keys, &meter), dialect, client_gone);
}

completion_request read_completion_request(const engine& eng, json body, api_dialect dialect,
                                           const client_gone_fn& client_gone) {
    completion_request req;
    req.lossy = eng.runner->lossy;
    req.model = served_model_name(eng.options.pack_dir);

    check_request_nesting(body);
    if (const auto kw = body.find("chat_template_kwargs"); kw != body.end()) check_template_arguments(*kw);
    const common_json& chat_body = chat_library_view(body);

    common_chat_templates_inputs inputs;
    inputs.messages = common_chat_msgs_parse_oaicompat(chat_body.at("messages"));
    if (inputs.messages.empty()) throw std::runtime_error("messages is empty");
    if (chat_body.contains("tools")) inputs.tools = common_chat_tools_parse_oaicompat(chat_body.at("tools"));
    // The chat library holds its own copies now: the body's share goes before it renders them.
    body.erase("messages");
    body.erase("tools");
    inputs.tool_choice = common_chat_tool_choice_parse_oaicompat(string_field(body, "tool_choice", "auto"));
    const std::map<std::string, bool>& caps = eng.template_sets->caps();
    const auto parallel = caps.find("supports_parallel_tool_calls");
    inputs.parallel_tool_calls = bool_field(body, "parallel_tool_calls", parallel != caps.end() && parallel->second);
    inputs.reasoning_format = common_reasoning_format_from_name(string_field(body, "reasoning_format", "deepseek"));
    inputs.enable_thinking = eng.template_sets->supports_thinking();

    if (const auto kw = body.find("chat_template_kwargs"); kw != body.end()) {
        // Read as the sorted-key type, so values are written with sorted keys, as the template has always had them.
        for (const auto& [name, value] : nlohmann::json(*kw).get<nlohmann::json::object_t>())
            inputs.chat_template_kwargs[name] = value.dump();
    }
    // Only a JSON true turns thinking on; false, or anything else (the string "true" too), turns it off. The
    // template gets the same answer as a JSON boolean: the chat library hands kwargs to the template after its own
    // enable_thinking, and a non-empty string there would read as on.
    if (const auto it = inputs.chat_template_kwargs.find("enable_thinking"); it != inputs.chat_template_kwargs.end()) {
        inputs.enable_thinking = it->second == "true";
        it->second = inputs.enable_thinking ? "true" : "false";
    }

    {
        const chat_template_pool::lease set = eng.template_sets->borrow();
        req.session = std::make_shared<chat_session>(set.get(), eng.vocab, inputs, chat_session_params{});
    }
    inputs = common_chat_templates_inputs();
    // Only a prompt that fits the context keeps its tokens; a longer one is counted to its end, for its refusal.
    const std::string& prompt = req.session->prompt().str();
    check_prompt_tokenizing(prompt, *eng.tokenizer);
    const int32_t n_ctx = eng.n_ctx();
    counted_tokens counted = eng.tokenize_up_to(prompt, size_t(std::max(n_ctx, 1) - 1), client_gone);
    req.prompt = std::move(counted.tokens);
    req.stop = req.session->stops();
    append_stop_strings(body, req.stop);

    if (counted.count >= size_t(n_ctx)) {
        throw std::runtime_error("prompt is " + std::to_string(counted.count) + " tokens, the context is " +
                                 std::to_string(n_ctx) + " (mivra serve -c)");
    }
    const int32_t n_prompt = int32_t(counted.count);
    const int32_t room = std::max(1, n_ctx - n_prompt);
    const int32_t max_tokens = int32_field(body, "max_tokens", room);
    const int32_t requested = int32_field(body, "max_completion_tokens", max_tokens);
    req.n_predict = room < requested ? room : requested >= 1 ? requested : 1;

    req.sampling.temperature = float_field(body, "temperature", 0.6f);
    req.sampling.top_p = float_field(body, "top_p", 0.95f);
    req.sampling.top_k = int32_field(body, "top_k", 20);
    if (const auto it = body.find("seed"); it != body.end())
        req.sampling.seed = static_cast<uint32_t>(integer_value<int64_t>(*it));
    else
        req.sampling.seed = 0xFFFFFFFFu;
    req.stream = bool_field(body, "stream", false);
    if (const auto it = body.find("mode"); it != body.end()) req.lossy = parse_lossy_mode(it->get<std::string>());
    if (dialect == api_dialect::anthropic) req.model = string_field(body, "model", req.model);
    return req;
}
