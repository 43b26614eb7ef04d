#!/usr/bin/env python3
"""The Windows installer as a user meets it, under Wine: build-windows/TolvaneBridge-Setup-<version>.exe
installs silently (/S) for the current user into the local programs folder with its Start-menu
and Startup shortcuts; the installed program starts from its shortcut and answers GET /health
with the installer's version; a second silent install over the running copy asks it to quit
(it goes through its normal quit sequence) and replaces it, and an upgrade keeps start at sign-in
off once the user removed its shortcut; the silent uninstaller closes the
running copy again and removes the program, its shortcuts, its uninstall entry and its log
folder, takes the bridge's local certificate authority out of the trust store by running the
mkcert it finds on PATH (a fake that records its command line) with the bridge's CAROOT, and
leaves the user's downloads and certificates.

Usage: scripts/windows-installer.py [build-windows]   (run by `scripts/test.sh windows`)
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.request

from wine_program import Harness, free_port, prefix_pids, windows_path

wine = Harness("windows-installer", sys.argv[1] if len(sys.argv) > 1 else "build-windows")
say, fail, wait_for = wine.say, wine.fail, wine.wait_for
PRODUCT = "Tolvane Bridge"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\TolvaneBridge"


class Session:
    """Programs of one Wine session on an Xvfb display: the tray window that the installer looks
    for exists only with a display driver."""

    def __init__(self, env, out):
        # Wine would mirror the shortcuts into the Linux desktop's menus. This script asks the
        # program for /health from Linux, which it serves only with its development switch.
        self.env = dict(env, WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=", BRIDGE_DEV_TRUST_LOOPBACK="1")
        self.out = out

    def run(self, *args, timeout=120, port=None, extra_env=None):
        env = dict(self.env, BRIDGE_PORT=str(port)) if port else self.env
        env = dict(env, **extra_env) if extra_env else env
        return subprocess.run([wine.wine_run] + list(args), env=env, stdout=subprocess.PIPE, stderr=self.out,
                              stdin=subprocess.DEVNULL, timeout=timeout, check=False)

    def text(self, *args):
        reply = self.run(*args)
        return reply.stdout.decode(errors="replace").strip()

    def unix_path(self, windows):
        return self.text("winepath", "-u", windows)


def program_pids(exe_path):
    """The Unix processes that run the installed program in this prefix."""
    return prefix_pids(wine.prefix, os.path.basename(exe_path).encode(), b"Programs")


def health(port):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/health" % port, timeout=5) as reply:
            return json.loads(reply.read()) if reply.status == 200 else None
    except (OSError, ValueError):
        return None


def main():
    setups = sorted(glob.glob(os.path.join(wine.build, "TolvaneBridge-Setup-*.exe")), key=os.path.getmtime)
    if not setups:
        fail("no installer in %s (scripts/build-windows.sh installer)" % wine.build)
    setup = setups[-1]
    version = re.search(r"Setup-(.+)\.exe$", setup).group(1)
    work = tempfile.mkdtemp(prefix="tolvane-win-installer-")
    out_path = os.path.join(work, "wine.out")
    wine.end_wine_session()
    xvfb, display_env = wine.start_xvfb("320x240x24")
    out = open(out_path, "ab")
    session = Session(display_env, out)
    cleaned = []
    try:
        # The current user's folders in this prefix, as the installer and the program see them.
        local, roaming, profile = session.text("cmd", "/c", "echo %LOCALAPPDATA%^|%APPDATA%^|%USERPROFILE%").split("|")
        programs = roaming + r"\Microsoft\Windows\Start Menu\Programs"
        install_dir = session.unix_path(local + "\\Programs\\" + PRODUCT)
        links = {"Start menu": programs + "\\" + PRODUCT + ".lnk",
                 "Startup": programs + "\\Startup\\" + PRODUCT + ".lnk"}
        menu_link, startup_link = (session.unix_path(link) for link in links.values())
        log_dir = session.unix_path(local + "\\" + PRODUCT)
        cert_dir = session.unix_path(roaming + "\\" + PRODUCT + r"\certs")
        downloads = session.unix_path(profile + r"\Downloads\Tolvane")
        installed_exe = os.path.join(install_dir, "tolvane-bridge.exe")

        def clean_up():
            """Removes what the check leaves in the prefix, the stand-in certificates above all: the
            other Windows checks run the program with this prefix's application data."""
            for path in (install_dir, log_dir, os.path.dirname(cert_dir), downloads):
                shutil.rmtree(path, ignore_errors=True)
            for path in (menu_link, startup_link):
                if os.path.exists(path):
                    os.remove(path)
            session.run("reg", "delete", UNINSTALL_KEY, "/f")
        cleaned.append(clean_up)
        if not install_dir.startswith(wine.prefix):
            fail("the install folder is outside the prefix: " + install_dir)

        # A clean start: nothing of an earlier run of this check.
        clean_up()

        def install(what):
            code = session.run(setup, "/S", timeout=180).returncode
            if code != 0:
                fail("%s: the installer exited with status %d" % (what, code))

        def check_installed(what):
            with open(wine.exe, "rb") as a, open(installed_exe, "rb") as b:
                if a.read() != b.read():
                    fail(what + ": the installed program differs from the built one")
            missing = [p for p in (os.path.join(install_dir, "uninstall.exe"), menu_link, startup_link)
                       if not os.path.isfile(p)]
            if missing:
                fail("%s: missing %s" % (what, missing))
            for link in (menu_link, startup_link):
                with open(link, "rb") as f:
                    target = f.read()
                if "tolvane-bridge.exe".encode("utf-16-le") not in target and b"tolvane-bridge.exe" not in target:
                    fail("%s: %s does not point at the program" % (what, link))
            entry = session.text("reg", "query", UNINSTALL_KEY, "/v", "DisplayVersion")
            if version not in entry:
                fail("%s: no uninstall entry for version %s: %s" % (what, version, entry))

        def start(folder):
            port = free_port()
            session.run("start", links[folder], port=port)
            reply = wait_for(lambda: health(port), 60, "GET /health of the program started from " + folder)
            if reply.get("version") != version:
                fail("the running program reports version %s, not %s" % (reply.get("version"), version))
            pids = wait_for(lambda: program_pids(installed_exe), 10, "the installed program's process")
            return port, pids

        def ended(pids):
            """Whether the processes are gone (a zombie whose parent has not reaped it yet counts)."""
            for pid in pids:
                try:
                    with open("/proc/%d/stat" % pid) as f:
                        if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                            return False
                except OSError:
                    pass
            return True

        def read_log():
            with open(os.path.join(log_dir, "bridge.log"), "rb") as f:
                return f.read().decode(errors="replace")

        install("first install")
        check_installed("first install")
        say("installed %s into %s with its shortcuts" % (os.path.basename(setup), install_dir))

        port, pids = start("Startup")
        say("the installed program answers GET /health on port %d" % port)

        # Upgrade over the running copy: the installer asks it to quit and waits before replacing it.
        install("upgrade")
        # The installer waited for the process: its last line is written by the time it returns.
        log = read_log()
        if log.count("System tray onExit() called") != 1 or "System tray has exited" not in log:
            fail("upgrade: the running copy did not quit through its quit sequence:\n" + log[-2000:])
        if health(port):
            fail("upgrade: the old copy still answers")
        wait_for(lambda: ended(pids), 10, "the old copy's process to end")
        check_installed("upgrade")
        say("upgrade: the running copy quit through its quit sequence and was replaced")

        # A user who turned start at sign-in off keeps it off through an upgrade.
        os.remove(startup_link)
        install("upgrade without start at sign-in")
        if os.path.exists(startup_link):
            fail("an upgrade put back the Startup shortcut the user had removed")
        say("upgrade: start at sign-in stays off once the user turned it off")
        # Turned on again by hand; the uninstaller removes that shortcut as well.
        shutil.copy(menu_link, startup_link)

        # The uninstaller closes a running copy too, and keeps what belongs to the user.
        port, pids = start("Start menu")
        os.makedirs(cert_dir, exist_ok=True)
        kept = [os.path.join(cert_dir, "localhost.pem"), os.path.join(cert_dir, "localhost-key.pem"),
                os.path.join(downloads, "game.bin")]
        os.makedirs(downloads, exist_ok=True)
        for path in kept:
            with open(path, "w") as f:
                f.write("the user's\n")
        with open(os.path.join(log_dir, "bridge.log.1"), "w") as f:
            f.write("an older log\n")
        # The root certificate Enable HTTPS left (its key deleted), and a mkcert on PATH that records.
        ca_root = roaming + "\\" + PRODUCT + "\\ca"
        ca_dir = session.unix_path(ca_root)
        os.makedirs(ca_dir, exist_ok=True)
        with open(os.path.join(ca_dir, "rootCA.pem"), "w") as f:
            f.write("-----BEGIN CERTIFICATE-----\nroot\n-----END CERTIFICATE-----\n")
        tools, records = os.path.join(work, "tools"), os.path.join(work, "records")
        os.makedirs(tools)
        os.makedirs(records)
        shutil.copy(os.path.join(wine.build, "tests", "windows", "tolvane-fake-program.exe"),
                    os.path.join(tools, "mkcert.exe"))
        code = session.run(os.path.join(install_dir, "uninstall.exe"), "/S",
                           extra_env={"WINEPATH": windows_path(tools),
                                      "TOLVANE_FAKE_RECORDS": windows_path(records)}).returncode
        if code != 0:
            fail("the uninstaller exited with status %d" % code)
        # The uninstaller runs on from a copy of itself in the temporary folder.
        wait_for(lambda: not os.path.exists(install_dir) and not os.path.exists(log_dir), 60,
                 "the uninstaller to remove the program and its log folder")
        wait_for(lambda: ended(pids), 10, "the running copy's process to end after the uninstall")
        left = [p for p in (menu_link, startup_link) if os.path.exists(p)]
        if left:
            fail("uninstall: left behind %s" % left)
        if session.run("reg", "query", UNINSTALL_KEY).returncode == 0:
            fail("uninstall: the uninstall entry is still there")
        lost = [p for p in kept if not os.path.isfile(p)]
        if lost:
            fail("uninstall: removed the user's %s" % lost)
        recorded = sorted(glob.glob(os.path.join(records, "*.rec")))
        if len(recorded) != 1:
            fail("uninstall: expected one run of mkcert, found %d" % len(recorded))
        with open(recorded[0], "rb") as f:
            command = f.read().decode().split("\n", 1)[1]
        caroot_file = recorded[0][:-len(".rec")] + ".caroot"
        caroot = open(caroot_file, "rb").read().decode() if os.path.exists(caroot_file) else ""
        if not command.endswith(" -uninstall") or caroot != ca_root:
            fail("uninstall: mkcert ran as %r with CAROOT %r, not -uninstall with %r" % (command, caroot, ca_root))
        if os.path.exists(ca_dir):
            fail("uninstall: the local authority's folder is still there after mkcert removed its root")
        say("uninstalled: no program files, shortcuts or log folder left; our root removed from the trust store "
            "through mkcert -uninstall with our CAROOT; downloads and certificates kept")
    except (SystemExit, subprocess.TimeoutExpired):
        out.flush()
        with open(out_path, "rb") as f:
            sys.stderr.write(f.read().decode(errors="replace")[-4000:])
        raise
    finally:
        wine.end_wine_session()
        for clean_up in cleaned:
            clean_up()
        out.close()
        wine.end_wine_session()
        xvfb.terminate()
        xvfb.wait(10)
    shutil.rmtree(work, ignore_errors=True)


main()
