// The option parser of the engine commands.
#pragma once

#include "engine/runtime/engine_options.h"

// Parses argv[first] .. argv[argc - 1] into engine_options (defaults for what is not given). Options are matched
// as whole words; every option but --lowbit takes the next argument as its value whatever it looks like; other
// words are positional (pack_dir, then input_path; more are ignored). -np is raised to 1, --draft clamped to 0..6.
// Throws std::runtime_error "missing value for " + option, "-t must be between 1 and 512", "--protect must be a
// number, not " + the value as typed (for nan), and the number texts of parse_number.h.
engine_options parse_options(int argc, char** argv, int first);

// The checks of `run` and `serve` before anything starts: a context of at least one token ("-c must be at least 1,
// not N") and, for `serve`, a port that can be listened on ("--port must be between 1 and 65535, not N").
void check_context_option(const engine_options& o);
void check_port_option(const engine_options& o);
