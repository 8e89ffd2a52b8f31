/*
 * Reads each tool's one required string argument, throwing before any network call when it is
 * missing, then hands it to the search or fetch routine.
 */
#include "agent/tools/web_tools.h"

#include "agent/content/web_fetch.h"
#include "agent/content/web_search.h"
#include "common/json_members.h"

nlohmann::json web_search_tool(const nlohmann::json& arguments, const std::string& brave_api_key) {
    const std::string query = json_string_required(arguments, "query");
    return run_web_search(query, web_search_services_from_environment(brave_api_key));
}

nlohmann::json fetch_url_tool(const nlohmann::json& arguments) {
    return fetch_url_text(json_string_required(arguments, "url"));
}
