#!/usr/bin/env python3
"""What a client's text makes mivra write to its logs: the bytes per request on serve's stderr, and the size of the
launcher's engine.log while a program posts such requests.

    bench/log_growth_bench.py serve BIN_DIR PACK_DIR [--requests 5] [--port 18436]
    bench/log_growth_bench.py launcher BIN_DIR PACK_DIR [--seconds 120] [--clients 4]

Every request carries a tool whose parameter has a "pattern" of BRACKETS (--brackets, 100 000 by default) nested
brackets around "a" (200 001 characters), which the chat library's schema converter cannot take and prints in a
warning; with --feeds the pattern is lines of 49 brackets instead, as many characters (a line feed every 50).

serve: starts BIN_DIR/mivra serve PACK_DIR with its stderr in a file, posts the request REQUESTS times on each of
/v1/chat/completions, /v1/messages and /v1/messages/count_tokens, and reports the bytes each request added to stderr
(median and largest) with the longest line, and the answers' statuses.

launcher (as root: the launcher's server takes 127.0.0.1:8080, so the run enters a network namespace of its own with
unshare -n): copies BIN_DIR/mivra-desktop and BIN_DIR/mivra, with the libraries beside them, into a scratch folder,
starts Xvfb and the launcher with PACK_DIR as the only model (it starts it by itself), and once the server answers,
CLIENTS clients post the request to count_tokens for SECONDS; engine.log's size is reported every 10 s and at the
end.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from serve_process import post, scratch_env, start_serve, wait_health

ROUTES = ("/v1/chat/completions", "/v1/messages", "/v1/messages/count_tokens")


def pattern(brackets, feeds):
    if feeds:
        return ("(" * 49 + "\n") * (brackets // 25)
    return "(" * brackets + "a" + ")" * brackets


def body(route, args):
    code = {"type": "string", "pattern": pattern(args.brackets, args.feeds)}
    schema = {"type": "object", "properties": {"code": code}, "required": ["code"]}
    if route == "/v1/chat/completions":
        tools = [{"type": "function", "function": {"name": "check", "description": "Checks a code.",
                                                   "parameters": schema}}]
    else:
        tools = [{"name": "check", "description": "Checks a code.", "input_schema": schema}]
    return json.dumps({"messages": [{"role": "user", "content": "hello"}], "max_tokens": 4, "tools": tools})


def settle(path, seconds=1.0):
    """The file's size once it has stopped growing for a while."""
    size = -1
    while True:
        time.sleep(seconds)
        now = os.path.getsize(path)
        if now == size:
            return size
        size = now


def run_serve(args):
    scratch = tempfile.mkdtemp(prefix="log-growth-")
    err_path = os.path.join(scratch, "serve.err")
    env = scratch_env(scratch)
    server = start_serve(os.path.join(args.bin_dir, "mivra"), args.pack_dir, args.port, [], err_path, env)
    try:
        settle(err_path, 0.5)
        print("%-28s %-8s %12s %12s %12s" % ("route", "status", "median B/req", "max B/req", "longest line"))
        for route in ROUTES:
            text = body(route, args)
            added, statuses, longest = [], set(), 0
            for _ in range(args.requests):
                before = os.path.getsize(err_path)
                statuses.add(post(args.port, route, text, 120)[0])
                after = settle(err_path, 0.3)
                added.append(after - before)
                with open(err_path, "rb") as f:
                    f.seek(before)
                    longest = max([longest] + [len(line) for line in f.read().split(b"\n")])
            added.sort()
            print("%-28s %-8s %12d %12d %12d" % (route, ",".join(map(str, sorted(statuses))), added[len(added) // 2],
                                                 added[-1], longest))
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(30)
        shutil.rmtree(scratch, ignore_errors=True)


def free_display():
    for n in range(90, 200):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            return n
    sys.exit("no free X display")


def run_launcher(args):
    if os.environ.get("LOG_GROWTH_IN_NAMESPACE") != "1":
        if os.geteuid() != 0:
            sys.exit("the launcher run needs root (unshare -n)")
        os.environ["LOG_GROWTH_IN_NAMESPACE"] = "1"
        os.execvp("unshare", ["unshare", "-n", sys.executable] + sys.argv)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    scratch = tempfile.mkdtemp(prefix="log-growth-launcher-")
    app, home = os.path.join(scratch, "app"), os.path.join(scratch, "home")
    os.makedirs(app)
    os.makedirs(os.path.join(home, ".config", "mivra"))
    with open(os.path.join(home, ".config", "mivra", "desktop.json"), "w") as f:
        f.write('{"on_close":"quit"}')
    run_dir = os.path.join(scratch, "run")
    os.makedirs(run_dir, mode=0o700)
    for name in os.listdir(args.bin_dir):  # the programs and the libraries beside them (ggml's CPU backends)
        if name in ("mivra-desktop", "mivra") or name.startswith("lib"):
            shutil.copy2(os.path.join(args.bin_dir, name), os.path.join(app, name), follow_symlinks=False)
    models = os.path.join(scratch, "models")
    shutil.copytree(args.pack_dir, os.path.join(models, "tiny-alpha"))
    with open(os.path.join(scratch, "catalog.json"), "w") as f:
        json.dump({"format": "mivra-catalog-1",
                   "models": [{"id": "tiny-alpha", "name": "Tiny Alpha", "repo": "o/tiny-alpha-mivra"}]}, f)
    display = free_display()
    xvfb = subprocess.Popen(["Xvfb", ":%d" % display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = {"HOME": home, "PATH": "/usr/local/bin:/usr/bin:/bin", "DISPLAY": ":%d" % display,
           "XDG_RUNTIME_DIR": run_dir, "XDG_CONFIG_HOME": home + "/.config", "XDG_DATA_HOME": home + "/.local/share",
           "XDG_STATE_HOME": home + "/.local/state", "XDG_CACHE_HOME": home + "/.cache", "LANG": "C.UTF-8",
           "GSETTINGS_BACKEND": "memory", "NO_AT_BRIDGE": "1", "MIVRA_MODELS_DIR": models,
           "MIVRA_CATALOG": scratch + "/catalog.json", "MIVRA_NO_PATH": "1", "MIVRA_NO_BROWSER": "1",
           "HF_ENDPOINT": "https://127.0.0.1:9"}
    engine_log = os.path.join(home, ".local", "state", "Mivra", "engine.log")
    time.sleep(1)
    launcher_out = open(os.path.join(scratch, "launcher.out"), "w+")
    launcher = subprocess.Popen([os.path.join(app, "mivra-desktop")], cwd=scratch, env=env,
                                stdout=launcher_out, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        if not wait_health(8080, 300, launcher):
            launcher_out.seek(0)
            sys.stderr.write(launcher_out.read()[-3000:])
            if os.path.exists(engine_log):
                with open(engine_log) as f:
                    sys.stderr.write(f.read()[-3000:])
            sys.exit("the launcher's engine did not answer /health")
        text = body("/v1/messages/count_tokens", args)
        stop = time.time() + args.seconds
        counts = {"requests": 0, "failed": 0}
        lock = threading.Lock()

        def client():
            while time.time() < stop:
                try:
                    ok = post(8080, "/v1/messages/count_tokens", text, 120)[0] == 200
                except OSError:
                    ok = False
                with lock:
                    counts["requests"] += 1
                    counts["failed"] += 0 if ok else 1

        threads = [threading.Thread(target=client) for _ in range(args.clients)]
        start = time.time()
        for t in threads:
            t.start()
        largest = 0
        print("%8s %10s %14s" % ("seconds", "requests", "engine.log B"))
        while any(t.is_alive() for t in threads):
            time.sleep(10)
            size = os.path.getsize(engine_log)
            largest = max(largest, size)
            with lock:
                print("%8.0f %10d %14d" % (time.time() - start, counts["requests"], size), flush=True)
        for t in threads:
            t.join()
        size = settle(engine_log)
        largest = max(largest, size)
        print("requests %d (%d not 200), engine.log at the end %d bytes, largest seen %d bytes" %
              (counts["requests"], counts["failed"], size, largest))
    finally:
        os.killpg(launcher.pid, signal.SIGTERM)
        try:
            launcher.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(launcher.pid, signal.SIGKILL)
        xvfb.terminate()
        xvfb.wait(30)
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=("serve", "launcher"))
    parser.add_argument("bin_dir")
    parser.add_argument("pack_dir")
    parser.add_argument("--requests", type=int, default=5)
    parser.add_argument("--port", type=int, default=18436)
    parser.add_argument("--seconds", type=int, default=120)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--brackets", type=int, default=100000, help="the pattern's nested brackets on each side")
    parser.add_argument("--feeds", action="store_true", help="a pattern with a line feed every 50 characters")
    args = parser.parse_args()
    args.bin_dir = os.path.abspath(args.bin_dir)
    args.pack_dir = os.path.abspath(args.pack_dir)
    (run_serve if args.mode == "serve" else run_launcher)(args)


if __name__ == "__main__":
    main()
