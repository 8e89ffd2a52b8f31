/*
 * Turns one streamed generation into Anthropic server-sent events. stream_anthropic sends
 * message_start, then runs engine::generate with a piece callback that feeds each piece to the
 * parser and hands the message parsed so far to one anthropic_block_writer. The writer keeps byte
 * counts and the open block between calls and sends only what has grown. A last, final parse
 * closes the open block before message_delta and message_stop. A failed write returns false up the
 * chain to the engine.
 */
#include "server/anthropic_stream.h"

#include <exception>

#include "engine/runtime/engine.h"
#include "server/anthropic_reply.h"
#include "server/client_watch.h"

using json = nlohmann::json;

namespace {

// The whole event is built as one string so that it goes out in a single write.
bool write_event(httplib::DataSink& sink, const std::string& name, const std::string& data) {
    const std::string event = "event: " + name + "\ndata: " + data + "\n\n";
    return sink.write(event.data(), event.size());
}

}  // namespace

bool send_sse_event(httplib::DataSink& sink, const std::string& name, const json& data) {
    return write_event(sink, name, api_json_text(data));
}

bool anthropic_block_writer::open_block(const std::string& kind, const json& block) {
    if (!close_block()) return false;
    open_type = kind;
    // index starts at -1, so the first block is 0; it moves on only after the previous block's
    // stop was sent under the old index.
    ++index;
    return send_sse_event(sink, "content_block_start",
                          {{"type", "content_block_start"}, {"index", index}, {"content_block", block}});
}

bool anthropic_block_writer::close_block() {
    // With no block open nothing is sent, so open_block can call this every time.
    if (open_type.empty()) return true;
    // Cleared before the write, so a failed write still leaves no block open.
    open_type.clear();
    return send_sse_event(sink, "content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
}

bool anthropic_block_writer::send_delta(const json& delta) {
    return send_sse_event(sink, "content_block_delta",
                          {{"type", "content_block_delta"}, {"index", index}, {"delta", delta}});
}

bool anthropic_block_writer::flush_arguments(const common_chat_msg& msg) {
    // Sends only while a tool block is open and its call (number tools_opened - 1) exists in this
    // parse; a parse with fewer calls than were opened sends nothing.
    if (open_type != "tool" || tools_opened == 0 || tools_opened > msg.tool_calls.size()) return true;
    const std::string& arguments = msg.tool_calls[tools_opened - 1].arguments;
    // With 4 bytes of {"a":1 sent, substr(4) sends ":1"; arguments shorter than what was sent send
    // nothing.
    if (arguments_sent >= arguments.size()) return true;
    if (!send_delta({{"type", "input_json_delta"}, {"partial_json", arguments.substr(arguments_sent)}})) return false;
    arguments_sent = arguments.size();
    return true;
}

bool anthropic_block_writer::advance(const common_chat_msg& msg, bool final) {
    // The open tool call's arguments go first: once reasoning or text opens a block of its own, the tool block is
    // closed, and a delta sent under another block's index would be lost to the client.
    if (!flush_arguments(msg)) return false;

    // Reasoning is looked at before text, so when both grew in one piece the thinking block opens
    // and closes first.
    if (reasoning_sent < msg.reasoning_content.size()) {
        if (open_type != "thinking" && !open_block("thinking", {{"type", "thinking"}, {"thinking", ""}})) return false;
        if (!send_delta({{"type", "thinking_delta"}, {"thinking", msg.reasoning_content.substr(reasoning_sent)}}))
            return false;
        reasoning_sent = msg.reasoning_content.size();
    }
    if (text_sent < msg.content.size()) {
        if (open_type != "text" && !open_block("text", {{"type", "text"}, {"text", ""}})) return false;
        if (!send_delta({{"type", "text_delta"}, {"text", msg.content.substr(text_sent)}})) return false;
        text_sent = msg.content.size();
    }

    // The call opened last is visited again, so that its arguments can still grow.
    for (size_t i = tools_opened == 0 ? 0 : tools_opened - 1; i < msg.tool_calls.size(); ++i) {
        const common_chat_tool_call& call = msg.tool_calls[i];
        if (i == tools_opened) {
            // A call without a name stops the loop, so no later call is opened before it and
            // blocks keep the calls' order.
            if (call.name.empty()) break;
            if (call.arguments.empty() && i + 1 == msg.tool_calls.size() && !final) return true;
            if (!open_block("tool", {{"type", "tool_use"}, {"id", call.id}, {"name", call.name},
                                     {"input", json::object()}}))
                return false;
            ++tools_opened;
            // The previous call's block was just closed by open_block, so its count is no longer
            // needed.
            arguments_sent = 0;
        }
        if (!flush_arguments(msg)) return false;  // only while the call's own block is open
    }
    // A non-final call leaves the last block open for the next piece.
    return final ? close_block() : true;
}

bool on_anthropic_piece(anthropic_block_writer& writer, const tool_id_state& ids, const token_text& piece) {
    if (piece.empty()) return send_sse_event(writer.sink, "ping", {{"type", "ping"}});
    // The parse returns the whole message so far, not just this piece, which is why the writer
    // works by byte counts.
    return writer.advance(parse_chat_output(ids, piece.with_valid_utf8(), false), false);
}

bool stream_anthropic(completion_stream& state, httplib::DataSink& sink) {
    anthropic_block_writer writer{sink};
    const json start = {{"type", "message_start"},
                        {"message",
                         {{"id", state.id},
                          {"type", "message"},
                          {"role", "assistant"},
                          {"model", state.request.model},
                          {"content", json::array()},
                          {"stop_reason", nullptr},
                          {"stop_sequence", nullptr},
                          {"usage", {{"input_tokens", state.request.prompt.size()}, {"output_tokens", 0}}}}}};
    // Nothing has been generated yet, so the stream simply ends.
    if (!send_sse_event(sink, "message_start", start)) return false;

    generation_stats stats;
    common_chat_msg msg;
    try {
        // Runs on the engine worker thread.
        const on_text_fn on_piece = [&writer, &state](const token_text& piece) {
            return on_anthropic_piece(writer, state.ids, piece);
        };
        const completion_request& r = state.request;
        // The client has gone once a write to it failed (or it stayed full too long), or its connection failed
        // while nothing was written.
        const client_gone_fn client_gone = [&sink, &state] {
            // Either check may be unset, so each is tested before it is called.
            return (sink.is_writable && !sink.is_writable()) || (state.client_gone && state.client_gone());
        };
        // Blocks until the generation ends; on_piece and client_gone are called from the engine
        // worker meanwhile.
        stats = state.eng->generate(r.prompt, r.n_predict, r.sampling, r.stop, on_piece, &r.lossy, client_gone);
        // Dropped from the queue: nothing was generated, and nobody reads what would follow.
        if (dropped_before_it_ran(stats) && client_gone()) {
            log_dropped_request(state.id);
            return false;
        }
        // The empty final feed gives the finished message, used for the last deltas and for the
        // stop reason.
        msg = parse_chat_output(state.ids, token_text(), true);
        // Its result is ignored: the closing events are attempted and the statistics logged even
        // when the client has gone.
        writer.advance(msg, true);
    } catch (const std::exception& e) {
        // The stream has begun, so the error can only go out as an event, and message_delta and
        // message_stop are left out.
        write_event(sink, "error", api_json_text(anthropic_error_body(e.what()), true));
        sink.done();
        return false;
    }

    send_sse_event(sink, "message_delta",
                   {{"type", "message_delta"},
                    {"delta", {{"stop_reason", anthropic_stop_reason(msg, stats)}, {"stop_sequence", nullptr}}},
                    {"usage", {{"output_tokens", stats.generated_tokens}}}});
    send_sse_event(sink, "message_stop", {{"type", "message_stop"}});
    sink.done();
    log_request_stats(state.id, stats);
    return true;
}
