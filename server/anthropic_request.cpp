/*
 * Translates Anthropic Messages bodies into chat-completions JSON and serves the two Anthropic
 * routes. The system text goes first. Each message is then either copied whole, when its content
 * is a string, or split by push_block_message into text, reasoning, tool calls and tool messages.
 * Mapped tools, the tool choice and the copied keys follow. translated_body parses once under a
 * prompt meter, frees the text and reserves working memory in the hold before translating. Both
 * routes answer failures with Anthropic error bodies through refuse.
 */
#include "server/anthropic_request.h"

#include <exception>
#include <mutex>

#include "engine/runtime/engine.h"
#include "server/anthropic_reply.h"
#include "server/client_watch.h"
#include "server/completion_request.h"
#include "server/prompt_bound.h"
#include "server/reply_common.h"
#include "server/request_body.h"
#include "server/request_nesting.h"

using ordered_json = nlohmann::ordered_json;

namespace {

// Keys of an Anthropic body that pass into the chat-completions body unchanged, in this order.
constexpr const char* anthropic_copied_keys[] = {"model", "max_tokens", "temperature", "top_p",
                                                 "top_k", "stream",     "mode"};

// A string is taken whole. For an array, only text elements count, and each piece is blanked
// before joining, so the billing-header test sees each element's own start.
std::string system_text(const ordered_json& system) {
    std::string text;
    if (system.is_string()) {
        text = system.get<std::string>();
        blank_billing_hash(text);
        return text;
    }
    for (const ordered_json& element : system) {
        if (element.value("type", "") != "text") continue;
        std::string piece = element.value("text", "");
        blank_billing_hash(piece);
        text += piece;
    }
    return text;
}

// One Anthropic message with content blocks: its own message (when it has text, reasoning or tool calls) and the
// tool messages of its tool_result blocks. The tool messages keep their place relative to the text: they come
// first when a tool_result block precedes every text block, which is how a user turn answers the tool calls of
// the assistant turn before it; a tool message must follow those calls directly.
void push_block_message(const std::string& role, const ordered_json& content, ordered_json& messages) {
    // Text and reasoning are concatenated across all blocks of the message, with nothing between
    // them.
    std::string text, reasoning;
    ordered_json tool_calls = ordered_json::array();
    ordered_json tool_messages = ordered_json::array();
    bool results_first = false;
    bool text_seen = false;
    for (const ordered_json& block : content) {
        const std::string kind = block.value("type", "");
        if (kind == "text") {
            text += block.value("text", "");
            text_seen = true;
        } else if (kind == "thinking") {
            reasoning += block.value("thinking", "");
        } else if (kind == "tool_use") {
            const auto input = block.find("input");
            ordered_json call;
            call["id"] = block.value("id", "");
            call["type"] = "function";
            call["function"]["name"] = block.value("name", "");
            // The tool input is serialized to compact JSON text, because chat-completions
            // arguments are a string. A block without input becomes "{}".
            call["function"]["arguments"] = input == block.end() ? std::string("{}") : input->dump();
            tool_calls.push_back(std::move(call));
        } else if (kind == "tool_result") {
            const auto result = block.find("content");
            ordered_json message;
            message["role"] = "tool";
            message["tool_call_id"] = block.value("tool_use_id", "");
            message["content"] = result == block.end() ? std::string() : content_text(*result);
            // Only the first tool_result decides, and only text blocks count as coming before it.
            // For example, [tool_result, text, tool_result] puts both tool messages before the
            // text message, while [text, tool_result] puts them after.
            if (tool_messages.empty() && !text_seen) results_first = true;
            tool_messages.push_back(std::move(message));
        }
    }

    const auto push_tool_messages = [&] {
        for (ordered_json& m : tool_messages) messages.push_back(std::move(m));
    };
    if (results_first) push_tool_messages();
    // A message made only of tool_result blocks yields no message of its own role, only the tool
    // messages.
    if (!text.empty() || !tool_calls.empty() || !reasoning.empty()) {
        ordered_json message;
        message["role"] = role;
        message["content"] = text;
        if (!tool_calls.empty()) message["tool_calls"] = std::move(tool_calls);
        if (!reasoning.empty()) message["reasoning_content"] = reasoning;
        messages.push_back(std::move(message));
    }
    if (!results_first) push_tool_messages();
}

ordered_json map_tools(const ordered_json& tools) {
    ordered_json mapped = ordered_json::array();
    for (const ordered_json& tool : tools) {
        if (tool.is_object()) {
            const auto type = tool.find("type");
            const bool custom = type != tool.end() && type->is_string() && type->get<std::string>() == "custom";
            // An object with a type other than custom and no input_schema is skipped. Objects
            // without a type, custom tools and tools with a schema become functions.
            if (type != tool.end() && !custom && !tool.contains("input_schema")) continue;  // a server tool
        }
        ordered_json function;
        function["name"] = tool.value("name", "");
        function["description"] = tool.value("description", "");
        function["parameters"] = tool.value("input_schema", ordered_json::object());
        mapped.push_back({{"type", "function"}, {"function", std::move(function)}});
    }
    return mapped;
}

std::string map_tool_choice(const ordered_json& choice) {
    // Both "any" and a named tool map to required, and the tool's name is not carried over.
    // Unknown types fall back to auto.
    const std::string type = choice.value("type", "auto");
    if (type == "any" || type == "tool") return "required";
    if (type == "none") return "none";
    return "auto";
}

}  // namespace

std::string content_text(const ordered_json& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string text;
    if (!content.is_array()) return text;
    for (const ordered_json& element : content)
        if (element.value("type", "") == "text") text += element.value("text", "");
    return text;
}

void blank_billing_hash(std::string& text) {
    static const std::string prefix = "x-anthropic-billing-header:";
    if (!text.starts_with(prefix)) return;
    const size_t p = text.find("cch=");
    // With cch= at p, bytes p+4 through p+8 are replaced, and byte p+9 must exist and be ';'. For
    // example, "cch=a1b2c;" becomes "cch=fffff;".
    if (p == std::string::npos || p + 9 >= text.size() || text[p + 9] != ';') return;
    text.replace(p + 4, 5, "fffff");
}

std::string anthropic_to_openai_request(const std::string& text) {
    check_body_nesting(text);
    // parse_request_body keeps only anthropic_body_keys, so unlisted members never reach the
    // translation.
    return anthropic_to_openai_body(parse_request_body(text, anthropic_body_keys)).dump();
}

ordered_json anthropic_to_openai_body(const ordered_json& body) {
    ordered_json messages = ordered_json::array();

    if (const auto system = body.find("system"); system != body.end())
        messages.push_back({{"role", "system"}, {"content", system_text(*system)}});

    // at() makes messages, role and content required. A missing one throws out_of_range, and a
    // non-string role throws a type error.
    for (const ordered_json& message : body.at("messages")) {
        const std::string role = message.at("role").get<std::string>();
        const ordered_json& content = message.at("content");
        if (content.is_string())
            messages.push_back({{"role", role}, {"content", content}});
        else
            push_block_message(role, content, messages);
    }

    ordered_json out;
    out["messages"] = std::move(messages);
    if (const auto tools = body.find("tools"); tools != body.end()) {
        ordered_json mapped = map_tools(*tools);
        // A tools list made only of server tools leaves the key out entirely rather than sending
        // an empty array.
        if (!mapped.empty()) out["tools"] = std::move(mapped);
    }
    // A tool_choice that is not an object, such as a bare string, is dropped.
    if (const auto choice = body.find("tool_choice"); choice != body.end() && choice->is_object())
        out["tool_choice"] = map_tool_choice(*choice);
    for (const char* key : anthropic_copied_keys)
        if (const auto it = body.find(key); it != body.end()) out[key] = *it;
    if (const auto stop = body.find("stop_sequences"); stop != body.end()) out["stop"] = *stop;
    return out;
}

namespace {

// The translated body of an Anthropic request's text, parsed once; the nesting is checked on the text first, and
// the parse stops once the prompt's members would need more working memory than the read budget. Once the text is
// gone, `hold` keeps only what the prompt needs.
ordered_json translated_body(const engine& eng, std::string& text, body_budget_hold& hold) {
    check_body_nesting(text);
    prompt_meter meter(prompt_room_of(eng));
    ordered_json body = parse_request_body(text, anthropic_body_keys, &meter);
    // Assigning a fresh string releases the text's buffer before the working memory is reserved,
    // whereas clear() would keep its capacity.
    text = std::string();
    // body_budget_busy reaches the caller's catch like any other failure, and there refuse picks
    // its status.
    if (!hold_working_room(hold, meter.working_bytes())) throw body_budget_busy();
    return anthropic_to_openai_body(body);
}

void refuse(httplib::Response& res, const std::exception& e) {
    res.status = refusal_status(e);
    res.set_content(api_json_text(anthropic_error_body(refusal_text(e)), true), "application/json");
}

}  // namespace

void handle_messages(const completion_route& route, std::string body, httplib::Response& res, body_budget_hold& hold,
                     const client_gone_fn& client_gone) {
    ordered_json translated;
    try {
        // body is passed by reference so that translated_body can free it once it is parsed,
        // before completion starts.
        translated = translated_body(route.eng, body, hold);
    } catch (const std::exception& e) {
        refuse(res, e);
        return;
    }
    handle_completion(route, std::move(translated), res, api_dialect::anthropic, hold, client_gone);
}

void handle_count_tokens(const engine& eng, std::string text, httplib::Response& res, body_budget_hold& hold,
                         const client_gone_fn& client_gone) {
    try {
        ordered_json body = translated_body(eng, text, hold);
        // Nesting is checked again on the translated body, whose structure differs from the text
        // checked earlier.
        check_request_nesting(body);
        common_chat_templates_inputs inputs;
        inputs.messages = common_chat_msgs_parse_oaicompat(chat_library_view(body).at("messages"));
        if (body.contains("tools"))
            inputs.tools = common_chat_tools_parse_oaicompat(chat_library_view(body.at("tools")));
        // The body and then the inputs are emptied as soon as each is no longer needed, so only
        // the prompt text is held while tokens are counted.
        body = ordered_json();
        inputs.enable_thinking = eng.template_sets->supports_thinking();
        std::string prompt;
        {
            const chat_template_pool::lease set = eng.template_sets->borrow();
            prompt = chat_session(set.get(), eng.vocab, inputs, chat_session_params{}).prompt().str();
        }
        inputs = common_chat_templates_inputs();
        check_prompt_tokenizing(prompt, *eng.tokenizer);
        const size_t n = eng.tokenize_up_to(prompt, 0, client_gone).count;
        res.set_content(api_json_text(nlohmann::json{{"input_tokens", n}}), "application/json");
    } catch (const tokenizing_stopped&) {
        log_stopped_request();
        res.status = 400;
        res.set_content(api_json_text(anthropic_error_body(client_gone_text), true), "application/json");
    } catch (const std::exception& e) {
        refuse(res, e);
    }
}
