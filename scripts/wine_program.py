"""What the scripts that run the Windows program under Wine share (windows-scenario.py,
windows-tray.py): their report lines, waiting, the Wine session, an X display, and starting
build-windows/tolvane-bridge.exe with its environment."""
import os
import socket
import subprocess
import sys
import time


class Harness:
    def __init__(self, tag, build):
        self.tag = tag
        self.build = os.path.abspath(build)
        self.exe = os.path.join(self.build, "tolvane-bridge.exe")
        self.wine_run = os.path.join(self.build, "wine-run.sh")
        self.prefix = os.environ.get("TOLVANE_WINEPREFIX", os.path.join(self.build, "wineprefix"))

    def say(self, text):
        print(self.tag + ": " + text, file=sys.stderr, flush=True)

    def fail(self, text):
        self.say("FAILED: " + text)
        sys.exit(1)

    def wait_for(self, predicate, seconds, what):
        """The predicate's first true value, asked every 0.1 s; a failure after `seconds`."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            value = predicate()
            if value:
                return value
            time.sleep(0.1)
        self.fail("timed out waiting for " + what)

    def end_wine_session(self):
        """Ends the prefix's wineserver and every program in it. Wine's desktop process keeps the
        display driver it started with: one started by a test program without a display (ctest)
        cannot create the program's window, so the program needs a session of its own."""
        env = dict(os.environ, WINEPREFIX=self.prefix)
        for flag in ("-k", "-w"):
            subprocess.run(["wineserver", flag], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           check=False)

    def start_xvfb(self, size):
        """An Xvfb display of `size` ("WxHxD") and the environment that hands it to Wine: under
        Wine the program's hidden tray window is only created when Wine has a display driver."""
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", size, "-nolisten", "tcp"],
                                pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            self.fail("Xvfb did not start")
        env = dict(os.environ, DISPLAY=":" + number, TOLVANE_WINE_DISPLAY="1")
        env.pop("WAYLAND_DISPLAY", None)
        return xvfb, env

    def start_program(self, env, folder, home, port, out, extra=(), trust_loopback=True):
        """Starts the program with `home` as USERPROFILE (LOCALAPPDATA below it), BRIDGE_PORT and
        the `extra` (name, value) pairs, its output into the open file `out`. The variables are
        set inside Windows by a batch file in `folder`, since Wine replaces USERPROFILE and
        LOCALAPPDATA with its prefix's folders.

        These scripts are Linux programs, whose connections Wine's TCP table names no Windows
        process for, so the program would take them for another user's: `trust_loopback` sets
        its development switch BRIDGE_DEV_TRUST_LOOPBACK=1, which serves them."""
        script = os.path.join(folder, "run-bridge.cmd")
        settings = [("USERPROFILE", windows_path(home)), ("LOCALAPPDATA", windows_path(os.path.join(home, "local"))),
                    ("BRIDGE_PORT", str(port))] + list(extra)
        if trust_loopback:
            settings.append(("BRIDGE_DEV_TRUST_LOOPBACK", "1"))
        with open(script, "w", newline="\r\n") as f:
            f.write("@echo off\n")
            for name, value in settings:
                f.write('set "%s=%s"\n' % (name, value))
            f.write('"%s"\n' % windows_path(self.exe))
            f.write("exit /b %errorlevel%\n")
        return subprocess.Popen([self.wine_run, "cmd", "/c", windows_path(script)], env=env, stdout=out, stderr=out,
                                stdin=subprocess.DEVNULL)


def prefix_pids(prefix, *needles):
    """The Unix processes of Wine prefix `prefix` whose command line holds every one of `needles` (bytes)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read()
            with open("/proc/%s/environ" % entry, "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        if all(n in cmdline for n in needles) and ("WINEPREFIX=" + prefix).encode() in environ:
            pids.append(int(entry))
    return pids


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def windows_path(unix_path):
    """The path through Wine's drive Z:, which maps the Unix root."""
    return "Z:" + unix_path.replace("/", "\\")
