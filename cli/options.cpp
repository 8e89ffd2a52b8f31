/*
 * Reads a command line's words from argv[first] on into engine_options in one pass, then checks
 * the values that need the whole line; the context and port checks stay apart so each command
 * calls only those it needs, after parsing. The parse never touches files or the network;
 * cmd_serve and cmd_run run their checks before loading anything.
 */
#include "cli/options.h"

#include "cli/parse_number.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

engine_options parse_options(int argc, char** argv, int first) {
    engine_options o;
    std::vector<std::string> positional;
    std::string protect_text;
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advances the shared index past the value, so the loop's own increment lands on the word
        // after it; "-p -n" makes "-n" the prompt, and a trailing "-p" throws.
        auto next_option_value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error("missing value for " + arg);
            return argv[++i];
        };
        // Each match assigns again, so a repeated option keeps its last value: "-t 2 -t 8" gives 8
        // threads.
        if (arg == "-p") o.prompt = next_option_value();
        else if (arg == "-n") o.n_predict = parse_i32(next_option_value());
        else if (arg == "-t") o.n_threads = parse_i32(next_option_value());
        else if (arg == "-c") o.n_ctx = parse_i32(next_option_value());
        else if (arg == "--cache-mb") o.cache_mb = parse_u64(next_option_value());
        else if (arg == "--prompts") o.n_prompts = parse_i32(next_option_value());
        else if (arg == "--io-threads") o.io_threads = parse_i32(next_option_value());
        else if (arg == "--protect") o.protect = parse_f32(protect_text = next_option_value());
        else if (arg == "--prefetch") o.prefetch = parse_i32(next_option_value());
        else if (arg == "--host") o.host = next_option_value();
        else if (arg == "--port") o.port = parse_i32(next_option_value());
        else if (arg == "--skip-below") o.skip_below = parse_f32(next_option_value());
        else if (arg == "--prefer-cached") o.prefer_cached = parse_f32(next_option_value());
        else if (arg == "--lowbit") o.lowbit = true;
        else if (arg == "--expert-mass") o.expert_mass = parse_f32(next_option_value());
        else if (arg == "--mode") o.mode = next_option_value();
        else if (arg == "--kv-disk-mb") o.kv_disk_mb = parse_u64(next_option_value());
        else if (arg == "-np") o.n_parallel = std::max(1, parse_i32(next_option_value()));
        else if (arg == "--draft") o.draft_max = std::clamp(parse_i32(next_option_value()), 0, 6);
        else positional.push_back(arg);
    }
    // The CPU thread pool refuses other counts with an abort; say it here instead.
    if (o.n_threads < 1 || o.n_threads > 512) throw std::runtime_error("-t must be between 1 and 512");
    // A hot fraction that is no number would make the hot-set size undefined; negative is automatic, above 1 all.
    if (std::isnan(o.protect)) throw std::runtime_error("--protect must be a number, not " + protect_text);
    // With no positional word, pack_dir stays at its default, and resolve_pack_dir then leaves it
    // alone.
    if (!positional.empty()) o.pack_dir = positional[0];
    if (positional.size() > 1) o.input_path = positional[1];
    return o;
}

// cmd_imatrix does not call this, so its one-slot runner never depends on -c.
void check_context_option(const engine_options& o) {
    if (o.n_ctx < 1) throw std::runtime_error("-c must be at least 1, not " + std::to_string(o.n_ctx));
}

// Port 0 is refused too, since binding it would have the system pick a port the banner could not
// name.
void check_port_option(const engine_options& o) {
    if (o.port < 1 || o.port > 65535)
        throw std::runtime_error("--port must be between 1 and 65535, not " + std::to_string(o.port));
}
