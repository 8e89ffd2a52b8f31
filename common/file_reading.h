// Reading small files whole: as text, or as one JSON document. No state between calls; reentrant.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

// The whole file parsed as one JSON document (comments not allowed); null when the file cannot be opened or does
// not parse (empty, broken, trailing garbage). Never throws.
nlohmann::json read_json_file(const std::filesystem::path& path);

// The file's bytes, at most `max_bytes` of them (SIZE_MAX: the whole file). Reads in 64 KiB blocks; a read error
// after opening ends the text early without an error. Throws std::runtime_error "cannot read " + path when the
// file cannot be opened for reading or is no regular file (a folder, a FIFO, a device: never waited on).
std::string read_file_text(const std::filesystem::path& path, size_t max_bytes = static_cast<size_t>(-1));

// The same for a file that must lie within `folder` (both absolute): opened beneath the folder and judged by what
// was opened (platform/beneath_files.h), so a link swapped in on the way never leads the read out of the folder.
// Throws "cannot read " + path for every failure, a path or a link that leads out included.
std::string read_file_text_within(const std::filesystem::path& folder, const std::filesystem::path& path,
                                  size_t max_bytes = static_cast<size_t>(-1));

// The same, reporting a failure through `error` instead (the text is empty then): EXDEV when the path, or a link met
// on the way, leads out of the folder; the other errors of open_read_file_within.
std::string read_file_text_within(const std::filesystem::path& folder, const std::filesystem::path& path,
                                  size_t max_bytes, std::error_code& error);
