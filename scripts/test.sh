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
status=0
rm -f Testing/Temporary/LastTestsFailed.log
ctest -j "$jobs" --output-on-failure ${MIVRA_CTEST_ARGS:-} || status=$?
if [ "$status" != 0 ] && [ -s Testing/Temporary/LastTestsFailed.log ]; then
    # The output of each failed test once more, at the very end, where a reader of the log's last lines finds it
    # (with many tests at once it lies far above, among the others'): its last 80 lines.
    echo
    echo "Output of the failed tests:"
    awk -F: 'NR == FNR { failed[$1] = 1; next }
             !taking && /^[0-9]+\/[0-9]+ Testing: / {
                 split($0, n, "/"); show = (n[1] in failed); if (show) print "== " $0; next }
             show && /^Output:$/ { getline; taking = 1; count = 0; next }
             show && /^<end of output>$/ {
                 for (i = count > 80 ? count - 80 : 0; i < count; ++i) print kept[i]
                 taking = 0; show = 0; next }
             taking { kept[count++] = $0 }' Testing/Temporary/LastTestsFailed.log Testing/Temporary/LastTest.log
fi
exit "$status"
