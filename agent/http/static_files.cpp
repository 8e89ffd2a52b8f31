#include "agent/http/static_files.h"

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/text_matching.h"
#include "platform/beneath_files.h"
#include "platform/files.h"
#include "platform/folder_listing.h"

namespace fs = std::filesystem;

namespace {

// Files go out in blocks of this size, each read from the opened descriptor when the connection can take it: a
// request holds one block in memory whatever the file's size and however slowly its client reads.
constexpr size_t serve_block_bytes = 64 * 1024;

// A request that tries to leave the root gets nothing to read, not even a "not found".
void refuse_path(httplib::Response& res) {
    res.status = 404;
    res.body.clear();
}

// True when `full` lies strictly below `base` (both canonical, `base` without a trailing separator).
bool lies_below(const fs::path& base, const fs::path& full) {
    const fs::path rel = full.lexically_relative(base);
    return !rel.empty() && rel != "." && *rel.begin() != "..";
}

// The reply's body: the `size` bytes of the open file `fd`, read block by block at the offsets the server asks for
// (the whole file, or the ranges a Range header names). A file cut short since it was opened ends the reply early,
// so the client sees less than the length promised rather than other bytes.
void stream_file(file_descriptor fd, uint64_t size, const std::string& type, httplib::Response& res) {
    if (size == 0) {
        res.set_content(std::string(), type);
        return;
    }
    auto file = std::make_shared<file_descriptor>(std::move(fd));
    res.set_content_provider(size, type, [file](size_t offset, size_t length, httplib::DataSink& sink) {
        std::vector<char> block(std::min(length, serve_block_bytes));
        const size_t n = read_at(file->get(), offset, block.data(), block.size());
        return n > 0 && sink.write(block.data(), n);
    });
}

void not_found(httplib::Response& res) {
    res.status = 404;
    res.set_content("not found", "text/plain");
}

}  // namespace

const std::string& mime_type_for(const std::string& extension) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
        {".md", "text/plain; charset=utf-8"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".mp4", "video/mp4"},
        {".wasm", "application/wasm"},
    };
    static const std::string other = "application/octet-stream";
    std::string key = extension;
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const auto it = types.find(key);
    return it == types.end() ? other : it->second;
}

namespace {

// 200 (206 for byte ranges) with the open file's bytes, its content type and "Cache-Control: no-cache".
void send_file(file_descriptor fd, uint64_t size, const fs::path& path, const httplib::Request& req,
               httplib::Response& res) {
    res.status = req.ranges.empty() ? 200 : 206;
    stream_file(std::move(fd), size, mime_type_for(path.extension().string()), res);
    res.set_header("Cache-Control", "no-cache");
}

}  // namespace

void serve_file_below(const fs::path& root, const std::string& relative, const httplib::Request& req,
                      httplib::Response& res) {
    // A NUL would cut the path short at the system call: "index.html%00.txt" must not become index.html.
    if (root.empty() || contains_nul(relative)) return refuse_path(res);
    std::error_code error;
    fs::path base = fs::weakly_canonical(root, error);
    if (error) return refuse_path(res);
    if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();
    // An absolute `relative` replaces the root, as path joining does; the check below then refuses it.
    fs::path full = fs::weakly_canonical(base / fs::path(relative), error);
    if (error || !lies_below(base, full)) return refuse_path(res);
    if (fs::is_directory(full, error)) {
        full = fs::weakly_canonical(full / "index.html", error);
        if (error || !lies_below(base, full)) return refuse_path(res);
    }
    if (!fs::is_regular_file(full, error)) return not_found(res);
    // Opened beneath the root, so a folder swapped for a link since the checks above cannot lead the read out.
    file_descriptor fd = open_read_file_within(base, full, error);
    const int64_t size = fd.valid() ? file_size(fd.get()) : -1;
    if (size < 0) throw std::runtime_error("cannot read " + full.string());
    send_file(std::move(fd), static_cast<uint64_t>(size), full, req, res);
}

void serve_site_file(const fs::path& site, const std::string& relative, const httplib::Request& req,
                     httplib::Response& res) {
    const fs::path rel = fs::path(relative).lexically_normal();
    if (!site.is_absolute() || contains_nul(relative) || rel.empty() || rel.is_absolute() ||
        *rel.begin() == "..") {
        return refuse_path(res);
    }
    std::error_code error;
    // The site by its name within its parent, never through a link: the site a key was made for, or nothing.
    const file_descriptor parent = open_folder(site.parent_path(), error);
    file_descriptor folder;
    if (parent.valid()) {
        folder = site.has_filename() ? open_folder_in(parent.get(), site.filename().string(), error)
                                     : open_folder(site, error);
    }
    if (error == std::errc::too_many_symbolic_link_levels || error == std::errc::not_a_directory) {
        return refuse_path(res);
    }
    if (!folder.valid()) return not_found(res);
    fs::path shown = site / rel;
    file_descriptor fd = open_entry_beneath(folder.get(), rel, error);
    if (fd.valid() && is_folder_descriptor(fd.get())) {
        shown /= "index.html";
        fd = open_entry_beneath(folder.get(), rel / "index.html", error);
    }
    if (!fd.valid()) {
        if (error == std::errc::cross_device_link || error == std::errc::too_many_symbolic_link_levels) {
            return refuse_path(res);
        }
        if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
            error == std::errc::is_a_directory || error == std::errc::invalid_argument) {
            return not_found(res);
        }
        throw std::runtime_error("cannot read " + shown.string());
    }
    // What was opened must still lie in the site as it was opened (a folder moved out from under the walk).
    if (!lies_within(descriptor_path(folder.get()), descriptor_path(fd.get()))) return refuse_path(res);
    const int64_t size = file_size(fd.get());
    if (size < 0) throw std::runtime_error("cannot read " + shown.string());
    send_file(std::move(fd), static_cast<uint64_t>(size), shown, req, res);
}
