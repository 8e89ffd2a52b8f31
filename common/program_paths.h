// Where the program is and which paths its environment names. No state between calls; reentrant.
#pragma once

#include <filesystem>
#include <string>

// The folder that holds the running program file (the parent of /proc/self/exe).
std::filesystem::path program_folder();

// The value of the environment variable `name` when it is set and not empty, otherwise `fallback`. Never fails.
std::string env_path_or_default(const char* name, const std::string& fallback);
