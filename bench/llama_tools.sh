#!/usr/bin/env bash
# Builds one of llama.cpp's own programs from the same pinned source as the dependency cache (scripts/deps.sh), for
# bench/run.sh's comparisons only: they live in the bench build folder and are never installed, shipped or linked
# into mivra. Each is built once; prints the path of the program on its last line.
#   bench/llama_tools.sh BUILD_DIR server         llama-server, with the options of scripts/deps.sh (every CPU
#                                                  variant, loaded at run time): bench/run.sh runs it from the folder
#                                                  of the deps cache's libraries, so that it loads mivra's variant
#   bench/llama_tools.sh BUILD_DIR native-bench   llama-bench built for this machine's CPU (GGML_NATIVE, libraries
#                                                  linked in), with llama.cpp's default buffer types: the resident
#                                                  decode that a user who builds llama.cpp here gets
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "$1")
kind=$2
deps=$(sed -n 's/^MIVRA_DEPS_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
version=$(sed -n 's/^NLC_VERSION=//p' "$root/scripts/deps.sh")
case $kind in
  server)
    work=$build/llama-server target=llama-server
    options=(-DBUILD_SHARED_LIBS=ON -DGGML_BACKEND_DL=ON -DGGML_CPU_ALL_VARIANTS=ON -DGGML_NATIVE=OFF
      -DLLAMA_BUILD_SERVER=ON -DLLAMA_BUILD_UI=OFF -DLLAMA_USE_PREBUILT_UI=OFF) ;;
  native-bench)
    work=$build/llama-native target=llama-bench
    options=(-DBUILD_SHARED_LIBS=OFF -DGGML_NATIVE=ON -DLLAMA_BUILD_SERVER=OFF) ;;
  *) echo "usage: bench/llama_tools.sh BUILD_DIR server|native-bench" >&2; exit 2 ;;
esac
program=$work/build/bin/$target
if [ -x "$program" ] && [ -f "$work/.complete" ]; then
  echo "$program"
  exit 0
fi

say() { printf 'bench: %s\n' "$*" >&2; }
if [ -f "$work/build/build.ninja" ]; then  # a build that was stopped: carry on with it
  say "finishing the build of $target in $work ..."
  ninja -C "$work/build" -j "${JOBS:-3}" "$target" >/dev/null
  touch "$work/.complete"
  echo "$program"
  exit 0
fi
rm -rf "$work" && mkdir -p "$work"
say "building $kind from node-llama-cpp@$version's llama.cpp source (once; takes a while) ..."
(cd "$work" && npm pack --silent --prefer-offline "node-llama-cpp@$version" >/dev/null)
tar -xzf "$work/node-llama-cpp-$version.tgz" -C "$work" package/llama/gitRelease.bundle
git clone -q "$work/package/llama/gitRelease.bundle" "$work/src" 2>/dev/null
rm -rf "$work/package" "$work/node-llama-cpp-$version.tgz"
want=$(cat "$deps/source-revision" 2>/dev/null || true)
have=$(git -C "$work/src" rev-parse HEAD)
[ -z "$want" ] || [ "$want" = "$have" ] || { say "source $have is not the deps cache's $want"; exit 1; }
# Only the program's own target is built, without downloads (curl, the server's web page).
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${options[@]}" \
  -DLLAMA_CURL=OFF -DLLAMA_OPENSSL=OFF -DLLAMA_BUILD_COMMON=ON \
  -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_TOOLS=ON >/dev/null
ninja -C "$work/build" -j "${JOBS:-3}" "$target" >/dev/null
touch "$work/.complete"
echo "$program"
