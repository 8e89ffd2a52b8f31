// Numbers a user types on the command line of run and serve, each case a child process: values that cannot work
// are refused before anything starts (or, for a context the memory cannot hold, before any of its memory is taken)
// with a text naming the option and the value; values whose conversion would be undefined act as their limit.
// Memory and descriptor limits are set for the child by prlimit, so the test never depends on the machine's RAM.
#include "engine/pack/pack_test_util.h"
#include "fixtures/free_port.h"
#include "fixtures/test_support.h"
#include "platform/free_memory.h"
#include "serve_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <span>
#include <string>
#include <vector>

namespace {

// `text` as a regular expression that matches exactly it.
std::string literal(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

std::string error_line(const std::string& message) { return literal("error: " + message + "\n"); }

std::string kv_refusal(const std::string& n_ctx, const std::string& n_parallel) {
    return literal("error: cannot allocate KV cache: -c " + n_ctx + " and -np " + n_parallel + " need ") +
           "[0-9]+" + literal(" MB of RAM (KV cache and working memory), ") + "[0-9]+" + literal(" MB is free\n");
}

// One case: `mivra` with these arguments (under prlimit with `limits`), its exit code and stderr.
struct row {
    std::vector<std::string> args;  // after "mivra"; a serve row gets a free port unless it names one
    int exit_code;
    std::string err;                 // a regular expression: the whole of stderr, or one line of it for exit 0
    std::vector<std::string> limits = {};  // prlimit options for the child
};

// Runs each row's child and compares its exit code and stderr.
void check_rows(std::span<const row> rows) {
    for (const row& r : rows) {
        std::vector<std::string> argv = under_limits(r.limits);
        argv.push_back(program_path("mivra"));
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        bool has_port = false;
        for (const std::string& a : r.args) has_port = has_port || a == "--port";
        size_t port_at = 0;  // where the free port given to serve stands
        if (r.args[0] == "serve" && !has_port) {
            argv.insert(argv.end(), {"--port", std::to_string(free_port())});
            port_at = argv.size() - 1;
        }
        if (r.args[0] == "run") argv.insert(argv.end(), {"-p", "Hi", "-n", "2"});
        if (r.args[0] == "run" || r.args[0] == "serve") argv.insert(argv.end(), {"-t", "1"});
        std::string line;
        for (size_t i = 1; i < argv.size(); ++i) line += " " + argv[i];
        SCOPED_TRACE(line);
        child_result c = run_child(argv);
        // Another program may take the free port before serve binds it: try a new one then.
        for (int retry = 0; retry < 4 && port_at != 0 && port_was_taken(c.err); ++retry) {
            argv[port_at] = std::to_string(free_port());
            c = run_child(argv);
        }
        EXPECT_EQ(c.exit_code, r.exit_code) << c.err;
        if (r.exit_code == 0) {
            EXPECT_TRUE(std::regex_search(c.err, std::regex(r.err)))
                << "stderr:\n" << c.err << "\nexpected:\n" << r.err;
            EXPECT_EQ(c.err.find("warning"), std::string::npos) << c.err;
            EXPECT_EQ(c.err.find("note"), std::string::npos) << c.err;
        } else {
            EXPECT_TRUE(std::regex_match(c.err, std::regex(r.err))) << "stderr:\n" << c.err << "\nexpected:\n" << r.err;
        }
    }
}

}  // namespace

// The rows under an address-space limit (RLIMIT_AS) cannot run in a sanitizer build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_A_SANITIZER()                                                                           \
    GTEST_SKIP() << "the sanitizer maps terabytes of shadow memory at start, so a child under a 4 GB "     \
                    "address-space limit (RLIMIT_AS) cannot even start"
#else
#define SKIP_UNDER_A_SANITIZER() (void)0
#endif

// A packed fixture model, and the option that runs a child of the rows under a 4 GB address-space limit.
struct limited_pack {
    temp_folder tmp;
    std::string pack = pack_model(tmp, "pack", fixture_model_options());
    std::string small_memory = "--as=" + std::to_string(uint64_t(4) << 30);
};

TEST(NumericOptions, EachValueIsRefusedOrActsAsItsLimit) {
    temp_folder tmp;
    const fixture_model_options o;  // 8 experts per layer
    const std::string pack = pack_model(tmp, "pack", o);
    const std::string bad_core = tmp / "bad-core.gguf";
    write_bytes(bad_core, "GGUF and then nothing a reader could use");
    const std::string cache_line = R"((^|\n)  cache: [0-9]+ slots \(100% hot-protected\),)";
    const row rows[] = {
        {{"serve", pack, "--port", "0"}, 1, error_line("--port must be between 1 and 65535, not 0")},
        {{"serve", pack, "--port", "-1"}, 1, error_line("--port must be between 1 and 65535, not -1")},
        {{"serve", pack, "--port", "65536"}, 1, error_line("--port must be between 1 and 65535, not 65536")},
        {{"serve", pack, "--port", "99999"}, 1, error_line("--port must be between 1 and 65535, not 99999")},
        {{"serve", pack, "--port", "2147483647"}, 1,
         error_line("--port must be between 1 and 65535, not 2147483647")},
        {{"serve", pack, "-c", "0"}, 1, error_line("-c must be at least 1, not 0")},
        {{"serve", pack, "-c", "-1"}, 1, error_line("-c must be at least 1, not -1")},
        {{"run", pack, "-c", "0"}, 1, error_line("-c must be at least 1, not 0")},
        {{"run", pack, "--protect", "nan"}, 1, error_line("--protect must be a number, not nan")},
        {{"serve", pack, "--protect", "-nan"}, 1, error_line("--protect must be a number, not -nan")},
        // Above 1 is every slot, however far above.
        {{"run", pack, "--protect", "2"}, 0, cache_line},
        {{"run", pack, "--protect", "inf"}, 0, cache_line},
        {{"run", pack, "--protect", "1e30"}, 0, cache_line},
        {{"run", pack, "--protect", "0.5"}, 0, R"((^|\n)  cache: [0-9]+ slots \(50% hot-protected\),)"},
        // More I/O threads than the reads can use are not started: the descriptors of 30000 would pass the limit.
        {{"run", pack, "--io-threads", "30000"}, 0, R"((^|\n)prefill [0-9]+ tokens)", {"--nofile=1024"}},
        // When the descriptor limit still stops the threads' files, the text names it and the option.
        {{"run", pack, "--io-threads", "16"}, 1,
         error_line("cannot open " + pack + "/experts.bin: the limit of 16 open files is reached; use fewer "
                    "--io-threads"),
         {"--nofile=16"}},
        // --cache-mb is the expert cache's own budget: 1 MiB gives the 16-slot minimum (every expert of this model),
        // with no warning.
        {{"run", pack, "--cache-mb", "1"}, 0,
         R"((^|\n)core [0-9.]+ GB resident, expert cache 16 slots \([0-9]+ MB, fixed\))"},
        // The engine's own child command keeps the libraries' lines about a bad file to itself.
        {{"chat-template-probe", bad_core}, 4, ""},
    };
    check_rows(rows);
}

// A context or slot count beyond what the child may map: the KV cache's error alone, before the cache's warning about
// free RAM and before any of that memory is taken.
TEST(NumericOptions, AContextBeyondTheAddressSpaceIsRefusedBeforeAnyOfItIsTaken) {
    SKIP_UNDER_A_SANITIZER();
    const limited_pack p;
    const std::string& pack = p.pack;
    const std::string& small_memory = p.small_memory;
    const row rows[] = {
        {{"run", pack, "-c", "2000000"}, 1, kv_refusal("2000000", "1"), {small_memory}},
        {{"serve", pack, "-c", "10000000"}, 1, kv_refusal("10000000", "1"), {small_memory}},
        {{"run", pack, "-np", "2147483647"}, 1, kv_refusal("4096", "2147483647"), {small_memory}},
        {{"serve", pack, "-c", "2147483647", "-np", "2147483647"}, 1, kv_refusal("2147483647", "2147483647"),
         {small_memory}},
    };
    check_rows(rows);
}

// What fits runs under such a limit: address space is reserved for what the context and the budget need, not for
// every step imaginable nor for every expert of a model the limit cannot hold.
TEST(NumericOptions, WhatFitsRunsUnderAnAddressSpaceLimit) {
    SKIP_UNDER_A_SANITIZER();
    const limited_pack p;
    const std::string& pack = p.pack;
    const std::string& small_memory = p.small_memory;
    const row rows[] = {
        {{"run", pack}, 0, R"((^|\n)prefill [0-9]+ tokens)", {small_memory}},
        {{"run", pack, "--cache-mb", "64"}, 0, R"((^|\n)prefill [0-9]+ tokens)", {small_memory}},
        // Below the 1 GiB that the chat template's test render takes for itself (`ulimit -v 900000`): the render
        // keeps the program's limit, which it could not raise.
        {{"run", pack}, 0, R"((^|\n)prefill [0-9]+ tokens)", {"--as=" + std::to_string(uint64_t(900000) << 10)}},
    };
    check_rows(rows);
}

// Under any limit of the address space, from one that cannot even hold the program to one that holds it easily, run
// and serve with their default threads either work or end with the memory check's own text, never with an
// allocation that fails after the check passed: the check counts what they map afterwards (the heap of every thread,
// thread stacks, the steps' memory, the expert cache's reservation).
TEST(NumericOptions, UnderAnyAddressSpaceLimitACommandRunsOrTheCheckRefusesIt) {
    SKIP_UNDER_A_SANITIZER();
    const limited_pack p;
    const std::regex refusal(kv_refusal("4096", "1"));
    const std::regex finished(R"((^|\n)prefill [0-9]+ tokens)");
    const uint64_t limits_mib[] = {160, 200, 230, 260, 290, 320, 350, 400, 900};
    for (const uint64_t mib : limits_mib) {
        SCOPED_TRACE(std::to_string(mib) + " MiB of address space");
        const std::vector<std::string> limited = under_limits({"--as=" + std::to_string(mib << 20)});
        std::vector<std::string> argv = limited;
        argv.insert(argv.end(), {program_path("mivra"), "run", p.pack, "-p", "Hi", "-n", "8", "--kv-disk-mb", "0"});
        const child_result run = run_child(argv);
        const bool ran = run.exit_code == 0;
        if (ran) {
            EXPECT_TRUE(std::regex_search(run.err, finished)) << run.err;
            EXPECT_EQ(run.err.find("error"), std::string::npos) << run.err;
        } else {
            EXPECT_EQ(run.exit_code, 1) << run.err;
            EXPECT_TRUE(std::regex_match(run.err, refusal)) << run.err;
        }
        // The ends of the table: too little for the libraries and the check's needs, and plenty.
        if (mib == limits_mib[0]) {
            EXPECT_FALSE(ran) << run.err;
        }
        if (mib == std::end(limits_mib)[-1]) {
            EXPECT_TRUE(ran) << run.err;
        }

        serve_options o;
        o.program = "mivra";
        o.pack = p.pack;
        o.n_ctx = 4096;
        o.launcher = limited;
        o.extra_args = {"-t", "4", "--io-threads", "4", "--cache-mb", "0"};  // the defaults, after the fixture's own
        bool served = false;
        try {
            serve_process server(o);
            served = true;
            const auto res = server.client()->Post(
                "/v1/chat/completions", R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":8})",
                "application/json");
            ASSERT_TRUE(res) << server.err();
            EXPECT_EQ(res->status, 200) << res->body << server.err();
            EXPECT_EQ(server.stop(), 0) << server.err();
            EXPECT_EQ(server.err().find("error"), std::string::npos) << server.err();
        } catch (const std::runtime_error& e) {
            const std::string said = e.what();
            const std::string ended = "the server ended before answering:\n";
            ASSERT_EQ(said.rfind(ended, 0), 0u) << said;
            EXPECT_TRUE(std::regex_match(said.substr(ended.size()), refusal)) << said;
        }
        if (mib == limits_mib[0]) {
            EXPECT_FALSE(served);
        }
        if (mib == std::end(limits_mib)[-1]) {
            EXPECT_TRUE(served);
        }
    }
}

// Address space that is reserved but untouched is no RAM in use: under such a limit the first admission leaves the
// automatic cache the slots it was made with (the rule follows free RAM, and the cache only grows inside its
// reservation), where counting the reservations as used memory cut 64 slots to 16 at once.
TEST(NumericOptions, AnAddressSpaceLimitLeavesTheCacheItsSlotsAtAdmission) {
    SKIP_UNDER_A_SANITIZER();
    if (free_physical_ram_bytes() < (uint64_t(2) << 30))
        GTEST_SKIP() << "less than 2 GiB of RAM free: the budget rule would rightly shrink the cache";
    temp_folder tmp;
    fixture_model_options o;
    o.n_layer = 4;
    o.n_expert = 16;  // 64 experts
    const std::string pack = pack_model(tmp, "pack", o);
    std::vector<std::string> argv = under_limits({"--as=" + std::to_string(uint64_t(900000) << 10)});
    argv.insert(argv.end(), {program_path("mivra"), "run", pack, "-p", "Hi", "-n", "8", "--kv-disk-mb", "0"});
    // A first run, and a second that starts from the first one's hot.bin (its I/O threads read every expert at once).
    for (const char* which : {"first run", "second run"}) {
        SCOPED_TRACE(which);
        const child_result r = run_child(argv);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::smatch made, ended;
        ASSERT_TRUE(std::regex_search(r.err, made, std::regex(R"(expert cache ([0-9]+) slots \()"))) << r.err;
        ASSERT_TRUE(std::regex_search(r.err, ended, std::regex(R"(\n  cache: ([0-9]+) slots)"))) << r.err;
        EXPECT_EQ(ended[1].str(), made[1].str()) << r.err;
        EXPECT_GE(std::stoi(made[1].str()), 32) << r.err;  // enough for the rule to cut, had it counted reservations
        EXPECT_EQ(r.err.find("[budget]"), std::string::npos) << r.err;
    }
}
