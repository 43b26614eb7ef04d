#!/usr/bin/env bash
# Memory of the idle bridge with each Linux tray, in one run: the status notifier item on a
# private session bus with a stand-in panel (tolvane-test-panel), the AppIndicator module
# docked in a classic tray (Xvfb and trayer, no session bus), and headless for reference.
# Prints resident memory (VmRSS) and private memory (Private_Clean + Private_Dirty from
# /proc/<pid>/smaps_rollup) once the program answers GET /health and has settled.
# Usage: bench/tray-memory.sh [build-folder]   (default build/, with tolvane-bridge and
# tolvane-test-panel built)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
for f in tolvane-bridge tests/app/tolvane-test-panel; do
  [ -x "$build/$f" ] || { echo "tray-memory: $build/$f is not built" >&2; exit 2; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
kib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

# measure NAME ENV...: starts the bridge with the given environment, waits for /health and 2 s
# more, prints its figures and quits it with SIGTERM.
measure() {
  local name=$1
  shift
  local port home pid
  port=$(free_port)
  home=$(mktemp -d "$work/home.XXXX")
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR "$@" HOME="$home" \
    USERPROFILE="$home" XDG_CONFIG_HOME="$home/config" BRIDGE_PORT="$port" \
    "$build/tolvane-bridge" 2>"$work/$name.log" &
  pid=$!
  for _ in $(seq 100); do
    curl -fs -o /dev/null --max-time 2 "http://127.0.0.1:$port/health" && break
    sleep 0.1
  done
  sleep 2
  local rss private tray
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
  private=$(awk '/^Private_(Clean|Dirty):/ { s += $2 } END { print s }' "/proc/$pid/smaps_rollup")
  tray=$(grep -o 'Tray: [^(]*\|running without a tray icon' "$work/$name.log" | head -n1)
  printf '%-16s RSS %-10s private %-10s (%s)\n' "$name" "$(kib "$rss")" "$(kib "$private")" "$tray"
  kill -TERM "$pid"
  wait "$pid" || echo "tray-memory: $name exited with status $?" >&2
}

# The session bus and its panel.
dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$work/address" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/address" ] && break; sleep 0.05; done
address=$(head -n1 "$work/address")
DBUS_SESSION_BUS_ADDRESS="$address" "$build/tests/app/tolvane-test-panel" >"$work/panel.log" &
pids+=($!)
sleep 0.3

# The classic tray.
Xvfb -displayfd 3 -screen 0 400x300x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
display=":$(head -n1 "$work/display")"
DISPLAY="$display" trayer --edge top --align left --widthtype pixel --width 200 --heighttype pixel --height 32 \
  >/dev/null 2>&1 &
pids+=($!)
sleep 0.5

measure statusnotifier DBUS_SESSION_BUS_ADDRESS="$address"
measure appindicator DISPLAY="$display"
measure headless
