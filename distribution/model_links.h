// links.json in the models folder: where packs of catalog models live when they are not in the models folder
// itself (found on the PC, or picked by the user in the launcher). One JSON object mapping a catalog id to the
// UTF-8 path of a pack folder. A path that is not valid UTF-8 (a folder name in another encoding) cannot be a JSON
// string; its member is instead an object {"path_base64": <Base64 of the path's bytes>}, which keeps the folder
// exactly, and which a reader that knows only string members skips. Used by the thread that runs `start` only.
#pragma once

#include <filesystem>
#include <map>
#include <string>

// id -> UTF-8 path of the pack folder, in ascending order of the ids.
using model_links = std::map<std::string, std::string>;

inline constexpr char model_links_name[] = "links.json";

// The links of models_dir/links.json: every member whose value is a string, or an object with a string
// "path_base64" (decoded to the path's bytes); other members are skipped. Empty when the file is missing, cannot be
// read or parsed, or is not an object. Never throws except on memory exhaustion.
model_links read_links(const std::filesystem::path& models_dir);

// Replaces models_dir/links.json with the map: an object indented by 2 blanks, members in ascending order of their
// names, line ends "\r\n", no line end after the closing brace. A path that is not valid UTF-8 is written in its
// "path_base64" form; in an id, such bytes become U+FFFD. The file is written to links.json.tmp and renamed over
// the old one. A file that cannot be written is left as it was, silently (the links still hold for this run).
void write_links(const std::filesystem::path& models_dir, const model_links& links);
