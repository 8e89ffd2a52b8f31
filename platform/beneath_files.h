// Opening files beneath a folder: reads and writes of the user's project, the served pages and the stores of our own
// data never leave the folder they are meant for, even while another program swaps a folder for a symbolic link
// between the moment a path was checked and the moment it is opened.
//
// A file is opened relative to a descriptor of its folder with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), so
// the kernel refuses every step that would leave the folder ("..", an absolute link, a link that climbs out); where
// openat2 is missing (kernels before 5.6, some sandboxes) the path is walked one component at a time with O_NOFOLLOW
// under the same rules. What was opened is then judged by its real path (/proc/self/fd), which must still lie
// within the folder's real path: a folder moved out from under the walk is caught there.
//
// Nothing here blocks in open: reads open with O_NONBLOCK and O_NOCTTY, so a FIFO without a writer or a device does
// not hold the caller. Every descriptor is close-on-exec. Failures come back as std::error_code (the system's
// errno); callers turn them into their own texts. Safe to call from any thread; nothing here keeps state.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/files.h"

// True when `path` is `folder` or lies below it, both taken lexically (callers pass real, canonical paths); an
// empty folder admits every path.
bool lies_within(const std::filesystem::path& folder, const std::filesystem::path& path);

// The real path of an open descriptor as the kernel knows it now (links resolved when it was opened, so a link
// swapped in later is not seen); empty when it cannot be read.
std::filesystem::path descriptor_path(int fd);

// Opens the folder `path` (links followed) as the base of the opens below; invalid with `error` set on failure
// (ENOTDIR when something else is there).
file_descriptor open_folder(const std::filesystem::path& path, std::error_code& error);

// Opens `relative` beneath the open folder `folder_fd` with the open(2) `flags` (O_CLOEXEC is added; O_CREAT is
// not supported). Links inside the folder are followed as long as they stay beneath it. An invalid descriptor with
// `error` set when the path is absolute, climbs out or leads out through a link (EXDEV), loops (ELOOP), or cannot be
// opened (the system's error).
file_descriptor open_beneath(int folder_fd, const std::filesystem::path& relative, int flags, std::error_code& error);

// The same by a walk of the path's components with O_NOFOLLOW, each link read and resolved by us under the same
// rules: what open_beneath does where the kernel has no openat2. Public so that tests run both.
file_descriptor open_beneath_by_walk(int folder_fd, const std::filesystem::path& relative, int flags,
                                     std::error_code& error);

// Opens the regular file at `path` for reading, never blocking in open (a FIFO or a device is refused, not waited
// on), where `path` must lie within `folder` (both absolute; `folder` as the caller resolved it, links in it are
// followed): opened beneath the folder as open_beneath says and judged by its real path afterwards. An invalid
// descriptor with `error` set otherwise: EXDEV when the path or what was opened lies outside the folder, EISDIR for
// a folder, EINVAL for anything else that is not a regular file, the system's error when it cannot be opened.
file_descriptor open_read_file_within(const std::filesystem::path& folder, const std::filesystem::path& path,
                                      std::error_code& error);

// Opens the regular file `name` (one name, no folder part) of the open folder `folder_fd` for reading, never
// blocking in open and never following a symbolic link there (ELOOP). An invalid descriptor with `error` set
// otherwise: EINVAL for a name with a "/" or for anything that is not a regular file, EISDIR for a folder, the
// system's error when it cannot be opened.
file_descriptor open_read_file_in(int folder_fd, const std::string& name, std::error_code& error);
