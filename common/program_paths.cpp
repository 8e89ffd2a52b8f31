/*
 * Finds the running program's folder and reads path-valued environment variables, treating an
 * empty value as unset.
 */
#include "common/program_paths.h"

#include <cstdlib>

#include "platform/folders.h"

std::filesystem::path program_folder() { return executable_path().parent_path(); }

std::string env_path_or_default(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    if (value && value[0]) return value;
    return fallback;
}
