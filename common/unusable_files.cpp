/*
 * Sets an unusable file aside under a new name stamped with the UTC time, trying numbered names
 * while the name is taken, through a rename that never overwrites.
 */
#include "common/unusable_files.h"

#include <ctime>
#include <string>

#include "platform/private_files.h"

namespace fs = std::filesystem;

namespace {

std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
    return text;
}

}  // namespace

fs::path set_unusable_file_aside(const fs::path& file, std::error_code& error) {
    const std::string base = file.string() + ".bad-" + utc_stamp();
    for (int n = 0; n < 100; ++n) {
        const fs::path aside = n == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
        if (rename_without_replacing(file, aside, error)) return aside;
        // Only a name clash moves on to the next number; any other failure stops with `error` set.
        if (error != std::errc::file_exists) break;
    }
    return {};
}
