/*
 * Serves the skill market listing and the skill actions. The listing wraps skill_market() in a
 * "skills" member. The action route parses only the five named members, then sends "install" to
 * install_or_write_skill and "remove" to remove_skill. An exception from parsing, the connectors
 * or a missing member always ends in reply_json_error.
 */
#include "agent/routes/skill_routes.h"

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/http/agent_body.h"
#include "agent/http/agent_reply.h"
#include "connectors/skill_folder.h"
#include "connectors/skill_install.h"
#include "connectors/skill_market.h"

using nlohmann::json;

void handle_agent_skill_market(const httplib::Request& req, httplib::Response& res) {
    try {
        reply_json(res, 200, {{"skills", skill_market()}}, utf8_check::replacing);
    } catch (const std::exception& e) {
        reply_json_error(req, res, e);
    }
}

void handle_agent_skill(const httplib::Request& req, httplib::Response& res) {
    try {
        const agent_body parsed =
            parse_agent_body(req.body, json_members_named({"action", "name", "url", "description", "instructions"}));
        const json& body = parsed.value;
        const std::string action = body.value("action", std::string());
        json result;
        if (action == "install") {
            result = install_or_write_skill(body);
        } else if (action == "remove") {
            // at() throws when "name" is absent and get throws when it is not a string; both reach
            // reply_json_error.
            result = remove_skill(body.at("name").get<std::string>());
        } else {
            throw std::runtime_error("unknown action");
        }
        reply_json(res, 200, result, utf8_check::replacing);
    } catch (const std::exception& e) {
        reply_json_error(req, res, e);
    }
}
