// The update-check thread run in a child process, so each case has its own MIVRA_CATALOG and a fresh agent state.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/test_support.h"
#include "distribution/catalog.h"
#include "fixtures/temp_folder.h"

namespace fs = std::filesystem;

namespace {

const std::string driver = std::string(MIVRA_BIN_DIR) + "/distribution_driver";

// Runs the driver with one mode argument and the given environment entries, and fails the case
// without stopping it if the exit code is not 0 or anything reaches stderr. It returns stdout for
// the caller to compare.
std::string run_driver(const std::string& mode, const std::vector<std::string>& env) {
    auto r = run_child({driver, mode}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "") << "the check never prints";
    return r.out;
}

}  // namespace

// Each case writes its catalog text to a file and expects stdout to be the stored notice as
// compact JSON with keys in the order latest, notes, url, or "null". The "same version" case pins
// the running version at 0.1.0, so only a greater latest gives a notice.
TEST(UpdateCheck, StoresTheNoticeFromALocalCatalog) {
    temp_folder tmp;
    const struct {
        const char* what;
        std::string text;
        std::string notice;
    } cases[] = {
        {"newer, with a byte order mark, url and notes left out",
         "\xEF\xBB\xBF{\"format\": \"mivra-catalog-1\", \"mivra\": {\"latest\": \"0.1.1\"}}",
         R"({"latest":"0.1.1","notes":"","url":""})"},
        {"newer with url and notes", R"({"mivra": {"latest": "2", "url": "https://x.test/get", "notes": "n"}})",
         R"({"latest":"2","notes":"n","url":"https://x.test/get"})"},
        {"no mivra object", R"({"format": "mivra-catalog-1", "models": []})", "null"},
        {"same version", R"({"mivra": {"latest": "0.1.0"}})", "null"},
        {"older version", R"({"mivra": {"latest": "0.0.9"}})", "null"},
        {"broken JSON", R"({"mivra": {"latest": "0.2")", "null"},
    };
    // The counter gives each case its own file (c0.json, c1.json, ...), so no case can read the
    // text of an earlier one.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = tmp / ("c" + std::to_string(n++) + ".json");
        write_text(file, c.text);
        EXPECT_EQ(run_driver("update-check", {"MIVRA_CATALOG=" + file.string()}), c.notice + "\n");
    }
    // A missing file and a URL on loopback port 1 both end in "null", yet run_driver still demands
    // exit 0 and an empty stderr.
    EXPECT_EQ(run_driver("update-check", {"MIVRA_CATALOG=" + (tmp / "missing.json").string()}), "null\n");
    EXPECT_EQ(run_driver("update-check", {"MIVRA_CATALOG=http://127.0.0.1:1/models.json"}), "null\n");
}

// An unset MIVRA_CATALOG and an empty one both fall back to default_catalog_source(); any other
// value is printed as it stands.
TEST(UpdateCheck, Source) {
    EXPECT_EQ(run_driver("update-source", {}), default_catalog_source() + "\n");
    EXPECT_EQ(run_driver("update-source", {"MIVRA_CATALOG="}), default_catalog_source() + "\n");
    EXPECT_EQ(run_driver("update-source", {"MIVRA_CATALOG=/tmp/c.json"}), "/tmp/c.json\n");
}
