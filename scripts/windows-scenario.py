#!/usr/bin/env python3
"""The Windows program as a user meets it, under Wine: build-windows/tolvane-bridge.exe serves
its API on 127.0.0.1 (BRIDGE_PORT), downloads a multi-file manifest from a loopback chunk
service byte for byte, is killed outright mid-run, resumes without fetching the chunks it had
recorded, and quits with status 0 when its window is asked to close.

Usage: scripts/windows-scenario.py [build-windows]   (run by `scripts/test.sh windows`)
"""
import hashlib
import http.server
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import urllib.error
import urllib.request

from wine_program import Harness, free_port, prefix_pids

wine = Harness("windows-scenario", sys.argv[1] if len(sys.argv) > 1 else "build-windows")
exe, wine_run, say, fail, wait_for = wine.exe, wine.wine_run, wine.say, wine.fail, wine.wait_for
CHUNK = 64 * 1024
ORIGIN = "http://scenario.tolvane.test"


class ChunkService:
    """Chunks on loopback. Logs every request; while `allowed` is set it answers only the first
    `allowed` requests and keeps the rest waiting, so the program is killed mid-run at a known
    point. While `open` is clear every request waits for it, then is answered."""

    def __init__(self, chunks):
        self.chunks = chunks
        self.lock = threading.Lock()
        self.log = []
        self.allowed = None
        self.release = threading.Event()
        self.open = threading.Event()
        self.open.set()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                with service.lock:
                    service.log.append(self.path)
                    held = service.allowed is not None and len(service.log) > service.allowed
                if held:
                    service.release.wait()
                    self.close_connection = True
                    return
                service.open.wait()
                body = service.chunks.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever)
        self.thread.start()

    def requests(self):
        with self.lock:
            return list(self.log)

    def close(self):
        self.release.set()
        self.open.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


def make_manifest(service_port, work):
    rng = random.Random(7)
    files = {"game.bin": 23 * CHUNK + 100, "data/levels.pak": 17 * CHUNK, "data/sub/readme.txt": 3000}
    chunks, entries = {}, []
    for index, (path, size) in enumerate(files.items()):
        content = rng.randbytes(size)
        with open(os.path.join(work, "expected-%d" % index), "wb") as f:
            f.write(content)
        entry = {"path": path, "size": size, "sha256": hashlib.sha256(content).hexdigest(), "chunks": []}
        for n, off in enumerate(range(0, size, CHUNK)):
            piece = content[off:off + CHUNK]
            url_path = "/f%d/%d" % (index, n)
            chunks[url_path] = piece
            entry["chunks"].append({"off": off, "len": len(piece), "sha256": hashlib.sha256(piece).hexdigest(),
                                    "url": "http://127.0.0.1:%d%s" % (service_port, url_path)})
        entries.append(entry)
    manifest = {"productId": "scenario", "version": "1.0", "vendorId": "tolvane", "productHash": "x" * 8,
                "files": entries}
    return manifest, chunks, list(files)


class Bridge:
    """One run of the program, on the scenario's display."""

    def __init__(self, env, port, home, work, log_path):
        self.log = open(log_path, "ab")
        # The page's origin is not on this machine but its chunk service is.
        extra = [("BRIDGE_ALLOWED_ORIGINS", ORIGIN), ("BRIDGE_ALLOW_LOCAL_SOURCES", "1")]
        self.process = wine.start_program(env, work, home, port, self.log, extra)
        self.port = port

    def call(self, method, path, body=None):
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=body, method=method,
                                         headers={"Origin": ORIGIN, "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=10) as reply:
                return reply.status, reply.read()
        except urllib.error.HTTPError as refused:
            return refused.code, refused.read()

    def healthy(self):
        try:
            return self.call("GET", "/health")[0] == 200
        except OSError:
            return False

    def progress(self):
        return json.loads(self.call("GET", "/progress")[1])

    def unix_pid(self):
        """The Unix process that runs tolvane-bridge.exe in this scenario's Wine prefix."""
        pids = prefix_pids(wine.prefix, b"tolvane-bridge.exe")
        return pids[0] if pids else None

    def wait(self, seconds):
        try:
            return self.process.wait(timeout=seconds)
        finally:
            self.log.close()


def main():
    if not os.path.exists(exe):
        fail(exe + " is missing (scripts/build-windows.sh)")
    work = tempfile.mkdtemp(prefix="tolvane-win-scenario-")
    home = os.path.join(work, "home")
    os.makedirs(home)
    target = os.path.join(home, "Downloads", "Tolvane")
    bridge_log = os.path.join(work, "bridge.out")
    manifest = service = bridge = None
    wine.end_wine_session()
    xvfb, display_env = wine.start_xvfb("320x240x24")
    try:
        service = ChunkService({})
        manifest, chunks, paths = make_manifest(service.port, work)
        service.chunks = chunks
        total = len(chunks)
        body = json.dumps({"manifest": manifest}).encode()
        state_file = os.path.join(target, ".download_scenario_1.0.json")

        # First run: the service answers a third of the chunks, then holds the rest.
        service.allowed = total // 3
        port = free_port()
        bridge = Bridge(display_env, port, home, work, bridge_log)
        wait_for(bridge.healthy, 60, "the API on port %d" % port)
        say("serving on 127.0.0.1:%d" % port)
        status, reply = bridge.call("POST", "/download", body)
        if status != 200 or json.loads(reply).get("status") != "started":
            fail("download not started: %d %s" % (status, reply))

        def recorded():
            try:
                with open(state_file) as f:
                    return set(json.load(f)["completedChunks"])
            except (OSError, ValueError, KeyError):
                return set()
        wait_for(lambda: len(recorded()) >= service.allowed, 60, "%d recorded chunks" % service.allowed)
        pid = bridge.unix_pid()
        if pid is None:
            fail("no process runs tolvane-bridge.exe")
        os.kill(pid, signal.SIGKILL)
        bridge.wait(30)
        done_before = recorded()
        say("killed mid-run with %d of %d chunks recorded" % (len(done_before), total))
        first_run = len(service.requests())

        # Second run: everything flows; nothing recorded is fetched again.
        service.allowed = None
        service.release.set()
        # Held until the page has asked: a run taken up by itself could otherwise end before the
        # page asks, and the page's request would then start the product afresh.
        service.open.clear()
        port = free_port()
        bridge = Bridge(display_env, port, home, work, bridge_log)
        wait_for(bridge.healthy, 60, "the API after the restart")
        # The killed run is taken up by itself; a page asking again meanwhile is told it runs.
        status, reply = bridge.call("POST", "/download", body)
        if status == 409 and b"download already in progress" in reply:
            say("the killed download continued by itself")
        elif status != 200:
            fail("second download refused: %d %s" % (status, reply))
        service.open.set()
        wait_for(lambda: bridge.progress().get("isComplete"), 120, "the resumed download to complete")
        if bridge.progress().get("error"):
            fail("download ended with an error: %s" % bridge.progress())
        again = service.requests()[first_run:]
        keys = {"%s:%s" % (paths[int(u.split("/")[1][1:])], u.split("/")[2]) for u in again}
        if keys & done_before:
            fail("recorded chunks fetched again: %s" % sorted(keys & done_before))
        if len(keys) != total - len(done_before):
            fail("second run fetched %d chunks, expected %d" % (len(keys), total - len(done_before)))
        for index, path in enumerate(paths):
            with open(os.path.join(work, "expected-%d" % index), "rb") as a, open(os.path.join(target, path), "rb") as b:
                if a.read() != b.read():
                    fail(path + " differs from the served file")
        say("resumed: %d chunks fetched again of %d, %d files identical" % (len(keys), total, len(paths)))

        # Quit: the window is asked to close, as Windows does when the session ends.
        subprocess.run([wine_run, "taskkill", "/im", "tolvane-bridge.exe"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        try:
            code = bridge.wait(60)
        except subprocess.TimeoutExpired:
            fail("the program did not quit")
        if code != 0:
            fail("the program quit with status %d" % code)
        say("quit with status 0")
    except SystemExit:
        subprocess.run(["find", work, "-not", "-name", "expected-*"], stdout=sys.stderr, check=False)
        if service:
            say("chunk requests: %d" % len(service.requests()))
        try:
            say("progress: %s" % bridge.progress())
        except Exception as e:  # the program may be gone
            say("no progress: %s" % e)
        with open(bridge_log, "rb") as f:
            sys.stderr.write(f.read().decode(errors="replace")[-4000:])
        raise
    finally:
        if service:
            service.close()
        xvfb.terminate()
        xvfb.wait(10)
    subprocess.run(["rm", "-rf", work], check=False)


main()
