#include "platform/beneath_files.h"

#include <atomic>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Links one path may pass through, as the kernel allows (MAXSYMLINKS).
constexpr int max_links = 40;
// openat2 answers EAGAIN when a rename elsewhere raced its walk; a few tries settle it.
constexpr int max_eagain_tries = 8;

std::error_code errno_code(int number) { return {number, std::generic_category()}; }

std::error_code last_error() { return errno_code(errno != 0 ? errno : EIO); }

// Cleared once openat2 proves missing or forbidden (ENOSYS, or EPERM from a seccomp filter), so the walk is used
// from then on without asking again.
std::atomic<bool> openat2_usable{true};

// The components of a relative path as the walk takes them ("" and "." dropped).
void push_components_front(std::deque<std::string>& todo, const fs::path& path) {
    std::vector<std::string> parts;
    for (const fs::path& part : path) {
        const std::string name = part.string();
        if (!name.empty() && name != ".") parts.push_back(name);
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

// The target text of the link open as `link_fd` (an O_PATH descriptor of the link itself).
bool read_link_text(int link_fd, std::string& target) {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(link_fd, "", buffer.data(), buffer.size());
        if (n < 0) return false;
        if (static_cast<size_t>(n) < buffer.size()) {
            target.assign(buffer.data(), static_cast<size_t>(n));
            return true;
        }
        if (buffer.size() >= 65536) {
            errno = ENAMETOOLONG;
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

bool lies_within(const fs::path& folder, const fs::path& path) {
    if (folder.empty()) return true;
    const fs::path rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

fs::path descriptor_path(int fd) {
    std::error_code ignored;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored);
}

file_descriptor open_folder(const fs::path& path, std::error_code& error) {
    error.clear();
    file_descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) error = last_error();
    return fd;
}

file_descriptor open_beneath_by_walk(int folder_fd, const fs::path& relative, int flags, std::error_code& error) {
    error.clear();
    if (relative.is_absolute()) {
        error = errno_code(EXDEV);
        return {};
    }
    // The folders entered below folder_fd, innermost last; ".." leaves the innermost one, never folder_fd itself.
    std::vector<file_descriptor> entered;
    auto current = [&] { return entered.empty() ? folder_fd : entered.back().get(); };
    std::deque<std::string> todo;
    push_components_front(todo, relative);
    int links = 0;
    while (!todo.empty()) {
        const std::string name = todo.front();
        todo.pop_front();
        if (name == "..") {
            if (entered.empty()) {
                error = errno_code(EXDEV);
                return {};
            }
            entered.pop_back();
            continue;
        }
        // Looked at without following: a link is read and resolved here, never by the kernel.
        file_descriptor entry(::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!entry.valid()) {
            error = last_error();
            return {};
        }
        struct stat st {};
        if (::fstat(entry.get(), &st) != 0) {
            error = last_error();
            return {};
        }
        if (S_ISLNK(st.st_mode)) {
            std::string target;
            if (++links > max_links) {
                error = errno_code(ELOOP);
                return {};
            }
            if (!read_link_text(entry.get(), target)) {
                error = last_error();
                return {};
            }
            if (target.empty() || target[0] == '/') {
                error = errno_code(target.empty() ? ENOENT : EXDEV);
                return {};
            }
            push_components_front(todo, fs::path(target));
            continue;
        }
        if (todo.empty()) {
            // The last component, opened for real; a link swapped in since the look above is refused (ELOOP).
            file_descriptor opened(::openat(current(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
            if (!opened.valid()) error = last_error();
            return opened;
        }
        if (!S_ISDIR(st.st_mode)) {
            error = errno_code(ENOTDIR);
            return {};
        }
        entered.push_back(std::move(entry));  // an O_PATH descriptor serves as the base of the next openat
    }
    // Nothing named, or the path ended in "..": the folder reached so far.
    file_descriptor opened(::openat(current(), ".", flags | O_CLOEXEC));
    if (!opened.valid()) error = last_error();
    return opened;
}

file_descriptor open_beneath(int folder_fd, const fs::path& relative, int flags, std::error_code& error) {
    error.clear();
    if (openat2_usable.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const std::string text = relative.empty() ? std::string(".") : relative.string();
        for (int attempt = 0; attempt < max_eagain_tries; ++attempt) {
            const long fd = ::syscall(SYS_openat2, folder_fd, text.c_str(), &how, sizeof how);
            if (fd >= 0) return file_descriptor(static_cast<int>(fd));
            if (errno == EAGAIN || errno == EINTR) continue;
            if (errno != ENOSYS && errno != EPERM) {
                error = last_error();
                return {};
            }
            // EPERM also means a forbidden file; only the walk can tell that from a forbidden call.
            if (errno == ENOSYS) openat2_usable.store(false, std::memory_order_relaxed);
            break;
        }
    }
    return open_beneath_by_walk(folder_fd, relative, flags, error);
}

file_descriptor open_read_file_within(const fs::path& folder, const fs::path& path, std::error_code& error) {
    const fs::path relative = path.lexically_relative(folder);
    if (!lies_within(folder, path) || relative.empty()) {
        error = errno_code(EXDEV);
        return {};
    }
    const file_descriptor base = open_folder(folder, error);
    if (!base.valid()) return {};
    file_descriptor fd = open_beneath(base.get(), relative, O_RDONLY | O_NONBLOCK | O_NOCTTY, error);
    if (!fd.valid()) return {};
    fd = require_regular_file(std::move(fd), error);
    if (!fd.valid()) return {};
    if (!lies_within(descriptor_path(base.get()), descriptor_path(fd.get()))) {
        error = errno_code(EXDEV);
        return {};
    }
    return fd;
}

file_descriptor open_read_file_in(int folder_fd, const std::string& name, std::error_code& error) {
    error.clear();
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        error = errno_code(EINVAL);
        return {};
    }
    file_descriptor fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        error = last_error();
        return {};
    }
    return require_regular_file(std::move(fd), error);
}
