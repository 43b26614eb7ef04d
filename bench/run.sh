#!/usr/bin/env bash
# The bridge against peer tools and against the machine's own limit, side by side in one run.
#
#   bench/run.sh [--quick] [a] [b] [c] [d] [h] [p]     (default: all of them)
#
#   a  1 GiB in 4 files, 4 MiB chunks
#   b  256 MiB in one file, 64 KiB chunks (4096 chunks)
#   c  256 MiB as one whole-file job through apiBaseURL (nginx answers /api/chunk/...)
#   d  32 MiB in 64 KiB chunks (512) over links with 20 ms and 50 ms round trips. Plain HTTP/1.1
#      at the packet level where the script runs as root: nginx in a network namespace behind a
#      veth pair delayed by netem, or without netem behind bench/tun-link.cpp; and through
#      bench/delay-link.cpp in front of nginx (named d20/d50 without a packet link, d20-relay and
#      d50-relay beside one); over TLS 1.3 as HTTP/2 and (at 20 ms) HTTP/1.1 through the delay
#      link. Before it, the delay link at 0 ms against a direct download.
#   h  b over TLS 1.3 (HTTPS), as HTTP/2 and as HTTP/1.1, from the same nginx with a test CA that
#      the bench makes; the bridge trusts it through BRIDGE_DEV_CA_FILE, the peers through
#      --ca-certificate and --cacert (never the machine's trust store)
#   p  plans of 1,000, 10,000 and 100,000 chunks of 1 KiB: the POST's reply time, the time per
#      chunk as the plan grows, and a restart with all but one chunk on record
#
# Candidates, each producing the same verified bytes on disk:
#   bridge       build/tolvane-bridge (headless, one process for the whole bench) driven as the
#                store page drives it: POST /download, then its WebSocket until "complete"
#   aria2c       4 connections, split size = chunk size (aria2c's floor is 1 MiB), a SHA-256 per
#                file that aria2c checks after the download (over TLS aria2c speaks HTTP/1.1 only)
#   curl+dgst    curl --parallel --parallel-max 4 over the chunk URLs, assembled with cat and
#                checked with `openssl dgst -sha256`
#   the work the job cannot avoid, in CPU seconds: net (curl, 4 connections, the chunk URLs to
#   /dev/null; one connection for c), sha (`openssl dgst -sha256` of the bytes) and write (4
#   parallel dd writers in the chunk size, one for c, around the page cache where the bridge
#   writes around it: bodies of 1 MiB and more)
#
# Env: BENCH_RUNS (3) rounds; BENCH_GAP (10) seconds of rest before each timed command; BENCH_WARMUP
# (1: one untimed run of each command first); BENCH_BUILD (build-bench, a Release tree; any tree
# that has built tolvane-bridge and tolvane-drive will do); BENCH_PORT (nginx's port, the bridge gets
# the next one; unset: both take free ports, so runs beside other work never collide); BENCH_KEEP=1 keeps the work folder; BENCH_TSV=<file> copies the per-run figures;
# BENCH_D_GAP (2, at most BENCH_GAP) seconds of rest before each command of d, whose 32 MiB
# leave little for the rest to settle and whose time is waiting, not work.
# --quick: tiny datasets, one round, no rest, no warm-up, no targets judged (CI runs it so the
# benchmark can't rot; it checks every candidate's output, never its time).
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/nginx.sh
source "$repo/bench/nginx.sh"

quick=0
scenarios=()
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    a | b | c | d | h | p) scenarios+=("$arg") ;;
    *) echo "usage: bench/run.sh [--quick] [a] [b] [c] [d] [h] [p]" >&2; exit 2 ;;
  esac
done
[[ ${#scenarios[@]} -eq 0 ]] && scenarios=(a b c d h p)
want() { local s; for s in "${scenarios[@]}"; do [[ "$s" == "$1" ]] && return 0; done; return 1; }

if ((quick)); then
  runs="${BENCH_RUNS:-1}" gap="${BENCH_GAP:-0}" warmup="${BENCH_WARMUP:-0}"
  a_mib=32 b_mib=4 c_mib=8 d_mib=2 plan_counts=(100 500 2000) link_check_mib=16 link_check_runs=1
else
  runs="${BENCH_RUNS:-3}" gap="${BENCH_GAP:-10}" warmup="${BENCH_WARMUP:-1}"
  a_mib=1024 b_mib=256 c_mib=256 d_mib=32 plan_counts=(1000 10000 100000) link_check_mib=256 link_check_runs=3
fi
d_gap="${BENCH_D_GAP:-2}"
awk -v a="$d_gap" -v b="$gap" 'BEGIN { exit !(a > b) }' && d_gap="$gap"

plan_chunk=1024 plan_max="${plan_counts[-1]}"
want p || plan_counts=()
a_chunk=$((4 << 20)) b_chunk=$((64 << 10))
build="${BENCH_BUILD:-$repo/build-bench}"
[[ "$build" == /* ]] || build="$repo/$build"
# A loopback port that was free a moment ago; the starts below try again if it was taken since.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
if [[ -n "${BENCH_PORT:-}" ]]; then
  port="$BENCH_PORT" bridge_port=$((BENCH_PORT + 1)) tries=1
else
  port="$(free_port)" bridge_port="$(free_port)" tries=5
fi
# nginx's TLS ports (HTTP/2 and HTTP/1.1), free ones, taken only when an HTTPS dataset runs.
h2_port="" h1_port=
base="http://127.0.0.1:$port"

for tool in nginx aria2c curl openssl python3 dd /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 2; }
done

work="$(mktemp -d /tmp/tolvane-bench.XXXXXX)"
bridge_pid=""
netns_list=()
link_pids=()
cleanup() {
  if [[ -n "$bridge_pid" ]]; then kill "$bridge_pid" 2>/dev/null || true; wait "$bridge_pid" 2>/dev/null || true; fi
  local pid
  for pid in "${link_pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  if [[ -f "$work/nginx.pid" ]]; then kill "$(cat "$work/nginx.pid")" 2>/dev/null || true; fi
  local pidfile ns
  for pidfile in "$work"/nginx-d*.pid; do [[ -f "$pidfile" ]] && kill "$(cat "$pidfile")" 2>/dev/null || true; done
  # Removing a namespace removes the device in it, and with a veth pair its peer too.
  for ns in "${netns_list[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  if [[ "${BENCH_KEEP:-0}" == 1 ]]; then echo "work folder kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

# --- build -------------------------------------------------------------------------------------
if [[ -z "${BENCH_BUILD:-}" ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANE_SANITIZE= -DTOLVANE_TESTS=OFF >/dev/null
fi
ninja -C "$build" -j2 tolvane-bridge tolvane-drive >/dev/null
drive="$build/bench/tolvane-drive"
# Without the delay link only what needs no latency runs, as without netem.
delay_link="$build/bench/tolvane-delay-link"
if want d && ! ninja -C "$build" -j2 tolvane-delay-link >"$work/delay-link-build.log" 2>&1; then
  delay_link=""
fi

# --- datasets ------------------------------------------------------------------------------------
# Deterministic and incompressible: AES-CTR of zeros under a key derived from the file's name.
make_bytes() {  # <file> <MiB>
  local key
  key="$(printf '%s' "$(basename "$1")" | openssl dgst -sha256 -r | cut -c1-32)"
  head -c $(($2 << 20)) /dev/zero | openssl enc -aes-128-ctr -nosalt -K "$key" -iv 00000000000000000000000000000000 >"$1"
}
mkdir -p "$work/www" "$work/out" "$work/home"
chmod a+rx "$work"
if want a; then
  mkdir -p "$work/www/a"
  for i in 0 1 2 3; do
    make_bytes "$work/www/a/f$i.bin" $((a_mib / 4))
    mkdir -p "$work/www/a/f$i"
    (cd "$work/www/a/f$i" && split -a 4 -d -b "$a_chunk" "../f$i.bin" c)
  done
fi
if want b || want c || want h; then
  mkdir -p "$work/www/b/chunks"
  make_bytes "$work/www/b/data.bin" "$b_mib"
  (cd "$work/www/b/chunks" && split -a 5 -d -b "$b_chunk" ../data.bin c)
fi
if want c; then
  mkdir -p "$work/www/c"
  make_bytes "$work/www/c/whole.bin" "$c_mib"
fi

# Dataset d's links at the packet level, one a round trip: a network namespace with its own nginx,
# joined to this one by a veth pair whose ends each delay by half the round trip (netem), or where
# the kernel has no netem by a pair of TUN devices with bench/tun-link.cpp between them. TCP then
# runs end to end over the delay, its handshake, slow start and windows included, as over a line.
# Without root or iproute2 there are none, and the delay link (a TCP relay) carries every round trip.
declare -A packet_base packet_kind
make_packet_link() {  # <rtt ms> <index>
  local rtt=$1 host="tvb$$h$1" peer="tvb$$n$1" ns="tolvane-bench-$$-$1" net="10.213.$(($$ % 250))"
  local one="$net.$((4 * $2 + 1))" two="$net.$((4 * $2 + 2))"
  command -v ip >/dev/null || { echo "ip missing"; return 1; }
  ip netns add "$ns" 2>&1 || return 1
  netns_list+=("$ns")
  ip netns exec "$ns" ip link set lo up || return 1
  if command -v tc >/dev/null && ip link add "$host" type veth peer name "$peer" 2>&1 &&
    ip link set "$peer" netns "$ns" &&
    tc qdisc add dev "$host" root netem delay "$((rtt / 2))ms" 2>&1 &&
    ip netns exec "$ns" tc qdisc add dev "$peer" root netem delay "$((rtt / 2))ms" 2>&1; then
    packet_kind[$rtt]=netem
  else
    ip link del "$host" 2>/dev/null || true
    [[ -x "$tun_link" ]] || { echo "no netem, and the TUN link did not build"; return 1; }
    local out="$work/tun-link-$rtt.out" i
    "$tun_link" "$ns" "$host" "$peer" "$((rtt / 2))" >"$out" 2>&1 &
    link_pids+=($!)
    for ((i = 0; i < 50; i++)); do
      grep -q '^ready' "$out" && break
      kill -0 "${link_pids[-1]}" 2>/dev/null || { cat "$out"; return 1; }
      sleep 0.1
    done
    grep -q '^ready' "$out" || { echo "the TUN link did not start"; return 1; }
    packet_kind[$rtt]="TUN link"
  fi
  ip addr add "$one/30" dev "$host" && ip link set "$host" up &&
    ip netns exec "$ns" ip addr add "$two/30" dev "$peer" &&
    ip netns exec "$ns" ip link set "$peer" up || return 1
  write_nginx_conf "$work" "$port" "$two" "nginx-d$rtt"
  ip netns exec "$ns" nginx -c "$work/nginx-d$rtt.conf" 2>&1 || return 1
  packet_base[$rtt]="http://$two:$port"
}
tun_link="$build/bench/tolvane-tun-link"
if want d; then
  ninja -C "$build" -j2 tolvane-tun-link >"$work/tun-link-build.log" 2>&1 || tun_link=""
  index=0
  for rtt in 20 50; do
    if ! make_packet_link "$rtt" "$index" >"$work/packet-link-$rtt.log" 2>&1; then
      echo "-- (d) no link at the packet level for $rtt ms ($(tail -n 1 "$work/packet-link-$rtt.log")): the delay link carries it"
      unset "packet_base[$rtt]"
    fi
    index=$((index + 1))
  done
  if [[ ${#packet_base[@]} -gt 0 || -n "$delay_link" ]]; then
    mkdir -p "$work/www/d/chunks"
    make_bytes "$work/www/d/data.bin" "$d_mib"
    (cd "$work/www/d/chunks" && split -a 5 -d -b "$b_chunk" ../data.bin c)
  else
    echo "-- (d) skipped: no link with latency could be made here (no netem, and the delay link did not build: $(tail -n 1 "$work/delay-link-build.log"))"
  fi
fi

# A test CA and a server certificate for 127.0.0.1 and localhost, both made for this run only.
make_tls() {
  local dir="$work/tls"
  mkdir -p "$dir"
  nginx -V 2>&1 | grep -q -- --with-http_ssl_module || { echo "nginx has no ssl module"; return 1; }
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=Tolvane bench CA $$" -keyout "$dir/ca.key" -out "$dir/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>&1 &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
      -keyout "$dir/server.key" -out "$dir/server.csr" 2>&1 &&
    printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "basicConstraints=CA:FALSE" \
      "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >"$dir/server.ext" &&
    openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -days 2 \
      -set_serial "0x$(openssl rand -hex 8)" -extfile "$dir/server.ext" -out "$dir/server.pem" 2>&1 || return 1
  chmod a+r "$dir/server.key" "$dir/server.pem"  # nginx's workers may run as another user
}
ca_file=""
h2_ok=0
if want h || { want d && [[ -n "$delay_link" ]]; }; then
  if make_tls >"$work/tls.log" 2>&1; then
    ca_file="$work/tls/ca.pem"
    h1_port="$(free_port)"
    if nginx -V 2>&1 | grep -q -- --with-http_v2_module; then
      h2_ok=1 h2_port="$(free_port)"
    else
      echo "-- HTTP/2 datasets skipped: nginx has no http_v2 module"
    fi
  else
    echo "-- HTTPS datasets skipped: no test CA or no TLS in nginx ($(tail -n 1 "$work/tls.log"))"
  fi
fi

# The manifests name nginx's port, so a port lost to another program is retried only before them.
for ((try = 1; ; try++)); do
  write_nginx_conf "$work" "$port" 127.0.0.1 nginx "$h2_port" "$h1_port"
  nginx -c "$work/nginx.conf" 2>"$work/nginx-start.log" && break
  if ((try >= tries)) || ! grep -q "Address already in use" "$work/nginx-start.log"; then
    cat "$work/nginx-start.log" >&2; exit 1
  fi
  port="$(free_port)" base="http://127.0.0.1:$port"
  [[ -z "$h1_port" ]] || h1_port="$(free_port)"
  [[ -z "$h2_port" ]] || h2_port="$(free_port)"
done

# A delay link in front of one of nginx's ports, its port in link_port. Not in a subshell: the
# link's PID must reach cleanup.
start_link() {  # <target port> <one-way delay ms>
  local out="$work/link-${#link_pids[@]}-$1-$2.out"
  "$delay_link" 0 "127.0.0.1:$1" "$2" >"$out" 2>&1 &
  link_pids+=($!)
  for _ in $(seq 50); do
    link_port="$(sed -n 's/^listening on 127.0.0.1://p' "$out")"
    [[ -n "$link_port" ]] && return 0
    sleep 0.1
  done
  echo "-- the delay link did not start: $(cat "$out")"
  return 1
}
link_port=""
speed() {  # <url>: curl's download speed in bytes per second
  curl -sSf ${ca_file:+--cacert "$ca_file"} -o /dev/null -w '%{speed_download}' "$1"
}

# The datasets beyond a, b and c: name, the folder of their bytes, their base URL, their round trip
# (0: none) and their title. Each has the candidates bridge, aria2c and curl+dgst.
extra=()
declare -A folder rtt_of title url_of
add_set() {  # <name> <folder> <base URL> <rtt ms> <title>
  extra+=("$1") folder[$1]=$2 url_of[$1]=$3 rtt_of[$1]=$4 title[$1]=$5
}
if want h && [[ -n "$ca_file" ]]; then
  ((h2_ok)) && add_set b-h2 b "https://127.0.0.1:$h2_port" 0 "${b_mib} MiB in one file, 64 KiB chunks, HTTPS/2 (TLS 1.3)"
  add_set b-h1 b "https://127.0.0.1:$h1_port" 0 "${b_mib} MiB in one file, 64 KiB chunks, HTTPS/1.1 (TLS 1.3)"
fi
if want d && [[ -n "$delay_link" ]]; then
  # Does the link itself hold a transfer back? Through it at 0 ms against straight from nginx.
  mkdir -p "$work/www/link"
  make_bytes "$work/www/link/check.bin" "$link_check_mib"
  chmod -R a+rX "$work/www/link"
  if start_link "$port" 0; then
    link0="$link_port"
    direct=() linked=()
    for ((i = 0; i < link_check_runs; i++)); do
      direct+=("$(speed "$base/link/check.bin")")
      linked+=("$(speed "http://127.0.0.1:$link0/link/check.bin")")
    done
    python3 - "$link_check_mib" "${direct[*]}" "${linked[*]}" <<'PY'
import statistics, sys
mib, direct, linked = sys.argv[1], [float(x) for x in sys.argv[2].split()], [float(x) for x in sys.argv[3].split()]
d, l = statistics.median(direct), statistics.median(linked)
print(f"-- delay link at 0 ms, {mib} MiB with curl: {l / 1e6:.0f} MB/s through it, {d / 1e6:.0f} MB/s direct "
      f"({l / d * 100:.0f} %; {'within' if l >= 0.9 * d else 'NOT within'} 10 %); "
      f"rounds through it: {', '.join(f'{x / 1e6:.0f}' for x in linked)}, direct: {', '.join(f'{x / 1e6:.0f}' for x in direct)}")
PY
    kill "${link_pids[-1]}" 2>/dev/null || true
    wait "${link_pids[-1]}" 2>/dev/null || true
  fi
  rm -rf "$work/www/link"
fi
if want d && [[ -d "$work/www/d" ]]; then
  for one_way in 10 25; do
    rtt=$((2 * one_way))
    # Over a packet link TCP feels the round trip as over a line; the delay link's sets stay for
    # comparison (named -relay then), since a relay spares a few long transfers their slow start.
    relayed="d$rtt"
    if [[ -n "${packet_base[$rtt]:-}" ]]; then
      add_set "d$rtt" d "${packet_base[$rtt]}" "$rtt" "${d_mib} MiB in 64 KiB chunks, ${rtt} ms round trips (${packet_kind[$rtt]}), HTTP/1.1"
      relayed="d$rtt-relay"
    fi
    if [[ -n "$delay_link" ]]; then
      start_link "$port" "$one_way" &&
        add_set "$relayed" d "http://127.0.0.1:$link_port" "$rtt" "${d_mib} MiB in 64 KiB chunks, ${rtt} ms round trips (delay link), HTTP/1.1"
    fi
    [[ -n "$delay_link" && -n "$ca_file" ]] || continue
    if ((h2_ok)); then
      start_link "$h2_port" "$one_way" &&
        add_set "d$rtt-h2" d "https://127.0.0.1:$link_port" "$rtt" "${d_mib} MiB in 64 KiB chunks, ${rtt} ms round trips (delay link), HTTPS/2"
    fi
    # HTTP/1.1 over TLS only at 20 ms: at 50 ms it would tell nothing the two above do not.
    if ((rtt == 20)); then
      start_link "$h1_port" "$one_way" &&
        add_set "d$rtt-h1" d "https://127.0.0.1:$link_port" "$rtt" "${d_mib} MiB in 64 KiB chunks, ${rtt} ms round trips (delay link), HTTPS/1.1"
    fi
  done
fi
extra_specs=()
extra_tsv="$work/extra.tsv"
: >"$extra_tsv"
for n in "${extra[@]}"; do
  extra_specs+=("$n=${folder[$n]}=${url_of[$n]}")
  mib_of="$b_mib"
  [[ "${folder[$n]}" == d ]] && mib_of="$d_mib"
  printf '%s\t%s\t%s\t%s\n' "$n" "$mib_of" "${rtt_of[$n]}" "${title[$n]}" >>"$extra_tsv"
done
# Manifests and request bodies, the peers' input files and the expected digests; the whole file
# of c is linked where the bridge will ask for it: <apiBaseURL>/api/chunk/<vendor>/<hash>/<sha256>/0.
if want p; then
  mkdir -p "$work/www/p"
  make_bytes "$work/www/p/bytes" 1
  head -c "$plan_chunk" "$work/www/p/bytes" >"$work/www/p/chunk.bin" && rm "$work/www/p/bytes"
fi
python3 "$repo/bench/dataset.py" "$work" "$base" "$(IFS=,; echo "${plan_counts[*]}")" "${extra_specs[@]}"
chmod -R a+rX "$work/www"

# --- the bridge ------------------------------------------------------------------------------------
# As a user without a desktop session runs it: the headless tray, its own home, a free port.
start_bridge() {
  env -u DISPLAY -u WAYLAND_DISPLAY -u BRIDGE_ALLOWED_ORIGINS -u BRIDGE_TLS_CERT -u BRIDGE_TLS_KEY \
    HOME="$work/home" USERPROFILE="$work/home" XDG_CONFIG_HOME="$work/home/.config" APPDATA="$work/home/.config" \
    BRIDGE_PORT="$bridge_port" BRIDGE_DEV_CA_FILE="$ca_file" "$build/tolvane-bridge" >"$work/bridge.log" 2>&1 &
  bridge_pid=$!
  # Its own start line first: another program (even another bridge) may answer on the port.
  for _ in $(seq 100); do
    if grep -q "Bridge server started on port $bridge_port" "$work/bridge.log"; then
      curl -sf "http://127.0.0.1:$bridge_port/health" >/dev/null && return 0
    fi
    grep -q -e "Failed to start server" -e "already running" "$work/bridge.log" && break
    kill -0 "$bridge_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$bridge_pid" 2>/dev/null || true
  wait "$bridge_pid" 2>/dev/null || true
  bridge_pid=""
  return 1
}
for ((try = 1; ; try++)); do
  start_bridge && break
  if ((try >= tries)); then echo "the bridge did not start:" >&2; cat "$work/bridge.log" >&2; exit 1; fi
  bridge_port="$(free_port)"
done
downloads="$work/home/Downloads/Tolvane"
sleep 2
idle_start="$(awk '/^(VmRSS|RssAnon|RssFile):/ { printf "%s ", $2 }' "/proc/$bridge_pid/status")"

proc_ticks() {  # user+system clock ticks of the given processes
  local total=0 pid f
  for pid in "$@"; do
    if [[ -r "/proc/$pid/stat" ]]; then
      f="$(sed 's/^.*) //' "/proc/$pid/stat")"
      # Fields after the command name: utime and stime are the 12th and 13th.
      total=$((total + $(echo "$f" | awk '{ print $12 + $13 }')))
    fi
  done
  echo "$total"
}
nginx_pids() { pgrep -P "$(cat "$work/nginx.pid")" | tr '\n' ' '; }
hz="$(getconf CLK_TCK)"

# --- candidates ---------------------------------------------------------------------------------
declare -A cmd
for s in a b c; do
  cmd[$s:bridge]="$drive $bridge_port $work/$s-request.json"
  cmd[$s:sha]="openssl dgst -sha256 $work/www/$s/*.bin >/dev/null"
done
cmd[a:aria2c]="aria2c -q -j1 -x4 -s4 -k4M --file-allocation=none -d . -i $work/a.aria2"
cmd[b:aria2c]="aria2c -q -j1 -x4 -s4 -k1M --file-allocation=none -d . -i $work/b.aria2"
for s in "${extra[@]}"; do
  cmd[$s:bridge]="$drive $bridge_port $work/$s-request.json"
  tls_peer=""
  [[ "${url_of[$s]}" == https:* ]] && tls_peer="--ca-certificate=$ca_file"
  cmd[$s:aria2c]="aria2c -q -j1 -x4 -s4 -k1M --file-allocation=none $tls_peer -d . -i $work/$s.aria2"
  [[ -n "$tls_peer" ]] && tls_peer="--cacert $ca_file"
  cmd[$s:curl+dgst]="curl -sSf $tls_peer --parallel --parallel-max 4 -K $work/$s-chunks.curl && sh $work/$s-assemble.sh && openssl dgst -sha256 -r data.bin | cmp -s - $work/$s-expected.txt"
done
cmd[a:curl+dgst]="curl -sSf --parallel --parallel-max 4 -K $work/a-chunks.curl && sh $work/a-assemble.sh && openssl dgst -sha256 -r f*.bin | cmp -s - $work/a-expected.txt"
cmd[b:curl+dgst]="curl -sSf --parallel --parallel-max 4 -K $work/b-chunks.curl && sh $work/b-assemble.sh && openssl dgst -sha256 -r data.bin | cmp -s - $work/b-expected.txt"
cmd[a:net]="curl -sSf --parallel --parallel-max 4 -K $work/a-null.curl"
cmd[b:net]="curl -sSf --parallel --parallel-max 4 -K $work/b-null.curl"
cmd[c:net]="curl -sSf -o /dev/null $(cat "$work/c-url.txt" 2>/dev/null || true)"
cmd[a:write]="for i in 0 1 2 3; do dd if=/dev/zero of=w\$i bs=$a_chunk count=$((a_mib / 4 * (1 << 20) / a_chunk)) oflag=direct status=none & done; wait"
cmd[b:write]="for i in 0 1 2 3; do dd if=/dev/zero of=w\$i bs=$b_chunk count=$((b_mib / 4 * (1 << 20) / b_chunk)) status=none & done; wait"
cmd[c:write]="dd if=/dev/zero of=w bs=1M count=$c_mib oflag=direct status=none"
order_a=(a:bridge a:aria2c a:curl+dgst a:net a:sha a:write)
order_b=(b:bridge b:aria2c b:curl+dgst b:net b:sha b:write)
order_c=(c:bridge c:net c:sha c:write)

check_output() {
  local key=$1 dir="$work/out"
  [[ "${key#*:}" == bridge ]] && dir="$downloads"
  case "$key" in
    a:bridge | a:aria2c | a:curl+dgst)
      for i in 0 1 2 3; do cmp -s "$dir/f$i.bin" "$work/www/a/f$i.bin" || return 1; done ;;
    b:bridge | b:aria2c | b:curl+dgst) cmp -s "$dir/data.bin" "$work/www/b/data.bin" ;;
    c:bridge) cmp -s "$dir/whole.bin" "$work/www/c/whole.bin" ;;
    *:bridge | *:aria2c | *:curl+dgst) cmp -s "$dir/data.bin" "$work/www/${folder[${key%%:*}]}/data.bin" ;;
    *) return 0 ;;
  esac
}

tsv="$work/results.tsv"
printf 'dataset\tcandidate\tround\twall_s\tcpu_s\tpeak_rss_kib\tnginx_cpu_s\tload1\n' >"$tsv"

time_one() {  # <key> <round>; round 0 is the untimed warm-up
  local key=$1 round=$2 name=${1#*:} ds=${1%%:*} rest=$gap
  rm -rf "$work/out" "$downloads" && mkdir -p "$work/out" && sync
  [[ "${rtt_of[$ds]:-0}" == 0 ]] || rest=$d_gap
  sleep "$rest"
  # Then every file that the candidate may be served is read again (the chunk files too), so that
  # each finds them in the page cache: a kernel may page out the cache it judges cold meanwhile,
  # and nginx would read those pages back from the disk in the timed part, a wait that the
  # fastest candidate feels most.
  find "$work/www/${folder[$ds]:-$ds}" -type f -exec cat {} + >/dev/null
  local load t0 t1 ng0 ng1 br0 br1 rss cpu status=0
  load="$(cut -d' ' -f1 /proc/loadavg)"
  local ngx
  ngx="$(nginx_pids)"
  # shellcheck disable=SC2086
  ng0="$(proc_ticks $ngx)"
  if [[ "$name" == bridge ]]; then
    echo 5 >"/proc/$bridge_pid/clear_refs"  # restarts the peak-RSS count
    br0="$(proc_ticks "$bridge_pid")"
  fi
  t0="$(date +%s%N)"
  (cd "$work/out" && /usr/bin/time -f '%M %U %S' -o "$work/time.txt" bash -c "${cmd[$key]}" >"$work/cmd.out" 2>"$work/err.txt") || status=$?
  t1="$(date +%s%N)"
  # shellcheck disable=SC2086
  ng1="$(proc_ticks $ngx)"
  if ((status != 0)); then
    echo "FAILED: $key (round $round): $(tail -n 3 "$work/err.txt")" >&2
    return 1
  fi
  if ! check_output "$key"; then echo "WRONG OUTPUT: $key (round $round)" >&2; return 1; fi
  read -r rss user sys <"$work/time.txt"
  cpu="$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')"
  if [[ "$name" == bridge ]]; then
    br1="$(proc_ticks "$bridge_pid")"
    cpu="$(awk -v a="$br0" -v b="$br1" -v hz="$hz" -v d="$cpu" 'BEGIN { printf "%.2f", (b - a) / hz + d }')"
    rss="$(awk '/^VmHWM:/ { print $2 }' "/proc/$bridge_pid/status")"
  fi
  local wall ngcpu
  wall="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')"
  ngcpu="$(awk -v a="$ng0" -v b="$ng1" -v hz="$hz" 'BEGIN { printf "%.2f", (b - a) / hz }')"
  printf '  %-12s round %d: %7.3f s  cpu %6.2f s  peak RSS %7d KiB  nginx cpu %5.2f s  load %s\n' \
    "$key" "$round" "$wall" "$cpu" "$rss" "$ngcpu" "$load"
  if ((round > 0)); then
    printf '%s\t%s\t%d\t%s\t%s\t%s\t%s\t%s\n' "${key%%:*}" "$name" "$round" "$wall" "$cpu" "$rss" "$ngcpu" "$load" >>"$tsv"
  fi
}

# Every command once untimed, then rounds in which the first command rotates, so that no command
# always follows the same neighbour. Ratios are taken per round and reported as medians.
run_dataset() {  # <key>...
  local order=("$@")
  local n=${#order[@]} r k
  if [[ "$warmup" == 1 ]]; then
    echo "-- warm-up"
    for k in "${order[@]}"; do time_one "$k" 0; done
  fi
  for ((r = 1; r <= runs; r++)); do
    for ((k = 0; k < n; k++)); do time_one "${order[(k + r - 1) % n]}" "$r"; done
  done
}

cpu_model="$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)"
sha_ext="no"
grep -qw sha_ni /proc/cpuinfo && sha_ext="yes (sha_ni)"
echo "== $(date -u '+%Y-%m-%d %H:%M UTC')$( ((quick)) && echo ', QUICK')"
echo "   cpu: $cpu_model, $(nproc) cores, SHA extensions: $sha_ext, memory $(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
echo "   kernel $(uname -r); $(nginx -v 2>&1 | sed 's/^nginx version: //'); $(aria2c --version | head -n1);" \
  "$(curl --version | head -n1 | cut -d' ' -f1-2); $(openssl version | cut -d' ' -f1-2)"
echo "   runs=$runs gap=${gap}s (d: ${d_gap}s) warm-up=$warmup; a=${a_mib} MiB, b=${b_mib} MiB, c=${c_mib} MiB, d=${d_mib} MiB; load $(cut -d' ' -f1-3 /proc/loadavg)"

if want a; then echo "-- (a) ${a_mib} MiB in 4 files, 4 MiB chunks"; run_dataset "${order_a[@]}"; fi
if want b; then echo "-- (b) ${b_mib} MiB in one file, 64 KiB chunks"; run_dataset "${order_b[@]}"; fi
if want c; then echo "-- (c) ${c_mib} MiB as one whole-file job"; run_dataset "${order_c[@]}"; fi
for s in "${extra[@]}"; do
  echo "-- ($s) ${title[$s]}"
  run_dataset "$s:bridge" "$s:aria2c" "$s:curl+dgst"
done

# Plans of many small chunks. The restart finds the record of all chunks but the last and their
# bytes on disk; its one chunk request is logged by nginx, whose time against the POST's first
# byte is the restart's cost.
plan_tsv="$work/plans.tsv"
printf 'what\tchunks\tround\treply_s\trun_s\tcpu_s\tfirst_s\n' >"$plan_tsv"
restart_log="$work/nginx-restart.log"
drive_plan() {  # <plan|restart> <chunks> <round>
  local what=$1 n=$2 round=$3 name out br0 br1 status=0 run_s type reply_s cpu post_at first_s=-
  name="$([[ "$what" == plan ]] && echo p || echo r)$n"
  rm -rf "$downloads" && mkdir -p "$downloads"
  if [[ "$what" == restart ]]; then
    cp "$work/$name-resume.json" "$downloads/.download_bench_$name.json"
    head -c $(((n - 1) * plan_chunk)) "$work/p-expected-$plan_max.bin" >"$downloads/$name.bin"
    : >"$restart_log"  # nginx appends to it
  fi
  sync
  sleep "$gap"
  br0="$(proc_ticks "$bridge_pid")"
  out="$("$drive" "$bridge_port" "$work/$name-request.json" 2>"$work/err.txt")" || status=$?
  br1="$(proc_ticks "$bridge_pid")"
  if ((status != 0)); then echo "FAILED: $what of $n chunks (round $round): $(tail -n 3 "$work/err.txt")" >&2; return 1; fi
  if [[ "$(stat -c %s "$downloads/$name.bin")" != $((n * plan_chunk)) ]] ||
    ! cmp -s -n $((n * plan_chunk)) "$downloads/$name.bin" "$work/p-expected-$plan_max.bin"; then
    echo "WRONG OUTPUT: $what of $n chunks (round $round)" >&2
    return 1
  fi
  read -r run_s type _ reply_s post_at <<<"$out"
  cpu="$(awk -v a="$br0" -v b="$br1" -v hz="$hz" 'BEGIN { printf "%.2f", (b - a) / hz }')"
  if [[ "$what" == restart ]]; then
    # nginx's clock and the driver's are the same wall clock.
    first_s="$(awk -v t="$post_at" 'NR == 1 { printf "%.3f", $1 - t }' "$restart_log")"
    [[ -n "$first_s" ]] || { echo "FAILED: the restart's chunk request is not in nginx's log" >&2; return 1; }
  fi
  printf '  %-7s %6d chunks round %d: POST reply %6.3f s, run %7.3f s (%s), cpu %6.2f s%s\n' \
    "$what" "$n" "$round" "$reply_s" "$run_s" "$type" "$cpu" \
    "$([[ "$first_s" == - ]] || echo ", first chunk answered at $first_s s")"
  printf '%s\t%d\t%d\t%s\t%s\t%s\t%s\n' "$what" "$n" "$round" "$reply_s" "$run_s" "$cpu" "$first_s" >>"$plan_tsv"
}
if want p; then
  echo "-- (p) plans of ${plan_counts[*]} chunks of $plan_chunk bytes"
  for ((r = 1; r <= runs; r++)); do
    for n in "${plan_counts[@]}"; do drive_plan plan "$n" "$r"; done
    drive_plan restart "$plan_max" "$r"
  done
fi

sleep 2
idle_end="$(awk '/^(VmRSS|RssAnon|RssFile):/ { printf "%s ", $2 }' "/proc/$bridge_pid/status")"
[[ -n "${BENCH_TSV:-}" ]] && cp "$tsv" "$BENCH_TSV"
python3 "$repo/bench/report.py" "$tsv" "$quick" "$a_mib" "$b_mib" "$c_mib" "$idle_start" "$idle_end" "$(nproc)" \
  "$plan_tsv" "$extra_tsv"
