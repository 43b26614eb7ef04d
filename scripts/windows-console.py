#!/usr/bin/env python3
"""The Windows program's PowerShell scripts under Wine on an X display show no console window.
A notification is shown by a second start of the program (which finds the first one running and
says so), through a fake powershell.exe that records its run and then stays until told to end,
so the screen can be read while the script runs. Every visible X window is listed before and
while it runs: the script must have run, and no window may have appeared for it.

Usage: scripts/windows-console.py [build-windows] [program.exe]   (run by `scripts/test.sh windows`)
The second argument runs another build of the program against the same check.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

from wine_program import Harness, free_port, windows_path

wine = Harness("windows-console", sys.argv[1] if len(sys.argv) > 1 else "build-windows")
if len(sys.argv) > 2:
    wine.exe = os.path.abspath(sys.argv[2])
say, fail, wait_for = wine.say, wine.fail, wine.wait_for
fake = os.path.join(wine.build, "tests", "windows", "tolvane-fake-program.exe")


def visible_windows(env):
    """(id, name) of every viewable window on the display, by xwininfo's tree."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, timeout=30).stdout.decode(errors="replace")
    found = set()
    for line in out.splitlines():
        line = line.strip()
        if not line.startswith("0x"):
            continue
        wid = line.split()[0]
        attrs = subprocess.run(["xwininfo", "-id", wid], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, timeout=30).stdout.decode(errors="replace")
        if "Map State: IsViewable" in attrs:
            found.add((wid, line[len(wid):].strip()))
    return found


def main():
    for path in (wine.exe, fake):
        if not os.path.exists(path):
            fail(path + " is missing (scripts/build-windows.sh tolvane-bridge windows_tests)")
    work = tempfile.mkdtemp(prefix="tolvane-win-console-")
    home = os.path.join(work, "home")
    bin_dir = os.path.join(work, "bin")
    records = os.path.join(work, "records")
    hold = os.path.join(work, "release")
    for d in (home, bin_dir, records):
        os.makedirs(d)
    shutil.copy(fake, os.path.join(bin_dir, "powershell.exe"))
    wine.end_wine_session()
    xvfb, env = wine.start_xvfb("640x480x24")
    # Started by Wine itself, not through cmd: a program started from a console shares it with
    # its children, and the check is about a tray program that has none, as at sign-in.
    env.update(WINEPATH=windows_path(bin_dir), TOLVANE_FAKE_RECORDS=windows_path(records),
               TOLVANE_FAKE_POWERSHELL_HOLD=windows_path(hold))

    def start(port, out):
        return subprocess.Popen([wine.wine_run, wine.exe], env=dict(env, BRIDGE_PORT=str(port)), stdout=out,
                                stderr=out, stdin=subprocess.DEVNULL)
    first = second = None
    logs = []
    try:
        port = free_port()

        def healthy():
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/health" % port, timeout=5) as reply:
                    return reply.status == 200
            except OSError:
                return False

        logs.append(open(os.path.join(work, "first.out"), "ab"))
        first = start(port, logs[-1])
        wait_for(healthy, 90, "the first program on port %d" % port)
        time.sleep(2)  # its own windows settle
        before = visible_windows(env)

        logs.append(open(os.path.join(work, "second.out"), "ab"))
        second = start(port, logs[-1])
        wait_for(lambda: os.path.exists(os.path.join(records, "1.rec")), 60, "the notification script to run")
        with open(os.path.join(records, "1.rec"), "rb") as f:
            record = f.read().decode(errors="replace")
        if "powershell.exe" not in record.split("\n")[0] or "Tolvane Bridge is already running" not in record:
            fail("not the notification script: " + record[:300])
        say("the notification script runs: " + record.split("\n")[0])
        # A console window, if any, is mapped as the script starts; give it time to show.
        time.sleep(4)
        during = visible_windows(env)
        new = sorted(during - before)
        open(hold, "w").close()
        if new:
            fail("windows appeared while the script ran: %s" % new)
        say("no window appeared while it ran (%d visible before, %d during)" % (len(before), len(during)))
    finally:
        open(hold, "w").close()
        subprocess.run([wine.wine_run, "taskkill", "/im", "tolvane-bridge.exe"], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False, timeout=60)
        for p in (second, first):
            if p:
                try:
                    p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    p.kill()
        for f in logs:
            f.close()
        wine.end_wine_session()
        xvfb.terminate()
        xvfb.wait(10)
    subprocess.run(["rm", "-rf", work], check=False)


main()
