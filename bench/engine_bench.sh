#!/usr/bin/env bash
# Aggregate decode speed of the engine with 1, 2 and 4 parallel requests beside libllama decoding the same number of
# sequences in one batch per step (what llama.cpp's batched bench measures), on the same GGUF and thread count,
# with every expert resident on our side; llama-bench's single-sequence figure follows for reference.
#   bench/engine_bench.sh [BUILD_DIR] [ARCH] [THREADS] [TOKENS]
# BUILD_DIR defaults to build, ARCH to qwen3moe (or gpt-oss), THREADS to 4, TOKENS to 64. The model is the one
# bench/runner_bench.sh uses (BUILD_DIR/bench-models/ARCH-bench.gguf, written on first use; MODEL=path for another),
# packed once into BUILD_DIR/bench-models. Run it on an otherwise idle machine: ggml's OpenMP threads spin, and other load skews it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
arch=${2:-qwen3moe}
threads=${3:-4}
tokens=${4:-64}
deps=$(grep -E '^MIVRA_DEPS_DIR:' "$build/CMakeCache.txt" | cut -d= -f2)
llama_bench="$deps/bin/llama-bench"

cmake --build "$build" --target mivra-engine-bench mivra mivra-make-model >/dev/null
source bench/bench_model.sh
bench_model "$build" "$arch"
bench_pack "$build" "$build/bin/mivra"
# every expert: --cache-mb is the expert cache's own budget
experts_mb=$(( $(stat -c %s "$pack/experts.bin") / 1048576 + 1 ))

# Both programs run from one folder of links to the build's libraries, so that they load the same ggml CPU variant;
# mivra goes beside them, as the engine starts it to probe the chat template.
bin="$build/bench-bin-engine"
bench_bin "$bin" "$build" "$llama_bench" "$threads" mivra-engine-bench mivra

echo "model $model, $threads threads, $tokens tokens per request, expert cache $experts_mb MiB (all experts)"
(cd "$bin" && LD_LIBRARY_PATH=. ./mivra-engine-bench "$model" "$pack" -t "$threads" -n "$tokens" -np 1,2,4 \
   --cache-mb "$experts_mb" 2>/dev/null)
echo
echo "llama-bench, one sequence:"
(cd "$bin" && LD_LIBRARY_PATH=. "$llama_bench" -m "$model" -t "$threads" -fa on -p 0 -n "$tokens" -r 3 2>/dev/null)
