#!/usr/bin/env bash
# Builds the programs and runs the main job: serving a pack on 127.0.0.1:8080.
#   scripts/setup.sh [MODEL.gguf | PACK_DIR]
# Without an argument it makes a small demo model (random weights, a real tokenizer), converts it into a pack and
# serves it; with a GGUF model it converts that; with a pack folder it serves that pack. The test programs are left
# to scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
deps=$(scripts/deps.sh | tail -n 1)
cmake -S . -B build -G Ninja -DMIVRA_DEPS_DIR="$deps" >/dev/null
cmake --build build -j "$(nproc)" --target mivra mivra-desktop mivra-make-model
bin=$PWD/build/bin
demo=$PWD/build/demo
mkdir -p "$demo"

arg=${1:-}
if [ -n "$arg" ] && [ -d "$arg" ]; then
  pack=$arg
else
  model=${arg:-$demo/demo-qwen3moe.gguf}
  if [ -z "$arg" ] && [ ! -f "$model" ]; then
    echo "making a demo model: $model (its weights are random, so its answers are random text)"
    "$bin/mivra-make-model" --arch qwen3moe --seed 1 --out "$model"
  fi
  pack=$demo/$(basename "${model%.gguf}")
  "$bin/mivra" pack "$model" "$pack"
fi

# The main job: serve the pack on 127.0.0.1:8080.
echo "starting the server; once it prints its address, open http://127.0.0.1:8080/ in a browser to chat,"
echo "or talk to it from another terminal:"
echo "  curl http://127.0.0.1:8080/v1/chat/completions -H 'Content-Type: application/json' \\"
echo "    -d '{\"messages\":[{\"role\":\"user\",\"content\":\"Hello\"}],\"max_tokens\":8}'"
exec "$bin/mivra" serve "$pack"
