#include "server/chat_completion.h"

#include <chrono>
#include <memory>

#include "engine/runtime/engine.h"
#include "server/anthropic_reply.h"
#include "server/anthropic_stream.h"
#include "server/client_watch.h"
#include "server/openai_reply.h"
#include "server/openai_stream.h"
#include "server/reply_common.h"
#include "server/request_nesting.h"
#include "server/stream_queue.h"

using json = nlohmann::json;

namespace {

int64_t seconds_since_epoch() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void write_error(httplib::Response& res, int status, api_dialect dialect, const std::string& text) {
    res.status = status;
    const json error = dialect == api_dialect::anthropic ? anthropic_error_body(text) : openai_error_body(text);
    res.set_content(api_json_text(error, true), "application/json");
}

}  // namespace

void handle_completion(const completion_route& route, std::string body, httplib::Response& res, api_dialect dialect,
                       body_budget_hold& hold, const client_gone_fn& client_gone) {
    nlohmann::ordered_json parsed;
    prompt_meter meter(prompt_room_of(route.eng));
    try {
        check_body_nesting(body);
        parsed = parse_request_body(body, completion_body_keys, &meter);
    } catch (const std::exception& e) {
        write_error(res, refusal_status(e), dialect, refusal_text(e));
        return;
    }
    body = std::string();
    // The text is gone: the working memory of the prompt is held instead, until the prompt is tokenised.
    if (!hold_working_room(hold, meter.working_bytes())) {
        write_error(res, 503, dialect, body_budget_busy().what());
        return;
    }
    handle_completion(route, std::move(parsed), res, dialect, hold, client_gone);
}

void handle_completion(const completion_route& route, nlohmann::ordered_json body, httplib::Response& res,
                       api_dialect dialect, body_budget_hold& hold, const client_gone_fn& client_gone) {
    try {
        completion_request req = read_completion_request(route.eng, std::move(body), dialect, client_gone);
        // The body's share of the budget goes before the generation, and what its reading freed with it.
        release_heap_after(hold);
        const uint64_t number = route.request_counter.fetch_add(1);
        const bool anthropic = dialect == api_dialect::anthropic;
        const std::string id = (anthropic ? "msg_" : "chatcmpl-") + std::to_string(number);
        const int64_t created = seconds_since_epoch();
        const tool_id_state ids{req.session, std::make_shared<std::vector<std::string>>(), std::to_string(number),
                                anthropic};

        if (req.stream) {
            auto state = std::make_shared<completion_stream>(
                completion_stream{&route.eng, std::move(req), ids, id, created, client_gone});
            // The generation runs on a thread of the stream's own and writes into a queue that this HTTP worker
            // empties to the client, so a client that does not read never holds up the engine. The thread starts
            // here, before the reply's head is sent: a stream that cannot get one is refused as a whole.
            auto stream = std::make_shared<queued_stream>([state, anthropic](httplib::DataSink& queued) {
                return anthropic ? stream_anthropic(*state, queued) : stream_openai(*state, queued);
            });
            res.set_chunked_content_provider("text/event-stream", [stream](size_t, httplib::DataSink& sink) {
                return stream->drain_into(sink);
            });
            return;
        }

        token_text output;
        const on_text_fn collect_piece = [&output](const token_text& piece) {
            output.append(piece.with_valid_utf8());
            return true;
        };
        const generation_stats stats =
            route.eng.generate(req.prompt, req.n_predict, req.sampling, req.stop, collect_piece, &req.lossy,
                               client_gone);
        // A request ended for a gone client is no success, whatever it generated: nobody reads the reply.
        if (client_gone && client_gone()) {
            if (dropped_before_it_ran(stats))
                log_dropped_request(id);
            else
                log_request_stats(id, stats);
            write_error(res, 400, dialect, client_gone_text);
            return;
        }
        const common_chat_msg msg = parse_chat_output(ids, output, true);
        const json reply =
            anthropic ? anthropic_reply(id, req.model, msg, stats) : openai_reply(id, created, req.model, msg, stats);
        res.set_content(api_json_text(reply), "application/json");
        log_request_stats(id, stats);
    } catch (const tokenizing_stopped&) {
        log_stopped_request();
        write_error(res, 400, dialect, client_gone_text);
    } catch (const std::exception& e) {
        write_error(res, refusal_status(e), dialect, refusal_text(e));
    }
}
