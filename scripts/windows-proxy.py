#!/usr/bin/env python3
"""The Windows program takes the user's system proxy, under Wine: the Internet Settings values a
user's proxy dialog writes (ProxyEnable, ProxyServer, ProxyOverride) name a real proxy on Linux
(tinyproxy); a download through build-windows/tolvane-bridge.exe must arrive byte for byte, and
the proxy's log must show every chunk. The chunk service is on loopback, which Windows reaches
directly unless the bypass list says "<-loopback>", as it does here. The values are removed again
at the end.

Usage: scripts/windows-proxy.py [build-windows]
"""
import hashlib
import http.server
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from wine_program import Harness, free_port

wine = Harness("windows-proxy", sys.argv[1] if len(sys.argv) > 1 else "build-windows")
say, fail, wait_for = wine.say, wine.fail, wine.wait_for
KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
CHUNK = 64 * 1024


def reg(env, *args):
    subprocess.run([wine.wine_run, "reg"] + list(args), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=False, timeout=120)


def main():
    if not os.path.exists(wine.exe):
        fail(wine.exe + " is missing (scripts/build-windows.sh)")
    work = tempfile.mkdtemp(prefix="tolvane-win-proxy-")
    home = os.path.join(work, "home")
    os.makedirs(home)
    content = os.urandom(10 * CHUNK + 123)
    pieces = [content[i:i + CHUNK] for i in range(0, len(content), CHUNK)]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            body = pieces[int(self.path.rsplit("/", 1)[1])]
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    service = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    service.daemon_threads = True
    threading.Thread(target=service.serve_forever, daemon=True).start()

    proxy_port = free_port()
    proxy_log = os.path.join(work, "proxy.log")
    with open(os.path.join(work, "tinyproxy.conf"), "w") as f:
        f.write("Port %d\nListen 127.0.0.1\nTimeout 30\nLogFile \"%s\"\nLogLevel Info\nMaxClients 20\n"
                "Allow 127.0.0.1\n" % (proxy_port, proxy_log))
    proxy = subprocess.Popen(["tinyproxy", "-d", "-c", os.path.join(work, "tinyproxy.conf")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bridge = out = None
    # Under Wine the program's window, and so its start-up, needs a display driver.
    wine.end_wine_session()
    xvfb, env = wine.start_xvfb("320x240x24")
    try:
        def proxy_up():
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", proxy_port)) == 0
        wait_for(proxy_up, 10, "tinyproxy")
        reg(env, "add", KEY, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f")
        reg(env, "add", KEY, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "127.0.0.1:%d" % proxy_port, "/f")
        reg(env, "add", KEY, "/v", "ProxyOverride", "/t", "REG_SZ", "/d", "*.intranet.test;<-loopback>", "/f")

        port = free_port()
        out = open(os.path.join(work, "bridge.out"), "ab")
        bridge = wine.start_program(env, work, home, port, out)

        def call(method, path, body=None):
            req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body, method=method,
                                         headers={"Content-Type": "application/json"})
            with urllib.request.urlopen(req, timeout=10) as reply:
                return json.loads(reply.read())

        def healthy():
            try:
                return call("GET", "/health").get("status") == "healthy"
            except OSError:
                return False
        wait_for(healthy, 90, "the program on port %d" % port)
        urls = ["http://127.0.0.1:%d/c/%d" % (service.server_address[1], i) for i in range(len(pieces))]
        manifest = {"productId": "proxied", "version": "1", "files": [{
            "path": "game.bin", "size": len(content), "sha256": hashlib.sha256(content).hexdigest(),
            "chunks": [{"off": i * CHUNK, "len": len(p), "sha256": hashlib.sha256(p).hexdigest(), "url": u}
                       for i, (p, u) in enumerate(zip(pieces, urls))]}]}
        call("POST", "/download", json.dumps({"manifest": manifest}).encode())
        wait_for(lambda: call("GET", "/progress").get("isComplete"), 120, "the download to complete")
        progress = call("GET", "/progress")
        if progress.get("error"):
            fail("the download failed: %s" % progress["error"])
        with open(os.path.join(home, "Downloads", "Tolvane", "game.bin"), "rb") as f:
            if f.read() != content:
                fail("game.bin differs from the served file")
        with open(proxy_log, errors="replace") as f:
            log = f.read()
        missing = [u for u in urls if ("GET %s HTTP/1.1" % u) not in log]
        if missing:
            fail("chunks that did not go through the proxy: %s" % missing)
        sample = [line.strip() for line in log.splitlines() if "GET " in line][:2]
        say("all %d chunks went through the proxy on port %d, e.g. %s" % (len(urls), proxy_port, sample))
    finally:
        subprocess.run([wine.wine_run, "taskkill", "/im", "tolvane-bridge.exe"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False, timeout=60)
        if bridge:
            try:
                bridge.wait(timeout=30)
            except subprocess.TimeoutExpired:
                bridge.kill()
        if out:
            out.close()
        for name in ("ProxyEnable", "ProxyServer", "ProxyOverride"):
            reg(env, "delete", KEY, "/v", name, "/f")
        proxy.terminate()
        proxy.wait(10)
        xvfb.terminate()
        xvfb.wait(10)
        service.shutdown()
    subprocess.run(["rm", "-rf", work], check=False)


main()
