#!/usr/bin/env python3
"""Peak memory of `mivra serve` while many clients post a prompt whose reading needs the whole body budget.

    bench/body_memory_bench.py BUILD_DIR PACK_DIR [--clients 1,4,32,64] [--seconds 60] [--megabytes 5]
                               [--port 18434] [--account UID] [--program mivra]

For each number of clients a fresh `serve` (BUILD_DIR/bin/PROGRAM, -np 1) is started and that many clients post one
message of English-like prose of MEGABYTES to POST /v1/messages/count_tokens in a loop for SECONDS (one client posts
it once). Reported per run: the replies by status, the slowest 200 and the slowest 503, the server's resident memory
before and at the end, and its peak (VmHWM) growth over what it had before the first request. The goal: 32 clients
grow the peak by less than 400 MB, and every reply is 200 or 503 "the server is busy reading other large
requests; try again later", which comes within its 30 s wait.

With --account (as root), the clients run as that user id, as another account of the machine would (its
connections are served within a share of 32 at once).
"""
import json
import os
import random
import subprocess
import sys
import tempfile
import threading
import time

from serve_process import post, run_threads, scratch_env, start_serve

WORDS = ("the of and to in a is that for it as was with be by on not he this are or his from at which but have an "
         "they you were her she there been one all we their has would when if so no will more can said what some "
         "into them could time other than then now only its like over also new after two first any these may such "
         "people way water long little very through where just made years most well before world city river house "
         "morning evening letter garden mountain window market history summer winter question answer reason "
         "government family country children school number system program story example company problem "
         "government thought became between important something without another against around however "
         "although because during nothing everything together already remember beautiful different").split()


def prose(megabytes, seed=11):
    """Sentences of common words, each ending with a full stop, paragraphs of about eight sentences."""
    rng = random.Random(seed)
    target = megabytes << 20
    parts, size = [], 0
    while size < target:
        sentence = " ".join(rng.choice(WORDS) for _ in range(rng.randint(6, 22)))
        sentence = sentence[0].upper() + sentence[1:] + (".\n\n" if rng.random() < 0.12 else ". ")
        parts.append(sentence)
        size += len(sentence)
    return "".join(parts)[:target]


def status_of(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0]) // 1024
    return fields


def run_clients(port, body, clients, seconds):
    """Posts `body` from `clients` threads for `seconds` (once each with seconds 0); a list of (status, seconds,
    error text or token count)."""
    results, lock = [], threading.Lock()
    end = time.time() + seconds

    def client():
        while True:
            start = time.time()
            try:
                status, data = post(port, "/v1/messages/count_tokens", body)
                data = json.loads(data)
                note = data.get("input_tokens") if status == 200 else data.get("error", {}).get("message")
                row = (status, time.time() - start, note)
            except Exception as error:  # a refused or dropped connection is a result too
                row = (0, time.time() - start, repr(error))
            with lock:
                results.append(row)
            if time.time() >= end:
                return

    run_threads(client, clients)
    return results


def main():
    args = sys.argv[1:]

    def option(name, default):
        return args[args.index(name) + 1] if name in args else default

    if args and args[0] == "--client":  # the clients' part, run as another account
        port, clients, seconds, path = int(args[1]), int(args[2]), float(args[3]), args[4]
        body = open(path, "rb").read()
        print(json.dumps(run_clients(port, body, clients, seconds)))
        return
    build, pack = args[0], args[1]
    counts = [int(c) for c in option("--clients", "1,4,32,64").split(",")]
    seconds = float(option("--seconds", "60"))
    megabytes = int(option("--megabytes", "5"))
    port = int(option("--port", "18434"))
    account = option("--account", None)
    program = option("--program", "mivra")

    scratch = tempfile.mkdtemp(prefix="body-memory-bench-")
    os.chmod(scratch, 0o755)
    body_path = os.path.join(scratch, "body.json")
    with open(body_path, "w") as f:
        json.dump({"model": "m", "messages": [{"role": "user", "content": prose(megabytes)}]}, f)
    os.chmod(body_path, 0o644)
    env = scratch_env(scratch)
    print("body: %.1f MB of prose; program %s; clients %s; %g s each%s" %
          (os.path.getsize(body_path) / 1e6, program, counts, seconds,
           "; clients as uid " + account if account else ""))
    for clients in counts:
        server = start_serve(os.path.join(build, "bin", program), pack, port, ["-np", "1"],
                             os.path.join(scratch, "server-%d.err" % clients), env)
        try:
            before = status_of(server.pid)
            run_seconds = 0 if clients == 1 else seconds
            if account:
                out = subprocess.run(["setpriv", "--reuid", account, "--regid", account, "--clear-groups",
                                      "/usr/bin/python3", os.path.abspath(__file__), "--client", str(port),
                                      str(clients), str(run_seconds), body_path],
                                     capture_output=True, text=True, check=True).stdout
                results = json.loads(out)
            else:
                results = run_clients(port, open(body_path, "rb").read(), clients, run_seconds)
            after = status_of(server.pid)
        finally:
            server.terminate()
            server.wait()
        by_status = {}
        for status, took, note in results:
            by_status.setdefault(status, []).append((took, note))
        notes = sorted({str(n) for s, rows in by_status.items() if s != 200 for _, n in rows})
        tokens = sorted({n for _, n in by_status.get(200, [])})
        print("%2d clients: %s; slowest 200 %.1f s, slowest 503 %.1f s; tokens %s; RSS %d -> %d MB, peak %d -> %d "
              "MB (+%d MB)%s" %
              (clients, ", ".join("%s: %d" % (s, len(r)) for s, r in sorted(by_status.items())),
               max([t for t, _ in by_status.get(200, [])] or [0]), max([t for t, _ in by_status.get(503, [])] or [0]),
               tokens, before["VmRSS"], after["VmRSS"], before["VmHWM"], after["VmHWM"],
               after["VmHWM"] - before["VmHWM"], "; other replies: " + "; ".join(notes) if notes else ""))
        sys.stdout.flush()
        time.sleep(1)


if __name__ == "__main__":
    main()
