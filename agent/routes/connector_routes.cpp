/*
 * Serves the connector market and connector actions as JSON. Each handler does its work inside one
 * try block, and any exception is turned into the error reply by reply_json_error. The market
 * handler merges the catalog's connectors with the runtimes found by find_runtimes. The connector
 * handler parses the body and dispatches on its "action" member.
 */
#include "agent/routes/connector_routes.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "agent/http/agent_body.h"
#include "agent/http/agent_reply.h"
#include "connectors/connector_catalog.h"
#include "connectors/connector_management.h"

using nlohmann::json;

void handle_agent_market(const httplib::Request& req, httplib::Response& res) {
    try {
        json catalog = load_connector_catalog();
        auto connectors = catalog.find("connectors");
        // A catalog with no "connectors" member yields an empty array rather than null, so the
        // page always gets a list.
        json reply = {{"connectors", connectors != catalog.end() ? *connectors : json::array()},
                      {"runtimes", find_runtimes()}};
        reply_json(res, 200, reply, utf8_check::strict);
    } catch (const std::exception& e) {
        reply_json_error(req, res, e);
    }
}

void handle_agent_connector(const httplib::Request& req, httplib::Response& res) {
    try {
        // Only these member names are handed to the body parser.
        const agent_body parsed = parse_agent_body(
            req.body, json_members_named({"action", "name", "id", "url", "command", "args", "env", "values"}));
        const json& body = parsed.value;
        // A missing "action" becomes "", which matches no branch and ends in "unknown action".
        std::string action = body.value("action", "");
        json result;
        if (action == "add") {
            result = add_connector_from_request(body);
        } else if (action == "remove") {
            // at() throws when "name" is absent, and get<std::string>() throws when it is not a
            // string; both land in the catch below.
            result = delete_connector(body.at("name").get<std::string>());
        } else if (action == "enable" || action == "disable") {
            // One call serves both actions; the flag is true only for "enable".
            result = set_connector_enabled(body.at("name").get<std::string>(), action == "enable");
        } else {
            throw std::runtime_error("unknown action");
        }
        reply_json(res, 200, result, utf8_check::replacing);
    } catch (const std::exception& e) {
        reply_json_error(req, res, e);
    }
}
