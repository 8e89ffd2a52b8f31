/*
 * Parses /agent bodies in a fixed order: the nesting check, a size count that builds nothing, the
 * per-body limit, a wait on the shared budget, then the real parse. The returned body keeps its
 * budget share until it is destroyed.
 */
#include "agent/http/agent_body.h"

#include "common/body_nesting.h"

namespace {

body_budget& agent_parse_budget() {
    static body_budget budget(agent_parse_budget_bytes);
    return budget;
}

}  // namespace

agent_body parse_agent_body(const std::string& text, const json_member_filter& keep) {
    check_body_nesting(text);
    const size_t bytes = parsed_json_bytes(text, keep);
    if (bytes > agent_parse_limit_bytes) {
        throw agent_body_refused(413, "request body would take more than " +
                                          std::to_string(agent_parse_limit_bytes >> 20) +
                                          " MB of memory once parsed");
    }
    const size_t taken = agent_parse_budget().acquire(bytes, request_body_wait);
    // A zero share means the wait ended without room in the budget.
    if (taken == 0) {
        throw agent_body_refused(503, "the server is busy reading other large requests; try again later");
    }
    agent_body body;
    // The hold is set before the parse, so a parse that throws still gives the share back when
    // `body` is destroyed.
    body.hold = body_budget_hold(agent_parse_budget(), taken);
    body.value = parse_json_within(text, agent_parse_limit_bytes, keep);
    return body;
}

int agent_error_status(const std::exception& error) {
    if (const auto* refused = dynamic_cast<const agent_body_refused*>(&error)) return refused->status();
    return 400;
}
