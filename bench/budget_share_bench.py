#!/usr/bin/env python3
"""The user's own chats beside what other programs post to `mivra serve`: how long each chat takes, and its status.

    bench/budget_share_bench.py BUILD_DIR PACK_DIR [--case slow|one-slow|heavy] [--seconds 60] [--port 18436]
                                [--account 65534] [--declared-mb 100] [--first-mb 2.1] [--connections 32]
                                [--program mivra]

A fresh `serve` (BUILD_DIR/bin/PROGRAM, -np 2 -c 4096) per run. Meanwhile the user (this process) posts the small
chat "hello there" (max_tokens 4) every 3 s for SECONDS, and prints each one's status and time. Beside it, as the
account --account (run as root; its clients run under setpriv with that user id), one of:

- slow:     CONNECTIONS connections that each declare a body of DECLARED_MB, send FIRST_MB of it at once and then
            one byte a second (what one program of another account can do with no token);
- one-slow: one such connection (with --declared-mb 100 --first-mb 40 in the issue's case);
- heavy:    CONNECTIONS clients that post a 5 MB count_tokens body of prose in a loop (ordinary heavy use).

With --account self the other side runs as the user too. The other side's replies are counted by status at the end.
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

from body_memory_bench import prose
from serve_process import post, run_threads, scratch_env, start_serve

def status_line(sock):
    """The status of the reply on `sock` that has come so far (without waiting), or None."""
    try:
        sock.setblocking(False)
        data = sock.recv(64)
        if not data:
            return "closed"
        return data.split(b"\r\n", 1)[0].decode(errors="replace")
    except BlockingIOError:
        return None
    except OSError as error:
        return "error: %s" % error.strerror


def slow_connections(port, count, declared_mb, first_mb, seconds):
    """`count` connections that declare a body, send its first part and then a byte a second: their replies."""
    head = ("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\n\r\n" % (port, int(declared_mb * (1 << 20)))).encode()
    first = b'{"metadata":"' + b"m" * int(first_mb * (1 << 20))
    replies, lock = [], threading.Lock()

    def one():
        sock = socket.socket()
        try:
            sock.connect(("127.0.0.1", port))
            sock.sendall(head + first)
        except OSError as error:
            with lock:
                replies.append("send: %s" % error.strerror)
            return
        end = time.time() + seconds
        seen = None
        while time.time() < end and seen is None:
            time.sleep(1)
            seen = status_line(sock)
            if seen is None:
                try:
                    sock.setblocking(True)
                    sock.send(b"m")
                except OSError as error:
                    seen = "send: %s" % error.strerror
        with lock:
            replies.append(seen or "open at the end")
        sock.close()

    run_threads(one, count)
    return replies


def heavy_clients(port, count, seconds):
    body = json.dumps({"model": "m", "messages": [{"role": "user", "content": prose(5)}]})
    replies, lock = [], threading.Lock()
    end = time.time() + seconds

    def client():
        while time.time() < end:
            try:
                status = post(port, "/v1/messages/count_tokens", body)[0]
            except Exception as error:
                status = repr(error)
            with lock:
                replies.append(str(status))

    run_threads(client, count)
    return replies


def other_side(case, port, connections, declared_mb, first_mb, seconds):
    if case == "slow":
        return slow_connections(port, connections, declared_mb, first_mb, seconds)
    if case == "one-slow":
        return slow_connections(port, 1, declared_mb, first_mb, seconds)
    return heavy_clients(port, connections, seconds)


def user_chats(port, seconds, results):
    body = json.dumps({"messages": [{"role": "user", "content": "hello there"}], "max_tokens": 4})
    end = time.time() + seconds
    while time.time() < end:
        start = time.time()
        try:
            status, data = post(port, "/v1/chat/completions", body)
            note = "" if status == 200 else json.loads(data).get("error", {}).get("message", "")
        except Exception as error:
            status, note = 0, repr(error)
        took = time.time() - start
        results.append((round(start - (end - seconds), 1), status, round(took, 2), note))
        print("  chat at %5.1f s: %s in %.2f s %s" % (start - (end - seconds), status, took, note))
        sys.stdout.flush()
        time.sleep(max(0.0, 3 - took))


def main():
    args = sys.argv[1:]

    def option(name, default):
        return args[args.index(name) + 1] if name in args else default

    case = option("--case", "slow")
    seconds = float(option("--seconds", "60"))
    connections = int(option("--connections", "32"))
    declared_mb = float(option("--declared-mb", "100"))
    first_mb = float(option("--first-mb", "2.1"))
    if args and args[0] == "--client":  # the other account's part
        port = int(args[1])
        print(json.dumps(other_side(case, port, connections, declared_mb, first_mb, seconds)))
        return
    build, pack = args[0], args[1]
    port = int(option("--port", "18436"))
    account = option("--account", "65534")
    program = option("--program", "mivra")

    scratch = tempfile.mkdtemp(prefix="budget-share-bench-")
    os.chmod(scratch, 0o755)
    env = scratch_env(scratch)
    print("case %s, %g s, program %s, other side as %s" % (case, seconds, program, account))
    server = start_serve(os.path.join(build, "bin", program), pack, port, ["-np", "2", "-c", "4096"],
                         os.path.join(scratch, "server.err"), env)
    try:
        client = [os.path.abspath(__file__), "--client", str(port), "--case", case, "--seconds", str(seconds),
                  "--connections", str(connections), "--declared-mb", str(declared_mb), "--first-mb", str(first_mb)]
        if account == "self":
            other = subprocess.Popen(["/usr/bin/python3"] + client, stdout=subprocess.PIPE, text=True)
        else:
            other = subprocess.Popen(["setpriv", "--reuid", account, "--regid", account, "--clear-groups",
                                      "/usr/bin/python3"] + client, stdout=subprocess.PIPE, text=True)
        time.sleep(1)  # the other side's first bytes go out first
        chats = []
        user_chats(port, seconds - 1, chats)
        replies = json.loads(other.communicate()[0])
    finally:
        server.terminate()
        server.wait()
    by_status = {}
    for _, status, _, _ in chats:
        by_status[status] = by_status.get(status, 0) + 1
    times = [took for _, status, took, _ in chats if status == 200]
    others = {}
    for r in replies:
        others[r] = others.get(r, 0) + 1
    print("user's chats: %s; 200 in %s s" % (", ".join("%s: %d" % kv for kv in sorted(by_status.items())),
                                            "-".join("%.2f" % t for t in ([min(times), max(times)] if times else []))))
    print("other side's replies: %s" % "; ".join("%s: %d" % kv for kv in sorted(others.items())))


if __name__ == "__main__":
    main()
