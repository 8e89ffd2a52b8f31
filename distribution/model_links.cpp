#include "distribution/model_links.h"

#include <nlohmann/json.hpp>

#include "common/file_reading.h"
#include "common/text_encoding.h"
#include "platform/files.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The member that holds a path which is no UTF-8 text, as Base64 of its bytes.
constexpr char path_bytes_key[] = "path_base64";

bool is_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        bool valid = false;
        i += utf8_unit(text, i, valid);
        if (!valid) return false;
    }
    return true;
}

} // namespace

model_links read_links(const fs::path& models_dir) {
    model_links links;
    const json doc = read_json_file(models_dir / model_links_name);
    if (!doc.is_object()) return links;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (it->is_string()) {
            links[it.key()] = it->get<std::string>();
        } else if (it->is_object() && it->contains(path_bytes_key) && (*it)[path_bytes_key].is_string()) {
            links[it.key()] = base64_decode((*it)[path_bytes_key].get<std::string>());
        }
    }
    return links;
}

void write_links(const fs::path& models_dir, const model_links& links) {
    json doc = json::object();
    for (const auto& [id, folder] : links) {
        // A folder whose name is in another encoding is kept byte for byte, never as a U+FFFD look-alike that
        // names no folder.
        if (is_utf8(folder)) {
            doc[id] = folder;
        } else {
            doc[id] = {{path_bytes_key, base64_encode(folder)}};
        }
    }
    const std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace);
    // Written as a text file is on Windows, so copies of the models folder read the same everywhere.
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    write_file_atomic((models_dir / model_links_name).string(), crlf);
}
