/*
 * Turns one streamed chat generation into server-sent events on the request's sink. stream_openai
 * sends a role chunk, then feeds each generated piece to the chat session and sends the diffs
 * against the last message sent, so that message and the raw output carry the state between
 * pieces. A parse failure switches to a text fallback, sent once generation ends, before the
 * finish chunk and the done marker.
 */
#include "server/openai_stream.h"

#include <cstdio>
#include <exception>

#include "engine/runtime/engine.h"
#include "server/client_watch.h"
#include "server/openai_reply.h"

using json = nlohmann::json;

namespace {

constexpr char keep_alive[] = ": ping\n\n";
constexpr char done_marker[] = "data: [DONE]\n\n";

bool write_text(httplib::DataSink& sink, const std::string& text) { return sink.write(text.data(), text.size()); }

// What a stream sends as text once its output stopped parsing: from the first "<tool_call>" on when the output
// holds one, else what follows the content already sent, else all of it.
std::string fallback_text(const std::string& raw_output, const common_chat_msg& last_sent) {
    // Example: raw output "Let me check<tool_call>{...}" gives "<tool_call>{...}"; with no marker,
    // raw "Hello world" after content "Hello" gives " world".
    const std::string marker = "<tool_call>";
    if (raw_output.size() >= marker.size()) {
        const size_t at = raw_output.find(marker);
        if (at != std::string::npos) return raw_output.substr(at);
    }
    if (raw_output.starts_with(last_sent.content)) return raw_output.substr(last_sent.content.size());
    return raw_output;
}

}  // namespace

json openai_delta(const common_chat_msg_diff& diff) {
    json delta = json::object();
    if (!diff.reasoning_content_delta.empty()) delta["reasoning_content"] = diff.reasoning_content_delta;
    if (!diff.content_delta.empty()) delta["content"] = diff.content_delta;
    // npos marks a diff with no tool-call fragment; "type" is set only alongside an id.
    if (diff.tool_call_index != std::string::npos) {
        json call = {{"index", uint64_t(diff.tool_call_index)}};
        const common_chat_tool_call& fragment = diff.tool_call_delta;
        if (!fragment.id.empty()) {
            call["id"] = fragment.id;
            call["type"] = "function";
        }
        json function = json::object();
        if (!fragment.name.empty()) function["name"] = fragment.name;
        if (!fragment.arguments.empty()) function["arguments"] = fragment.arguments;
        if (!function.empty()) call["function"] = std::move(function);
        delta["tool_calls"] = json::array({std::move(call)});
    }
    return delta;
}

bool send_openai_chunk(const openai_chunk_context& ctx, const json& delta, const json& finish_reason) {
    const json chunk = {{"id", ctx.id},
                        {"object", "chat.completion.chunk"},
                        {"created", ctx.created},
                        {"model", ctx.model},
                        {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
    return write_text(ctx.sink, "data: " + api_json_text(chunk) + "\n\n");
}

bool send_openai_diffs(common_chat_msg& last_sent, const openai_chunk_context& ctx, const common_chat_msg& msg) {
    // A failed write returns before last_sent moves on, so it still holds the message last fully
    // sent.
    for (const common_chat_msg_diff& diff : common_chat_msg_diff::compute_diffs(last_sent, msg))
        if (!send_openai_chunk(ctx, openai_delta(diff), nullptr)) return false;
    last_sent = msg;
    return true;
}

bool stream_openai(completion_stream& state, httplib::DataSink& sink) {
    const openai_chunk_context ctx{state.id, state.created, state.request.model, sink};
    if (!send_openai_chunk(ctx, {{"role", "assistant"}}, nullptr)) return false;

    // Starting from the session's current message makes the first diffs cover only newly generated
    // output.
    common_chat_msg last_sent = state.ids.session->message();
    std::string raw_output;
    bool text_fallback = false;
    const auto fall_back = [&](const std::exception& e) {
        std::fprintf(stderr, "request %s: output not in the tool-call format (%s); sending it as text\n",
                     state.id.c_str(), log_detail(e.what()).c_str());
        text_fallback = true;
    };
    // Runs on the engine worker thread.
    const on_text_fn on_openai_piece = [&](const token_text& generated) -> bool {
        // An empty piece is a keep-alive: the comment is written without its terminating NUL, and
        // nothing is parsed.
        if (generated.empty()) return sink.write(keep_alive, sizeof keep_alive - 1);
        const token_text piece = generated.with_valid_utf8();
        // The raw output grows even after the fallback, so fallback_text sees all of it.
        raw_output += piece.str();
        // Once fallen back, pieces are only collected; returning true lets generation go on.
        if (text_fallback) return true;
        try {
            common_chat_msg msg = state.ids.session->feed(piece);
            assign_tool_call_ids(state.ids, msg);
            return send_openai_diffs(last_sent, ctx, msg);
        } catch (const std::exception& e) {
            // A parse error does not stop generation: the rest is sent as text after it ends.
            fall_back(e);
            return true;
        }
    };

    generation_stats stats;
    try {
        const completion_request& r = state.request;
        // The client has gone once a write to it failed (or it stayed full too long), or its connection failed
        // while nothing was written.
        const client_gone_fn client_gone = [&sink, &state] {
            // Either test is skipped when its function is unset.
            return (sink.is_writable && !sink.is_writable()) || (state.client_gone && state.client_gone());
        };
        stats = state.eng->generate(r.prompt, r.n_predict, r.sampling, r.stop, on_openai_piece, &r.lossy, client_gone);
        // Dropped from the queue: nothing was generated, and nobody reads what would follow.
        if (dropped_before_it_ran(stats) && client_gone()) {
            log_dropped_request(state.id);
            return false;
        }
        if (!text_fallback) {
            try {
                // One last parse with no new text and true, whose diffs are sent before any
                // fallback text; its result is not checked, and a parse error here still switches
                // to the fallback.
                send_openai_diffs(last_sent, ctx, parse_chat_output(state.ids, token_text(), true));
            } catch (const std::exception& e) {
                fall_back(e);
            }
        }
        if (text_fallback) {
            const std::string rest = fallback_text(raw_output, last_sent);
            // A newline keeps the fallback text apart from content already sent.
            const std::string prefix = last_sent.content.empty() ? "" : "\n";
            if (!rest.empty() && !send_openai_chunk(ctx, {{"content", prefix + rest}}, nullptr)) return false;
        }
    } catch (const std::exception& e) {
        // The error is sent as a data event and the stream ends with no finish chunk or done
        // marker.
        write_text(sink, "data: " + api_json_text(openai_error_body(e.what()), true) + "\n\n");
        sink.done();
        return false;
    }

    // The finish chunk has an empty delta; its reason comes from the last message sent and the
    // statistics, and its write result is not checked.
    send_openai_chunk(ctx, json::object(), openai_finish_reason(last_sent, stats));
    sink.write(done_marker, sizeof done_marker - 1);
    sink.done();
    log_request_stats(state.id, stats);
    return true;
}
