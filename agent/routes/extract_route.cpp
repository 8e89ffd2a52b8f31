/*
 * Extracts a document's text either from a file named by ?path= inside the project or from the
 * posted body, using a scratch folder "tmp" below the app data folder for both forms. The agent
 * mutex guards only the path resolution, so a slow extraction never holds up other routes.
 */
#include "agent/routes/extract_route.h"

#include <filesystem>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "agent/content/document_extraction.h"
#include "agent/http/agent_reply.h"
#include "agent/tools/project_paths.h"
#include "common/process_state.h"
#include "common/settings_file.h"

namespace fs = std::filesystem;

void handle_agent_extract(const httplib::Request& req, httplib::Response& res) {
    try {
        const fs::path tmp = app_data_folder() / "tmp";
        nlohmann::json result;
        if (req.has_param("path")) {
            project_target target;
            {
                // The lock covers only resolve_project_target, and it is released before the
                // inside check and the extraction.
                std::lock_guard<std::mutex> lock(agent_state.agent_mutex);
                target = resolve_project_target(req.get_param_value("path"));
            }
            const fs::path& file = target.path;
            // Checked after unlocking; target is a local copy, so no shared state is read here.
            if (!target.inside) throw std::runtime_error("outside the project folder");
            result = extract_document_text(file, tmp, {}, target.boundary);
            // Added after extraction, so it replaces any "name" the extraction result already had.
            result["name"] = file.filename().string();
        } else {
            // Without ?name=, an empty name goes to extract_posted_document.
            const std::string name = req.has_param("name") ? req.get_param_value("name") : std::string();
            result = extract_posted_document(name, req.body, tmp);
        }
        reply_json(res, 200, result, utf8_check::replacing);
    } catch (const std::exception& e) {
        reply_json_error(req, res, e);
    }
}
