#!/usr/bin/env bash
# Builds the Debian package from a build folder (default build/), installs it with apt, runs
# the installed program from PATH as a user would, then removes and purges the package and
# checks that none of its files stay behind. Needs root or sudo: it changes the machine's
# packages (and removes a tolvane-bridge package installed before it).
# Usage: scripts/package-check.sh [build-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

work=$(mktemp -d)
pid=""
xvfb=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package-check: $*" >&2; exit 1; }
# Other programs may be installing packages at the same time.
apt_lock="-o DPkg::Lock::Timeout=300"
# The package's files (not folders) that still exist, symbolic links included.
left_behind() {
  local f
  while read -r f; do
    if [ -L "$f" ] || { [ -e "$f" ] && [ ! -d "$f" ]; }; then echo "$f"; fi
  done <"$work/files"
}

echo "=== package: build" >&2
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
rm -f "$build"/tolvane-bridge_*.deb
(cd "$build" && cpack >/dev/null)
debs=("$build"/tolvane-bridge_*_amd64.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack wrote no single tolvane-bridge_<version>_amd64.deb"
deb=$(realpath "${debs[0]}")
echo "package: $deb, $(stat -c %s "$deb") bytes" >&2
dpkg-deb -f "$deb" Depends | grep -q 'libcurl4' || fail "Depends lacks libcurl4 (loaded at run time)"
dpkg-deb -f "$deb" Depends | grep -q 'libsystemd0' || fail "Depends lacks libsystemd0 (the status notifier module's)"

echo "=== package: install" >&2
# apt keeps an installed package of the same version; start from none.
if dpkg-query -W -f='${Status}' tolvane-bridge 2>/dev/null | grep -q 'installed\|config-files'; then
  $SUDO apt-get purge -y -qq $apt_lock tolvane-bridge >/dev/null
fi
$SUDO apt-get install -y -qq $apt_lock --no-install-recommends "$deb" >/dev/null
[ "$(command -v tolvane-bridge)" = /usr/bin/tolvane-bridge ] || fail "tolvane-bridge is not /usr/bin/tolvane-bridge on PATH"
dpkg -L tolvane-bridge >"$work/files"
for f in /usr/lib/tolvane-bridge/tolvane-bridge /usr/lib/tolvane-bridge/tolvane-tray-appindicator.so \
         /usr/lib/tolvane-bridge/tolvane-tray-statusnotifier.so \
         /usr/share/applications/tolvane-bridge.desktop /etc/xdg/autostart/tolvane-bridge.desktop \
         /usr/share/icons/hicolor/48x48/apps/tolvane-bridge.png; do
  [ -f "$f" ] || fail "$f is not installed"
done
for f in /usr/lib/tolvane-bridge/*; do
  if readelf -S --wide "$f" | grep -q '[.]symtab'; then fail "$f is not stripped"; fi
done

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Starts the installed program with the given display settings, waits for GET /health, asks it
# to quit with SIGTERM and checks that it exits 0. Its log is left in $work/$name.log.
run_installed() {
  local name=$1
  shift
  local port home
  port=$(free_port)
  home=$(mktemp -d "$work/home.XXXX")
  env -u DISPLAY -u WAYLAND_DISPLAY "$@" HOME="$home" BRIDGE_PORT="$port" \
    tolvane-bridge 2>"$work/$name.log" &
  pid=$!
  local answered=""
  for _ in $(seq 100); do
    if curl -fs -o /dev/null --max-time 2 "http://127.0.0.1:$port/health"; then answered=1; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  if [ -z "$answered" ]; then
    cat "$work/$name.log" >&2
    fail "$name: the installed program did not answer GET /health on port $port"
  fi
  if [ "$name" = display ] && ! grep -q '/usr/lib/tolvane-bridge/tolvane-tray-appindicator.so' "/proc/$pid/maps"; then
    cat "$work/$name.log" >&2
    fail "the installed program did not load its tray module"
  fi
  kill -TERM "$pid"
  local status=0
  wait "$pid" || status=$?
  pid=""
  if [ "$status" -ne 0 ]; then
    cat "$work/$name.log" >&2
    fail "$name: the installed program exited with status $status after SIGTERM"
  fi
  echo "package: $name: answered GET /health on port $port, exited 0 on SIGTERM" >&2
}

echo "=== package: run the installed program" >&2
run_installed headless
# With a display the program loads its tray module from its own folder; a module it cannot
# find shows only as a line in its log, so the check looks at the process's mappings.
if command -v Xvfb >/dev/null; then
  # Xvfb picks a free display number and writes it to descriptor 3.
  Xvfb -displayfd 3 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || fail "Xvfb did not start"
  run_installed display DISPLAY=":$(head -n1 "$work/display")"
  kill "$xvfb" && wait "$xvfb" 2>/dev/null || true
  xvfb=""
fi

echo "=== package: remove" >&2
$SUDO apt-get remove -y -qq $apt_lock tolvane-bridge >/dev/null
# Only the conffile (the autostart entry) may outlive a remove; a purge takes it too.
[ "$(left_behind)" = /etc/xdg/autostart/tolvane-bridge.desktop ] || fail "left after remove: $(left_behind)"
$SUDO apt-get purge -y -qq $apt_lock tolvane-bridge >/dev/null
[ -z "$(left_behind)" ] || fail "left after purge: $(left_behind)"
[ ! -e /usr/lib/tolvane-bridge ] || fail "/usr/lib/tolvane-bridge is left after purge"
echo "=== package: passed" >&2
