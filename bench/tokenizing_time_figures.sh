#!/usr/bin/env bash
# The figures of one request's tokenising time and of runs refused for want of memory, on small fixture packs:
#  1. superbpe: count_tokens of 2 000, 4 000, 8 000, 16 000 and 40 000 digits (status and seconds each);
#  2. superbpe: four requests of 40 000 digits at once, and serve's processor time they cost;
#  3. gpt-oss (pre-tokenizer gpt-4o) under `ulimit -v 400000`: 32 clients in a loop of count_tokens with a run of
#     265 000 letters for 25 s, the replies by status.
#   bench/tokenizing_time_figures.sh [BUILD_DIR]
# Run it on a quiet machine: the seconds are the machine's. A build of another commit (its BUILD_DIR) gives its own
# figures with the same script.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
"$build/bin/mivra" >/dev/null 2>&1 || true
dir=$build/bench-tokenizing
mkdir -p "$dir"

make_pack() {  # NAME ARGS...
  local name=$1; shift
  if [ ! -f "$dir/$name/manifest.json" ]; then
    "$build/bin/mivra-make-model" "$@" --out "$dir/$name.gguf" >/dev/null
    "$build/bin/mivra" pack "$dir/$name.gguf" "$dir/$name" >/dev/null 2>&1
  fi
}
make_pack superbpe --arch qwen3moe --seed 1 --pre superbpe
make_pack gpt-oss --arch gpt-oss --seed 1 --pre gpt-4o

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
serve() {  # PACK PORT [ulimit -v KiB]
  local limit=${3:-unlimited}
  (ulimit -v "$limit"; exec "$build/bin/mivra" serve "$dir/$1" --port "$2" -c 8192 >"$dir/serve-$1.log" 2>&1) &
  server=$!
  for _ in $(seq 1 600); do
    curl -sf "http://127.0.0.1:$2/health" >/dev/null && return 0
    sleep 0.1
  done
  echo "serve did not start: $(tail -5 "$dir/serve-$1.log")" >&2
  exit 1
}
cpu_seconds() {  # PID: utime + stime
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"
}
digits_body() {  # N
  python3 -c "import json, sys; n = int(sys.argv[1])
print(json.dumps({'messages': [{'role': 'user', 'content': ('0123456789' * (n // 10 + 1))[:n]}]}))" "$1"
}

port=18431
while ! port_free $port; do port=$((port + 1)); done

echo "## superbpe: count_tokens of one run of digits"
serve superbpe $port
echo "| digits | status | seconds |"
for n in 2000 4000 8000 16000 40000; do
  digits_body $n >"$dir/body-$n.json"
  curl -s -o "$dir/reply-$n.json" -w "| $n | %{http_code} | %{time_total} |\n" --max-time 3600 \
    -H 'Content-Type: application/json' --data-binary "@$dir/body-$n.json" \
    "http://127.0.0.1:$port/v1/messages/count_tokens"
done
echo
echo "## superbpe: four requests of 40 000 digits at once"
before=$(cpu_seconds $server)
start=$(date +%s.%N)
for i in 1 2 3 4; do
  curl -s -o /dev/null -w "status %{http_code} after %{time_total} s\n" --max-time 3600 \
    -H 'Content-Type: application/json' --data-binary "@$dir/body-40000.json" \
    "http://127.0.0.1:$port/v1/messages/count_tokens" &
done
wait $(jobs -p | grep -v "^$server$") 2>/dev/null || true
used=$(echo "$(cpu_seconds $server) - $before" | bc)
echo "serve's processor time: $used s in $(echo "$(date +%s.%N) - $start" | bc) s"
kill $server; wait $server 2>/dev/null || true

echo
echo "## gpt-oss (gpt-4o) under ulimit -v 400000: 32 clients, count_tokens of 265 000 letters, 25 s"
serve gpt-oss $port 400000
python3 - "$port" <<'EOF'
import collections, http.client, json, sys, threading, time
port = int(sys.argv[1])
body = json.dumps({"messages": [{"role": "user", "content": ("abcdefghijklmnopqrstuvwxyz" * 10200)[:265000]}]})
seen = collections.Counter()
lock = threading.Lock()
end = time.time() + 25
def client():
    while time.time() < end:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
            c.request("POST", "/v1/messages/count_tokens", body, {"Content-Type": "application/json"})
            r = c.getresponse()
            text = r.read().decode("utf-8", "replace")
            try:
                message = json.loads(text)["error"]["message"][:80]
            except Exception:
                message = ""
            key = f"{r.status} {message}"
        except Exception as e:
            key = f"no reply ({type(e).__name__})"
        with lock:
            seen[key] += 1
threads = [threading.Thread(target=client) for _ in range(32)]
for t in threads: t.start()
for t in threads: t.join()
for key, n in seen.most_common():
    print(f"{n:6d}  {key}")
EOF
logged=$(grep -c 'request refused for want of memory' "$dir/serve-gpt-oss.log" || true)
echo "logged refusals for want of memory: $logged"
kill $server; wait $server 2>/dev/null || true
