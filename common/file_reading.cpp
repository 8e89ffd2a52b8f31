/*
 * Reads a whole file, or its first bytes, through the platform's descriptor calls, as text or as
 * one parsed JSON document. read_json_file turns every failure into null; the text readers share
 * read_opened and differ only in how they open the file and report failure.
 */
#include "common/file_reading.h"

#include <stdexcept>

#include "platform/beneath_files.h"
#include "platform/files.h"

nlohmann::json read_json_file(const std::filesystem::path& path) {
    std::string text;
    try {
        const file_descriptor fd = open_read_file(path.string());
        if (!fd.valid()) return nullptr;
        read_rest(fd.get(), text, static_cast<size_t>(-1));
    } catch (...) {
        // An exception from opening or reading counts as unreadable, like an invalid descriptor.
        return nullptr;
    }
    try {
        // No callback, exceptions on, comments refused; the parse exception is caught below, so
        // the caller sees null.
        return nlohmann::json::parse(text, nullptr, true, false);
    } catch (const std::exception&) {
        return nullptr;
    }
}

namespace {

std::string read_opened(const file_descriptor& fd, size_t max_bytes) {
    std::string text;
    // A zero cap skips the read; the cut below holds the text to max_bytes whatever read_rest
    // appended.
    if (max_bytes > 0) read_rest(fd.get(), text, max_bytes);
    if (text.size() > max_bytes) text.resize(max_bytes);
    return text;
}

}  // namespace

std::string read_file_text(const std::filesystem::path& path, size_t max_bytes) {
    const file_descriptor fd = open_read_file(path.string());
    if (!fd.valid()) throw std::runtime_error("cannot read " + path.string());
    return read_opened(fd, max_bytes);
}

std::string read_file_text_within(const std::filesystem::path& folder, const std::filesystem::path& path,
                                  size_t max_bytes) {
    std::error_code error;
    const file_descriptor fd = open_read_file_within(folder, path, error);
    if (!fd.valid()) throw std::runtime_error("cannot read " + path.string());
    return read_opened(fd, max_bytes);
}

std::string read_file_text_within(const std::filesystem::path& folder, const std::filesystem::path& path,
                                  size_t max_bytes, std::error_code& error) {
    const file_descriptor fd = open_read_file_within(folder, path, error);
    if (!fd.valid()) return {};
    return read_opened(fd, max_bytes);
}
