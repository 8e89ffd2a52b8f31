/*
 * Supplies the list of installable connectors and turns one of its entries into a connector
 * configuration. The list is read from the source named by MIVRA_CONNECTORS, or else from
 * catalog_path on the HF_ENDPOINT host. It is checked for its format tag and falls back to the
 * built-in text on any failure. load_connector_catalog keeps the result in a per-process cache for
 * an hour; find_catalog_connector picks an entry by id, and connector_from_catalog fills its
 * "{key}" placeholders in args and env from the given values through fill_catalog_fields.
 */
#include "connectors/connector_catalog.h"

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/file_reading.h"
#include "common/http_client.h"
#include "common/json_members.h"
#include "common/program_paths.h"

namespace {

constexpr const char* catalog_format = "mivra-connectors-1";
constexpr const char* catalog_path = "/datasets/Pellbrook1/mivra-catalog/resolve/main/connectors.json";
constexpr auto cache_lifetime = std::chrono::seconds(3600);

// One cache for the whole process, built on first use; the no-argument load_connector_catalog
// reads through it.
connector_catalog_cache& process_catalog_cache() {
    static connector_catalog_cache cache;
    return cache;
}

// The text of the source, or nothing when it cannot be had.
bool read_source_text(const std::string& source, std::string& text) {
    if (source.rfind("https://", 0) == 0) {
        std::string error;
        return http_get_text(source, text, error);
    }
    text = read_file_text(std::filesystem::path(source));
    return true;
}

// Strips spaces, tabs, carriage returns and newlines from both ends; text made only of these gives
// an empty string, e.g. "  a b \n" gives "a b".
std::string trim_blanks(const std::string& text) {
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string connector_catalog_source() {
    // A non-empty MIVRA_CONNECTORS wins outright, whether it is an https address or a file path.
    std::string source = env_path_or_default("MIVRA_CONNECTORS", "");
    if (!source.empty()) return source;
    // The same Hub as the downloads use.
    std::string endpoint = env_path_or_default("HF_ENDPOINT", "https://huggingface.co");
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    return endpoint + catalog_path;
}

nlohmann::json read_connector_catalog(const std::string& source) {
    try {
        std::string text;
        if (read_source_text(source, text)) {
            // These three bytes are dropped when they open the text, so a file saved with them
            // still parses.
            if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
            nlohmann::json document = nlohmann::json::parse(text);
            // A document counts only when it is an object whose "format" equals catalog_format and
            // that has a "connectors" member; anything else, like a parse error, falls through to
            // the built-in catalog.
            if (document.is_object() && json_string_or_empty(document, "format") == catalog_format &&
                document.contains("connectors"))
                return document;
        }
    } catch (const std::exception&) {
        // Any failure of the source gives the built-in catalog.
    }
    return nlohmann::json::parse(default_connector_catalog_text);
}

nlohmann::json load_connector_catalog(connector_catalog_cache& cache) {
    std::lock_guard<std::mutex> hold(cache.mutex);
    auto now = std::chrono::steady_clock::now();
    // A stored document younger than cache_lifetime is reused. The built-in fallback is cached the
    // same way, so a failed fetch is not retried within the hour. The read below runs under the
    // cache mutex, so concurrent callers wait for one read rather than each fetching.
    if (!cache.document.is_null() && now - cache.stored_at < cache_lifetime) return cache.document;
    cache.document = read_connector_catalog(connector_catalog_source());
    // The time is taken after the read, so a slow fetch does not shorten the hour.
    cache.stored_at = std::chrono::steady_clock::now();
    return cache.document;
}

nlohmann::json load_connector_catalog() { return load_connector_catalog(process_catalog_cache()); }

nlohmann::json find_catalog_connector(const nlohmann::json& catalog, const std::string& id) {
    auto connectors = catalog.find("connectors");
    // is_structured also accepts an object, whose values are then searched; the first entry whose
    // "id" matches is returned.
    if (connectors != catalog.end() && connectors->is_structured()) {
        for (const auto& entry : *connectors) {
            if (entry.value("id", std::string()) == id) return entry;
        }
    }
    // Reached both when no entry matches and when the catalog has no usable "connectors" member.
    throw std::runtime_error("no connector \"" + id + "\" in the list; use find_connectors to see what there is");
}

nlohmann::json find_catalog_connector(const std::string& id) {
    return find_catalog_connector(load_connector_catalog(), id);
}

std::string fill_catalog_fields(const nlohmann::json& entry, const nlohmann::json& values, const std::string& text) {
    std::string result = text;
    nlohmann::json fields = entry.value("fields", nlohmann::json::array());
    for (const auto& field : fields) {
        std::string key = field.value("key", std::string());
        std::string placeholder = "{" + key + "}";
        // Only fields whose placeholder occurs in this text are required, so an argument that
        // names no field needs no values.
        if (result.find(placeholder) == std::string::npos) continue;

        std::string label = field.value("label", key);
        // Values are trimmed first; a missing or blank value is an error naming the field's label,
        // which defaults to its key.
        std::string value = trim_blanks(json_string_or_empty(values, key));
        if (value.empty()) throw std::runtime_error("needs " + label + " (\"" + key + "\")");
        // A folder field must name an existing directory; the error_code overload turns a failing
        // check into "no such folder" instead of an exception.
        if (field.value("kind", std::string()) == "folder") {
            std::error_code error;
            if (!std::filesystem::is_directory(std::filesystem::path(value), error))
                throw std::runtime_error(label + ": no such folder: " + value);
        }
        // The search resumes after the inserted value, so a value containing its own placeholder
        // is not substituted again. Example: "--root={dir}" with dir " /srv " becomes
        // "--root=/srv". Text inserted for an earlier field is still scanned for later fields.
        for (size_t at = result.find(placeholder); at != std::string::npos;
             at = result.find(placeholder, at + value.size())) {
            result.replace(at, placeholder.size(), value);
        }
    }
    return result;
}

nlohmann::json connector_from_catalog(const nlohmann::json& entry, const nlohmann::json& values) {
    // entry.at throws when the entry has no "command"; "market" records the catalog id the config
    // came from.
    nlohmann::json config = {{"command", entry.at("command")},
                             {"args", nlohmann::json::array()},
                             {"market", entry.value("id", std::string())}};
    for (const auto& arg : entry.value("args", nlohmann::json::array())) {
        // Each arg must be a JSON string or get throws; "env" must likewise be an object of
        // strings, and is added only when the entry has one.
        config["args"].push_back(fill_catalog_fields(entry, values, arg.get<std::string>()));
    }
    auto env = entry.find("env");
    if (env != entry.end()) {
        for (const auto& [name, value] : env->get_ref<const nlohmann::json::object_t&>()) {
            config["env"][name] = fill_catalog_fields(entry, values, value.get<std::string>());
        }
    }
    return config;
}
