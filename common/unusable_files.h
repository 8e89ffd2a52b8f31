// Keeping a file of ours that cannot be used (it does not parse, say) before it is replaced: it is renamed to
// <file>.bad-<UTC time>, so that the user's or another program's text in it is not lost to the next save.
// Safe from any thread; keeps no state.
#pragma once

#include <filesystem>
#include <system_error>

// Renames `file` to <file>.bad-<UTC time as YYYYmmdd-HHMMSS>, or, when that name is taken, to the same name with
// "-1", "-2", ... "-99" added; never replaces anything. Returns the new name, or an empty path with `error` set when
// the file cannot be renamed.
std::filesystem::path set_unusable_file_aside(const std::filesystem::path& file, std::error_code& error);
