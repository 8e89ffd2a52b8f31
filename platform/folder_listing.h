// Folders read through descriptors: a folder opened by one name without following a link there, and the entries of
// an open folder. The callers (the list_dir tool, the preview listener) judge a folder once, by the descriptor they
// opened, and then read only through it, so a folder swapped for a symbolic link after the judgement is never read.
//
// Every descriptor is close-on-exec. Failures come back as std::error_code (the system's errno). Safe to call from
// any thread; nothing here keeps state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.h"

// Opens the folder `name` (one name, no folder part) of the open folder `folder_fd`, never following a symbolic link
// there. An invalid descriptor with `error` set otherwise: ELOOP or ENOTDIR for a link, ENOTDIR for anything else
// that is not a folder, EINVAL for a name with a "/" or for "." and "..", the system's error when it cannot be opened.
file_descriptor open_folder_in(int folder_fd, const std::string& name, std::error_code& error);

// Opens the folder at `relative` beneath the open folder `folder_fd` as open_beneath (platform/beneath_files.h) does:
// links are followed while they stay beneath it. An invalid descriptor with `error` set otherwise (EXDEV for a path
// or link that leads out, ENOTDIR for something that is not a folder, the system's error).
file_descriptor open_folder_beneath(int folder_fd, const std::filesystem::path& relative, std::error_code& error);

// Opens what is at `relative` beneath the open folder `folder_fd` for reading, as open_beneath does and never
// blocking in open (O_NONBLOCK, O_NOCTTY): a regular file, or a folder (is_folder_descriptor tells); anything else
// gives EINVAL. An invalid descriptor with `error` set otherwise.
file_descriptor open_entry_beneath(int folder_fd, const std::filesystem::path& relative, std::error_code& error);

// True when the open descriptor `fd` refers to a folder.
bool is_folder_descriptor(int fd);

// One entry of a folder, as read_folder_entries reports it.
struct folder_entry {
    std::string name;
    bool link = false;    // the entry itself is a symbolic link
    bool folder = false;  // a folder, links followed
    int64_t size = -1;    // the size in bytes, links followed; -1 when it cannot be read (a dangling link)
};

// The entries of the open folder `folder_fd` (without "." and ".."), in the order the file system lists them, each
// looked at relative to the folder's descriptor. `folder_fd` itself stays open and unchanged. An empty list with
// `error` set when the folder cannot be read.
std::vector<folder_entry> read_folder_entries(int folder_fd, std::error_code& error);
