// The stand-in engine (stand_in_engine.js) installed as `mivra` in a folder, and what it logged.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace desktop_test {

// Copies the stand-in into `folder` as an executable `mivra` that runs `scenario` (see stand_in_engine.js).
void install_stand_in(const std::filesystem::path& folder, const std::string& scenario);

// The records of stand-in.log in `folder`, in order (an unfinished last line is left out).
std::vector<nlohmann::json> stand_in_log(const std::filesystem::path& folder);
// The records of one "event" kind.
std::vector<nlohmann::json> stand_in_records(const std::filesystem::path& folder, const std::string& event);

// True when no process `pid` runs any more (gone, or a zombie waiting for its reaper).
bool process_gone(pid_t pid);

}  // namespace desktop_test
