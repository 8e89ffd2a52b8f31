/*
 * Performs whole-file writes confined to a boundary folder. write_destination decides which file a
 * path really names. replace_file_contents writes a temporary beside that file, syncs it and
 * renames it over the target. write_new_file creates the first free name exclusively, and
 * remove_within deletes one entry. Each writer opens the holding folder once and then works
 * through *at calls on that descriptor, so the boundary check on the folder's resolved path covers
 * every later step even if the path is swapped meanwhile.
 */
#include "platform/safe_writes.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/beneath_files.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace {

// The generic category lets callers compare the result with std::errc values.
std::error_code errno_code(int number) { return {number, std::generic_category()}; }

// The errno of a failed step, or EIO when the step failed without setting one.
std::error_code last_error() { return errno_code(errno != 0 ? errno : EIO); }

// 16 hex digits for a temporary name; the name is created exclusively, so a clash only costs another try.
std::string random_suffix() {
    uint64_t value = 0;
    // A short or failed getrandom falls back to the clock mixed with the pid shifted into the high
    // half, so two processes at one instant still differ.
    if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
        value = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                (static_cast<uint64_t>(::getpid()) << 32);
    }
    char text[17];
    // Pads to exactly 16 hex digits: a value of 0xab gives fourteen zeros and "ab", which fills
    // text with its terminator.
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

bool rename_into_place(int folder, const std::string& from, const std::string& to, bool replace) {
    if (replace) return ::renameat(folder, from.c_str(), folder, to.c_str()) == 0;
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // EINVAL or ENOSYS only mean the flag is unsupported; any other errno, EEXIST included, is the
    // real answer.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without RENAME_NOREPLACE: a hard link refuses an existing name just the same.
    if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return false;
    ::unlinkat(folder, from.c_str(), 0);
    return true;
}

}  // namespace

// lstat examines the link itself rather than its target; ENOENT means nothing is there, so the
// path itself is written.
fs::path write_destination(const fs::path& path, const fs::path& boundary, std::error_code& error) {
    error.clear();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return path;
        error = last_error();
        return {};
    }
    if (!S_ISLNK(st.st_mode)) return path;
    std::error_code resolve_error;
    // canonical fails for a dangling link, so a missing target is refused with ELOOP just like one
    // outside the boundary.
    const fs::path target = fs::canonical(path, resolve_error);
    if (resolve_error || !lies_within(boundary, target)) {
        error = errno_code(ELOOP);
        return {};
    }
    return target;
}

bool replace_file_contents(const fs::path& path, std::string_view data, const fs::path& boundary,
                           std::error_code& error) {
    const fs::path destination = write_destination(path, boundary, error);
    if (error) return false;
    file_descriptor folder(::open(destination.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        error = last_error();
        return false;
    }
    if (!lies_within(boundary, descriptor_path(folder.get()))) {
        error = errno_code(ELOOP);
        return false;
    }
    const std::string name = destination.filename().string();

    struct stat old {};
    bool existed = false;
    // The name is looked at again through the opened folder, without following a link.
    if (::fstatat(folder.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(old.st_mode)) {  // swapped in since write_destination looked
            error = errno_code(ELOOP);
            return false;
        }
        if (!S_ISREG(old.st_mode)) {
            error = errno_code(EISDIR);
            return false;
        }
        existed = true;
    } else if (errno != ENOENT) {
        error = last_error();
        return false;
    }

    std::string temp;
    file_descriptor out;
    // Only EEXIST earns another name, up to 8 tries; any other open error ends the loop and is
    // reported.
    for (int attempt = 0; attempt < 8 && !out.valid(); ++attempt) {
        temp = ".mivra-" + random_suffix() + ".tmp";
        // A new file gets the usual mode through the umask; a replaced one gets its old mode below.
        out = file_descriptor(::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                       existed ? 0600 : 0666));
        if (!out.valid() && errno != EEXIST) break;
    }
    if (!out.valid()) {
        error = last_error();
        return false;
    }
    // Every later failure closes and removes the temporary, so the target is left as it was.
    auto fail = [&](std::error_code why) {
        out.close();
        ::unlinkat(folder.get(), temp.c_str(), 0);
        error = why;
        return false;
    };
    // Clearing errno first makes last_error report EIO, not a stale value, when write_all fails
    // without setting one.
    errno = 0;
    if (!write_all(out.get(), data.data(), data.size())) return fail(last_error());
    if (existed) {
        // Owner first: changing it may clear set-id bits that the mode then puts back. Only root may give a file
        // away, so a failure to keep another owner is not an error.
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) (void)::fchown(out.get(), old.st_uid, old.st_gid);
        // The mask keeps the permission, set-id and sticky bits of the old file and drops its type
        // bits.
        if (::fchmod(out.get(), old.st_mode & 07777) != 0) return fail(last_error());
    }
    errno = 0;
    // The data reaches the disk before the rename, so the final name never points at unwritten
    // content.
    if (!sync_file(out.get())) return fail(last_error());
    // Checked because a delayed write error can show at close.
    if (!out.close()) return fail(last_error());
    // For a new file the rename never replaces: a file that appeared meanwhile makes it fail with
    // EEXIST and the temporary is removed.
    if (!rename_into_place(folder.get(), temp, name, existed)) return fail(last_error());
    ::fsync(folder.get());  // the rename itself on the disk; a failure here changes nothing the caller can mend
    error.clear();
    return true;
}

fs::path write_new_file(const fs::path& folder, const std::function<std::string(int)>& name_for,
                        std::string_view data, const fs::path& boundary, int max_names, std::error_code& error) {
    error.clear();
    file_descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
        error = last_error();
        return {};
    }
    const fs::path real_folder = descriptor_path(dir.get());
    if (!lies_within(boundary, real_folder)) {
        error = errno_code(ELOOP);
        return {};
    }
    // A max_names of 0 or less runs no candidate and ends in EEXIST.
    for (int n = 1; n <= max_names; ++n) {
        const std::string name = name_for(n);
        file_descriptor out(
            ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out.valid()) {
            // O_NOFOLLOW makes a link at the name fail with ELOOP; it counts as taken, like
            // EEXIST.
            if (errno == EEXIST || errno == ELOOP) continue;  // taken, by a file, a folder or a link
            error = last_error();
            return {};
        }
        errno = 0;
        bool ok = write_all(out.get(), data.data(), data.size()) && sync_file(out.get());
        // Clearing errno after a good write and sync means a failing close is reported with its
        // own errno, or with EIO if it sets none.
        if (ok) errno = 0;
        ok = out.close() && ok;
        if (!ok) {
            error = last_error();
            ::unlinkat(dir.get(), name.c_str(), 0);
            return {};
        }
        // The path is built from the folder as given, not from its resolved form.
        return folder / name;
    }
    error = errno_code(EEXIST);
    return {};
}

bool remove_within(const fs::path& path, const fs::path& boundary, std::error_code& error) {
    error.clear();
    file_descriptor folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        // A missing folder or a missing entry counts as already removed.
        if (errno == ENOENT) return true;
        error = last_error();
        return false;
    }
    if (!lies_within(boundary, descriptor_path(folder.get()))) {
        error = errno_code(ELOOP);
        return false;
    }
    const std::string name = path.filename().string();
    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return true;
        error = last_error();
        return false;
    }
    // A folder is removed with AT_REMOVEDIR, so a non-empty one fails with ENOTEMPTY; ENOENT here
    // means it vanished since fstatat, which still counts as removed.
    if (::unlinkat(folder.get(), name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
        error = last_error();
        return false;
    }
    return true;
}
