#!/usr/bin/env bash
# What the peer-user check costs: new connections per second, each doing one GET /health, against
# two headless bridges of the same build side by side, one checking every connection's owner (as
# shipped) and one started with BRIDGE_DEV_TRUST_LOOPBACK=1 (no check). Rounds alternate between
# the two, so a busy machine weighs on both alike; the ratio is what counts.
#
#   bench/connections.sh            (needs wrk; BENCH_BUILD, default build, holds tolvane-bridge)
#
# Env: BENCH_RUNS (3) rounds; BENCH_SECONDS (5) per wrk run; BENCH_CONNECTIONS (4) at once.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$repo/${BENCH_BUILD:-build}"
runs=${BENCH_RUNS:-3}
seconds=${BENCH_SECONDS:-5}
connections=${BENCH_CONNECTIONS:-4}
command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)" >&2; exit 2; }
[ -x "$build/tolvane-bridge" ] || { echo "no $build/tolvane-bridge" >&2; exit 2; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

port=
start_bridge() {  # name, then extra environment assignments; sets $port
  local name=$1
  shift
  port=$(free_port)
  env -u DISPLAY -u WAYLAND_DISPLAY -u BRIDGE_TLS_CERT -u BRIDGE_TLS_KEY USERPROFILE="$work/$name" \
    XDG_CONFIG_HOME="$work/$name/config" APPDATA="$work/$name/appdata" BRIDGE_PORT="$port" "$@" \
    "$build/tolvane-bridge" >/dev/null 2>"$work/$name.log" &
  pids+=($!)
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && return
    sleep 0.1
  done
  echo "the $name bridge did not start" >&2
  exit 1
}

start_bridge checked
checked=$port
start_bridge trusting BRIDGE_DEV_TRUST_LOOPBACK=1
trusting=$port

rate() {  # port: requests per second, each on a new connection; wrk's socket errors to stderr
  local out
  out=$(wrk -t1 -c"$connections" -d"${seconds}s" -H 'Connection: close' "http://127.0.0.1:$1/health")
  grep -E 'Socket errors|Non-2xx' <<<"$out" >&2 || true
  awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

printf '%-6s %14s %14s %7s\n' round checked/s unchecked/s ratio
sum_checked=0 sum_trusting=0
for round in $(seq "$runs"); do
  a=$(rate "$checked")
  b=$(rate "$trusting")
  printf '%-6s %14.0f %14.0f %7.3f\n' "$round" "$a" "$b" "$(echo "$a / $b" | bc -l)"
  sum_checked=$(echo "$sum_checked + $a" | bc -l)
  sum_trusting=$(echo "$sum_trusting + $b" | bc -l)
done
printf '%-6s %14.0f %14.0f %7.3f\n' all "$(echo "$sum_checked / $runs" | bc -l)" \
  "$(echo "$sum_trusting / $runs" | bc -l)" "$(echo "$sum_checked / $sum_trusting" | bc -l)"
# wrk closes its last connections when its time is up, some of them still waiting to be
# accepted: the checked bridge finds no owner for those and refuses them, which it logs.
