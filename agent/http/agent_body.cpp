#include "agent/http/agent_body.h"

#include "common/body_nesting.h"

nlohmann::json parse_agent_body(const std::string& text) {
    check_body_nesting(text);
    return nlohmann::json::parse(text);
}
