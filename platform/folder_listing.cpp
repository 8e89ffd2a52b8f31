/*
 * Opens folders and entries relative to an already open folder descriptor, and lists a folder's
 * entries through it. open_folder_in accepts one plain name and never follows a link. The two
 * beneath functions pass the path on to open_beneath, and open_entry_beneath then returns a folder
 * as it is or requires a regular file. read_folder_entries lists through a fresh descriptor of the
 * folder and examines each name relative to the caller's descriptor.
 */
#include "platform/folder_listing.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/beneath_files.h"

namespace {

std::error_code errno_code(int number) { return {number, std::generic_category()}; }

}  // namespace

file_descriptor open_folder_in(int folder_fd, const std::string& name, std::error_code& error) {
    error.clear();
    // Checking the name first keeps the open to one level below folder_fd: "a/b" would walk
    // further, ".." would climb out and "." would reopen folder_fd itself.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        error = errno_code(EINVAL);
        return {};
    }
    file_descriptor fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A zero errno still becomes EIO, so an invalid descriptor never comes back with a cleared
    // error.
    if (!fd.valid()) error = errno_code(errno != 0 ? errno : EIO);
    return fd;
}

file_descriptor open_folder_beneath(int folder_fd, const std::filesystem::path& relative, std::error_code& error) {
    return open_beneath(folder_fd, relative, O_RDONLY | O_DIRECTORY, error);
}

file_descriptor open_entry_beneath(int folder_fd, const std::filesystem::path& relative, std::error_code& error) {
    file_descriptor fd = open_beneath(folder_fd, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY, error);
    // Failures and folders return unchanged. Only anything else reaches the regular-file check,
    // which closes a FIFO, socket or device.
    if (!fd.valid() || is_folder_descriptor(fd.get())) return fd;
    return require_regular_file(std::move(fd), error);
}

bool is_folder_descriptor(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<folder_entry> read_folder_entries(int folder_fd, std::error_code& error) {
    error.clear();
    std::vector<folder_entry> entries;
    // fdopendir takes the descriptor it is given: a fresh one of the same folder, read from its start.
    const int own = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) {
        error = errno_code(errno != 0 ? errno : EIO);
        return entries;
    }
    DIR* dir = ::fdopendir(own);
    if (dir == nullptr) {
        error = errno_code(errno != 0 ? errno : EIO);
        ::close(own);
        return entries;
    }
    for (;;) {
        // readdir returns null both at the end and on failure, so errno must be cleared before
        // each call to tell the two apart.
        errno = 0;
        const dirent* item = ::readdir(dir);
        if (item == nullptr) {
            if (errno != 0) {
                error = errno_code(errno);
                // A read error drops the entries gathered so far: the caller gets a complete list
                // or an empty one with error set.
                entries.clear();
            }
            break;
        }
        const std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        folder_entry entry;
        entry.name = name;
        struct stat st {};
        // The first lookup does not follow a link, so it sets link. The second follows it for
        // folder and size. For a dangling link the second fails, which leaves folder false and
        // size -1.
        if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) entry.link = S_ISLNK(st.st_mode);
        if (::fstatat(folder_fd, name.c_str(), &st, 0) == 0) {
            entry.folder = S_ISDIR(st.st_mode);
            entry.size = static_cast<int64_t>(st.st_size);
        }
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    return entries;
}
