#!/usr/bin/env python3
"""The Windows program's tray under Wine, on an X display with a tray host: Wine docks the
Shell_NotifyIcon icon into the X tray (trayer under Xvfb). The icon's pixels must appear, a click
opens the menu with the expected titles, Quit from the menu ends the program with status 0,
and the end of the session (WM_QUERYENDSESSION, WM_ENDSESSION) runs the exit path once.
Screenshots stay in the build folder: tray-windows-*.png.

Usage: scripts/windows-tray.py [build-windows]   (run by `scripts/test.sh windows`)
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

from wine_program import Harness, free_port

wine = Harness("windows-tray", sys.argv[1] if len(sys.argv) > 1 else "build-windows")
build, exe, wine_run, say, fail, wait_for = wine.build, wine.exe, wine.wine_run, wine.say, wine.fail, wine.wait_for
probe = os.path.join(build, "tests", "windows", "tolvane-tray-probe.exe")
# A submenu's entry ends in its arrow, which the screen reading takes for a ">".
MENU = ["Status: Running on port %d (disabled)", "-", "Start Server (disabled)", "Stop Server", "-",
        "Change Download Path...", "Open Download Folder", "Cancel Download (disabled)", "Download Speed >", "-",
        "Enable HTTPS (recommended)", "-",
        "Quit"]


class Display:
    """Xvfb with trayer docked along its top edge, on black."""
    def __init__(self, work):
        self.xvfb, self.env = wine.start_xvfb("400x300x24")
        self.trayer = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "200",
             "--heighttype", "pixel", "--height", "32", "--transparent", "true", "--alpha", "0", "--tint",
             "0x000000", "--expand", "false"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.work = work

    def run(self, *argv):
        return subprocess.run(list(argv), env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              timeout=60)

    def screenshot(self, path):
        return self.run("import", "-window", "root", path).returncode == 0

    def grey_pixels(self, path):
        """The icon's grey (230, 229, 232 where opaque) in the tray strip: count and centre."""
        raw = self.run("convert", path, "-crop", "200x40+0+0", "+repage", "rgb:-").stdout
        count = sx = sy = 0
        for i in range(0, len(raw) - 2, 3):
            r, g, b = raw[i], raw[i + 1], raw[i + 2]
            if 215 <= r <= 240 and 214 <= g <= 239 and 217 <= b <= 242 and abs(r - g) <= 4 and abs(b - r) <= 6:
                count += 1
                sx += (i // 3) % 200
                sy += (i // 3) // 200
        return (count, sx // count, sy // count) if count else (0, 0, 0)

    def menu_titles(self, probe_output, shot, expected):
        """The open menu's titles read off the screen: Wine keeps a menu's items inside its
        process, so the probe gives only the popup's rectangle. Black text is an enabled item,
        grey a disabled one; separators carry no text and are left out."""
        left, top, right, bottom = (int(v) for v in probe_output.split()[1:5])
        if not self.screenshot(shot):
            return None
        crop = "%dx%d+%d+%d" % (right - left, bottom - top, left, top)
        grey = self.run("convert", shot, "-crop", crop, "+repage", "-colorspace", "Gray", "gray:-").stdout
        width = right - left
        for threshold in ("90%", "85%", "80%"):
            scaled = os.path.join(self.work, "menu-ocr.png")
            self.run("convert", shot, "-crop", crop, "+repage", "-colorspace", "Gray", "-resize", "400%",
                     "-threshold", threshold, scaled)
            tsv = self.run("tesseract", scaled, "-", "--psm", "6", "tsv").stdout.decode(errors="replace")
            lines = {}
            for row in tsv.splitlines()[1:]:
                cells = row.split("\t")
                if len(cells) < 12 or cells[0] != "5" or not cells[11].strip():
                    continue
                key = (int(cells[2]), int(cells[3]), int(cells[4]))
                x, y, w, h = (int(c) // 4 for c in cells[6:10])
                darkest = min((grey[(y + j) * width + x + i] for j in range(h) for i in range(w)
                               if (y + j) * width + x + i < len(grey)), default=255)
                words, dark = lines.setdefault(key, ([], [255]))
                words.append(cells[11])
                dark[0] = min(dark[0], darkest)
            titles = [" ".join(words) + (" (disabled)" if dark[0] > 60 else "")
                      for _, (words, dark) in sorted(lines.items())]
            if titles == expected:
                return titles
        return titles

    def close(self):
        for p in (self.trayer, self.xvfb):
            p.terminate()
            p.wait(10)


class Bridge:
    """One run of the program on the display."""
    def __init__(self, display, port, home, log_path):
        self.home = home
        self.log_path = log_path
        self.out = open(log_path, "ab")
        self.process = wine.start_program(display.env, home, home, port, self.out)
        self.port = port

    def healthy(self):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/health" % self.port, timeout=5) as reply:
                return reply.status == 200
        except OSError:
            return False

    def log(self):
        """Its log lines: on standard error when Wine gave it one, else in its log file."""
        text = ""
        for path in (self.log_path, os.path.join(self.home, "local", "Tolvane Bridge", "bridge.log")):
            if os.path.exists(path):
                with open(path, "rb") as f:
                    text += f.read().decode(errors="replace")
        return text

    def wait(self, seconds):
        try:
            return self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            fail("the program did not end:\n" + self.log()[-3000:])
        finally:
            self.out.close()


def main():
    for tool in ("Xvfb", "trayer", "import", "convert", "xdotool", "tesseract"):
        if not shutil.which(tool):
            fail(tool + " is not installed (scripts/setup.sh)")
    for path in (exe, probe):
        if not os.path.exists(path):
            fail(path + " is missing (scripts/build-windows.sh all)")
    work = tempfile.mkdtemp(prefix="tolvane-win-tray-")
    wine.end_wine_session()
    display = Display(work)
    try:
        before = os.path.join(build, "tray-windows-before.png")
        shot = os.path.join(build, "tray-windows-icon.png")
        menu_shot = os.path.join(build, "tray-windows-menu.png")
        wait_for(lambda: display.screenshot(before), 20, "the display")
        time.sleep(1)  # trayer maps its window; nothing of the icon may be there yet
        display.screenshot(before)
        if display.grey_pixels(before)[0] != 0:
            fail("icon-coloured pixels before the program ran")

        # Quit from the menu.
        home = os.path.join(work, "home one")
        os.makedirs(home)
        port = free_port()
        bridge = Bridge(display, port, home, os.path.join(work, "first.out"))
        wait_for(bridge.healthy, 90, "the API on port %d" % port)
        # Wine shrinks the 22 px image to the small-icon size, where the dark outline takes a share of
        # the symbol's pixels: about 30 stay the pure grey (the image without an outline kept more).
        icon = wait_for(lambda: display.screenshot(shot) and display.grey_pixels(shot)[0] >= 20 and
                        display.grey_pixels(shot), 60, "the icon in the tray")
        say("icon docked: %d pixels around (%d, %d)" % icon)
        display.run("xdotool", "mousemove", str(icon[1]), str(icon[2]), "click", "1")
        want = [line % port if "%d" in line else line for line in MENU]
        def probe_menu():
            result = display.run(wine_run, probe, "menu")
            return result if result.returncode in (0, 3) else None
        probed = wait_for(probe_menu, 30, "the menu")
        listed = [line.rstrip("\r") for line in probed.stdout.decode().split("\n")[:-1]]
        if probed.returncode == 3:
            want = [line for line in want if line != "-"]
            listed = display.menu_titles(listed[0], menu_shot, want)
            say("menu read off the screen (Wine keeps menus inside their process)")
        else:
            display.screenshot(menu_shot)
        if listed != want:
            fail("menu titles %s, expected %s" % (listed, want))
        say("menu: " + ", ".join(listed))
        display.run("xdotool", "key", "Up")
        display.run("xdotool", "key", "Return")
        code = bridge.wait(60)
        log = bridge.log()
        if code != 0:
            fail("Quit ended the program with status %d:\n%s" % (code, log[-3000:]))
        for line in ("Quit menu item clicked", "System tray has exited"):
            if line not in log:
                fail("no %r in the log:\n%s" % (line, log[-3000:]))
        say("Quit from the menu: status 0")

        # The end of the session runs the exit path once, even when the window goes on to close.
        home = os.path.join(work, "home two")
        os.makedirs(home)
        port = free_port()
        bridge = Bridge(display, port, home, os.path.join(work, "second.out"))
        wait_for(bridge.healthy, 90, "the API on port %d" % port)
        ended = display.run(wine_run, probe, "end-session")
        if ended.returncode != 0:
            fail("end-session probe failed with %d" % ended.returncode)
        wait_for(lambda: "Tolvane Bridge exited" in bridge.log(), 30, "the exit path at the end of the session")
        if bridge.healthy():
            fail("the server still answers after the end of the session")
        display.run(wine_run, "taskkill", "/im", "tolvane-bridge.exe")
        code = bridge.wait(60)
        log = bridge.log()
        if code != 0:
            fail("status %d after the end of the session:\n%s" % (code, log[-3000:]))
        runs = len(re.findall("Tolvane Bridge exited", log))
        if runs != 1:
            fail("the exit path ran %d times:\n%s" % (runs, log[-3000:]))
        say("end of session: exit path ran once, status 0")
    finally:
        display.close()
        subprocess.run(["rm", "-rf", work], check=False)


main()
