/*
 * Wraps each std::filesystem call in its error_code form and turns any reported error into a
 * filesystem_error that carries the operation name and the paths involved. Callers then catch one
 * exception type instead of checking codes.
 */
#include "distribution/pull_files.h"

#include <cerrno>

#include "platform/part_file.h"

namespace fs = std::filesystem;

namespace {

void throw_if(const char* operation, const fs::path& path, const std::error_code& ec) {
    if (ec) throw fs::filesystem_error(operation, path, ec);
}

}  // namespace

bool checked_exists(const fs::path& path) {
    std::error_code ec;
    const bool found = fs::exists(path, ec);
    throw_if("exists", path, ec);
    return found;
}

uint64_t checked_file_size(const fs::path& path) {
    std::error_code ec;
    // fs::file_size reports an error for a folder, so this throws there too.
    const uintmax_t size = fs::file_size(path, ec);
    throw_if("file_size", path, ec);
    return size;
}

void checked_remove(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    throw_if("remove", path, ec);
}

void checked_rename(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) throw fs::filesystem_error("rename", from, to, ec);
}

void checked_create_directories(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    throw_if("create_directories", path, ec);
}

void checked_plain_folder(const fs::path& path) {
    const file_descriptor folder = make_plain_folder(path.string());
    if (!folder.valid()) {
        // errno is copied right after the failed call, before anything else can overwrite it.
        const int error = errno;
        throw fs::filesystem_error("create_directories", path, std::error_code(error, std::generic_category()));
    }
}

uint64_t checked_free_space(const fs::path& path) {
    std::error_code ec;
    // available, not free: the bytes an unprivileged process may still use.
    const fs::space_info info = fs::space(path, ec);
    throw_if("space", path, ec);
    return info.available;
}
