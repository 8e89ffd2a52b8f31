#!/usr/bin/env bash
# Builds everything (the pinned dependencies once, into their cache) and runs the whole test suite.
#   MIVRA_SANITIZE=address|thread scripts/test.sh   runs it under ASan+UBSan or TSan in build-address / build-thread
#                                                   (TSan against llama.cpp built with TSan: `scripts/deps.sh thread`).
#   MIVRA_JOBS=N       at most N compile jobs and N tests at once (default: every processor).
#   MIVRA_CTEST_ARGS   more arguments for ctest (-L fast, -R NAME, ...).
set -euo pipefail
cd "$(dirname "$0")/.."
san=${MIVRA_SANITIZE:-}
flavour=
[ "$san" != thread ] || flavour=thread
deps=$(scripts/deps.sh $flavour | tail -n 1)
build=build${san:+-$san}
jobs=${MIVRA_JOBS:-$(nproc)}
cmake -S . -B "$build" -G Ninja -DMIVRA_DEPS_DIR="$deps" -DMIVRA_SANITIZE="$san" >/dev/null
cmake --build "$build" -j "$jobs"
cd "$build"
ctest -j "$jobs" --output-on-failure ${MIVRA_CTEST_ARGS:-}
