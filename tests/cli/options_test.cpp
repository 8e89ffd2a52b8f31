// The option parser and its number parsing, in-process.
#include "cli/mivra_main.h"
#include "cli/options.h"
#include "cli/parse_number.h"
#include "fixtures/error_of.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Prepends the program name and subcommand and passes 2 as the start index, so parse_options reads
// only the test's arguments. The pointers are taken after the insert, which may reallocate, and
// args outlives the call, so every argv entry stays valid.
engine_options parse(std::vector<std::string> args) {
    args.insert(args.begin(), {"mivra", "run"});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    return parse_options(static_cast<int>(argv.size()), argv.data(), 2);
}

}  // namespace

// With no arguments every field keeps its default, and both positionals stay empty.
TEST(ParseOptions, Defaults) {
    const engine_options o = parse({});
    EXPECT_EQ(o.pack_dir, "");
    EXPECT_EQ(o.input_path, "");
    EXPECT_EQ(o.prompt, "Explain what a Mixture-of-Experts language model is.");
    EXPECT_EQ(o.host, "127.0.0.1");
    EXPECT_EQ(o.n_predict, 256);
    EXPECT_EQ(o.n_threads, 4);
    EXPECT_EQ(o.n_ctx, 4096);
    // The default prompt count is 1 << 30, which is 1073741824.
    EXPECT_EQ(o.n_prompts, 1 << 30);
    EXPECT_EQ(o.io_threads, 4);
    EXPECT_EQ(o.prefetch, 0);
    EXPECT_EQ(o.port, 8080);
    EXPECT_EQ(o.n_parallel, 1);
    EXPECT_EQ(o.draft_max, 6);
    EXPECT_EQ(o.protect, -1.0f);
    EXPECT_EQ(o.skip_below, 0.0f);
    EXPECT_EQ(o.prefer_cached, 0.0f);
    EXPECT_EQ(o.expert_mass, 0.0f);
    EXPECT_EQ(o.mode, "exact");
    EXPECT_FALSE(o.lowbit);
    EXPECT_EQ(o.cache_mb, 0u);
    EXPECT_EQ(o.kv_disk_mb, 4096u);
}

// The positionals may sit between options. "pack" fills pack_dir and "input.jsonl" fills
// input_path, while the third positional "extra" changes neither. Numbers are read from their
// leading part, so "12x" gives 12, "1e-1" gives 0.1 and ".9" gives 0.9.
TEST(ParseOptions, EveryOptionSetsItsField) {
    const engine_options o = parse({"pack", "-p", "hi there", "-n", "12x", "-t", "8", "-c", "2048", "--cache-mb",
                                    "5000", "--prompts", "3", "--io-threads", "2", "--protect", "0.25",
                                    "--prefetch", "-1", "--host", "0.0.0.0", "--port", "9000", "--skip-below",
                                    "0.05", "--prefer-cached", "1e-1", "--lowbit", "--expert-mass", ".9", "--mode",
                                    "fast", "--kv-disk-mb", "0", "-np", "3", "--draft", "4", "input.jsonl", "extra"});
    EXPECT_EQ(o.pack_dir, "pack");
    EXPECT_EQ(o.input_path, "input.jsonl");
    EXPECT_EQ(o.prompt, "hi there");
    EXPECT_EQ(o.n_predict, 12);  // the rest of "12x" is ignored
    EXPECT_EQ(o.n_threads, 8);
    EXPECT_EQ(o.n_ctx, 2048);
    EXPECT_EQ(o.cache_mb, 5000u);
    EXPECT_EQ(o.n_prompts, 3);
    EXPECT_EQ(o.io_threads, 2);
    EXPECT_EQ(o.protect, 0.25f);
    EXPECT_EQ(o.prefetch, -1);  // a value that looks like an option is still the value
    EXPECT_EQ(o.host, "0.0.0.0");
    EXPECT_EQ(o.port, 9000);
    // EXPECT_FLOAT_EQ is used where the decimal text has no exact float, such as 0.05. The value
    // 0.25 is exact, so it is compared with EXPECT_EQ above.
    EXPECT_FLOAT_EQ(o.skip_below, 0.05f);
    EXPECT_FLOAT_EQ(o.prefer_cached, 0.1f);
    EXPECT_TRUE(o.lowbit);
    EXPECT_FLOAT_EQ(o.expert_mass, 0.9f);
    EXPECT_EQ(o.mode, "fast");
    EXPECT_EQ(o.kv_disk_mb, 0u);
    EXPECT_EQ(o.n_parallel, 3);
    EXPECT_EQ(o.draft_max, 4);
}

// --draft is clamped into 0..6, so 9 gives 6 and -3 gives 0. -np below 1 becomes 1. A repeated
// option keeps its last value. Both ends of the -t range, 1 and 512, are accepted.
TEST(ParseOptions, ClampsPositionalsAndRepeats) {
    EXPECT_EQ(parse({"--draft", "9"}).draft_max, 6);
    EXPECT_EQ(parse({"--draft", "-3"}).draft_max, 0);
    EXPECT_EQ(parse({"-np", "0"}).n_parallel, 1);
    EXPECT_EQ(parse({"-np", "-5"}).n_parallel, 1);
    EXPECT_EQ(parse({"-n", "5", "-n", "7"}).n_predict, 7);
    EXPECT_EQ(parse({"-t", "1"}).n_threads, 1);
    EXPECT_EQ(parse({"-t", "512"}).n_threads, 512);
    const engine_options o = parse({"--verbose", "mypack"});  // no such option: a positional argument
    EXPECT_EQ(o.pack_dir, "--verbose");
    EXPECT_EQ(o.input_path, "mypack");
}

// Each case pairs arguments with the exact exception text. 2147483648 is one past the int maximum.
// "-1" is out of range for the unsigned sizes. "nan" converts as a float but is then refused by
// --protect itself. 1e99 is beyond the float range. Values of -t outside 1..512 fail the range
// check.
TEST(ParseOptions, Errors) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"pack", "-n"}, "missing value for -n"},
        {{"pack", "--mode"}, "missing value for --mode"},
        {{"-n", "abc"}, "invalid stoi argument"},
        {{"-c", ""}, "invalid stoi argument"},
        {{"--port", "-"}, "invalid stoi argument"},
        {{"-n", "2147483648"}, "stoi argument out of range"},
        {{"-n", "-99999999999999999999"}, "stoi argument out of range"},
        {{"--cache-mb", "lots"}, "invalid stoull argument"},
        {{"--cache-mb", "18446744073709551616"}, "stoull argument out of range"},
        {{"--kv-disk-mb", "-1"}, "stoull argument out of range"},
        {{"--protect", "x"}, "invalid stof argument"},
        {{"--protect", "nan"}, "--protect must be a number, not nan"},
        {{"--protect", "NAN(1)"}, "--protect must be a number, not NAN(1)"},
        {{"--skip-below", "1e99"}, "stof argument out of range"},
        {{"-t", "0"}, "-t must be between 1 and 512"},
        {{"-t", "513"}, "-t must be between 1 and 512"},
        {{"-t", "-4"}, "-t must be between 1 and 512"},
    };
    for (const auto& [args, message] : cases) {
        // Every case has at least two arguments, so args[1] exists; streaming the two names the
        // failing case.
        EXPECT_EQ(error_of([&] { parse(args); }), message) << args[0] << " " << args[1];
    }
}

// Integers are read from a decimal prefix after leading spaces and an optional sign, so "0x10"
// stops at the x and gives 0, and "1e3" gives 1. Floats take the exponent, so "1e3x" gives 1000.
// "99999999999" exceeds INT32_MAX and "3.4e39" exceeds the largest float, so both throw
// out_of_range.
TEST(ParseNumber, ReadsLikeTheStandardConversions) {
    EXPECT_EQ(parse_i32("  42"), 42);
    EXPECT_EQ(parse_i32("+7"), 7);
    EXPECT_EQ(parse_i32("-2147483648"), INT32_MIN);
    EXPECT_EQ(parse_i32("0x10"), 0);
    EXPECT_EQ(parse_i32("1e3"), 1);
    EXPECT_EQ(parse_u64("-0"), 0u);
    EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parse_f32(" .5"), 0.5f);
    EXPECT_EQ(parse_f32("1e3x"), 1000.0f);
    EXPECT_EQ(parse_f32("-2.5"), -2.5f);
    EXPECT_THROW(parse_i32("x"), std::invalid_argument);
    EXPECT_THROW(parse_i32("99999999999"), std::out_of_range);
    EXPECT_THROW(parse_u64(""), std::invalid_argument);
    EXPECT_THROW(parse_f32("3.4e39"), std::out_of_range);
}

// A bare name becomes models/name only when that folder holds manifest.json. mkdtemp rewrites the
// XXXXXX in pattern in place, so pattern then holds the created folder.
TEST(PackLookup, NameInTheModelsFolder) {
    char pattern[] = "/tmp/mivra-cli-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path models = pattern;
    fs::create_directories(models / "ready");
    // The temporary stream closes at the end of this statement, so the manifest is on disk before
    // resolve_pack_dir runs.
    std::ofstream(models / "ready" / "manifest.json") << "{}";
    fs::create_directories(models / "empty");

    engine_options o;
    o.pack_dir = "ready";
    resolve_pack_dir(o, models.string());
    EXPECT_EQ(o.pack_dir, (models / "ready").string());

    o.pack_dir = "empty";  // a folder without a manifest stays as typed
    resolve_pack_dir(o, models.string());
    EXPECT_EQ(o.pack_dir, "empty");

    o.pack_dir = models.string();  // an existing path is taken as it is
    resolve_pack_dir(o, "/nonexistent");
    EXPECT_EQ(o.pack_dir, models.string());

    // An empty pack_dir is left empty rather than resolved against the models folder.
    o.pack_dir = "";
    resolve_pack_dir(o, models.string());
    EXPECT_EQ(o.pack_dir, "");
    fs::remove_all(models);

    // The expected folder is "models" beside the running executable, found through the
    // /proc/self/exe link.
    EXPECT_EQ(default_models_dir(), (fs::read_symlink("/proc/self/exe").parent_path() / "models").string());
}
