"""What the serve benchmarks share: a scratch home for `mivra serve`, starting it, and posting to it."""
import http.client
import os
import subprocess
import threading
import time


def scratch_env(scratch):
    """The environment of a serve whose home, data, config and state live in `scratch`, with no catalog, connectors or
    browser."""
    return dict(os.environ, HOME=scratch, XDG_DATA_HOME=scratch + "/data", XDG_CONFIG_HOME=scratch + "/config",
                XDG_STATE_HOME=scratch + "/state", MIVRA_CATALOG=scratch + "/none.json",
                MIVRA_CONNECTORS=scratch + "/no-connectors.json", MIVRA_NO_BROWSER="1")


def wait_health(port, seconds, process=None):
    """Whether the server on `port` answers /health within `seconds` (False at once once `process` has ended)."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        if process is not None and process.poll() is not None:
            return False
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            conn.request("GET", "/health")
            if conn.getresponse().status == 200:
                return True
        except OSError:
            pass
        time.sleep(0.1)
    return False


def start_serve(program_path, pack, port, options, err_path, env):
    """Starts `program_path serve` on `pack` with its stderr in `err_path`; returns it once it answers /health."""
    with open(err_path, "wb") as err:
        server = subprocess.Popen([program_path, "serve", pack, "--port", str(port)] + options,
                                  stdout=subprocess.DEVNULL, stderr=err, env=env)
    if not wait_health(port, 300, server):
        server.kill()
        server.wait()
        raise SystemExit("serve did not answer /health; its stderr is in " + err_path)
    return server


def post(port, path, body, timeout=600):
    """POSTs `body` as JSON on a fresh connection: the reply's status and body."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", path, body, {"Content-Type": "application/json"})
        reply = conn.getresponse()
        return reply.status, reply.read()
    finally:
        conn.close()


def run_threads(target, count):
    """Runs `target` on `count` threads at once and returns when all have ended."""
    threads = [threading.Thread(target=target) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
