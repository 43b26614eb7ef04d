#!/usr/bin/env bash
# Measures the download engine against its performance targets, with the peers timed in the
# same run, interleaved round by round, and prints ratios:
#   a  BENCH_A_MIB (1024) MiB in 4 files, 4 MiB chunks: engine vs `aria2c -x4` (fetch + verify)
#      and vs the machine's bound (curl, 4 files in parallel to /dev/null, and to files)
#   b  BENCH_B_MIB (256) MiB in 64 KiB chunks: engine vs aria2c (one digest per chunk) and vs
#      curl in parallel + `openssl dgst -sha256` over the fetched chunks
#   c  max RSS of every timed command (the engine's against 4 chunk bodies + 20 MiB), and the
#      idle RSS of the headless tray app 2 s after start (VmRSS, RssAnon)
#
#   bench/targets.sh [a] [b] [c]     (default: all three)
#
# Env: BENCH_RUNS (3) rounds per scenario; BENCH_GAP (10) seconds of rest before each timed
# command (memory the guest has just freed is slow to touch again, so runs are spaced);
# BENCH_A_MIB / BENCH_B_MIB for quick runs (a: multiple of 16, b: multiple of 1);
# BENCH_WARMUP=0 skips the untimed first run of each command (outputs are still checked);
# BENCH_PORT (18766); BENCH_KEEP=1 keeps the work folder; BENCH_TSV=<file> copies the raw
# per-run figures there. Needs nginx, aria2c, curl, openssl, python3, /usr/bin/time (GNU).
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/nginx.sh
source "$repo/bench/nginx.sh"
build="$repo/build-bench"
runs="${BENCH_RUNS:-3}"
gap="${BENCH_GAP:-10}"
a_mib="${BENCH_A_MIB:-1024}"
b_mib="${BENCH_B_MIB:-256}"
port="${BENCH_PORT:-18766}"
base="http://127.0.0.1:$port"

scenarios=("$@")
[[ ${#scenarios[@]} -eq 0 ]] && scenarios=(a b c)
want() { local s; for s in "${scenarios[@]}"; do [[ "$s" == "$1" ]] && return 0; done; return 1; }

if (( a_mib % 16 != 0 || a_mib < 16 )); then
  echo "BENCH_A_MIB must be a multiple of 16 (4 files of whole 4 MiB chunks)" >&2
  exit 2
fi
for tool in nginx aria2c curl openssl python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (see scripts/setup.sh)" >&2; exit 2; }
done

work="$(mktemp -d /tmp/tolvane-targets.XXXXXX)"
app_pid=""
cleanup() {
  if [[ -n "$app_pid" ]]; then kill "$app_pid" 2>/dev/null || true; fi
  if [[ -f "$work/nginx.pid" ]]; then kill "$(cat "$work/nginx.pid")" 2>/dev/null || true; fi
  if [[ "${BENCH_KEEP:-0}" == 1 ]]; then echo "work folder kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

echo "== $(date -u '+%Y-%m-%d %H:%M UTC'), load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores," \
  "runs=$runs gap=${gap}s a=${a_mib}MiB b=${b_mib}MiB"

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANE_SANITIZE= -DTOLVANE_TESTS=OFF >/dev/null
targets=(tolvane-fetch)
want c && targets+=(tolvane-bridge)
ninja -C "$build" -j2 "${targets[@]}" >/dev/null
fetch="$build/src/download/tolvane-fetch"

mkdir -p "$work/www" "$work/out"
chmod a+rx "$work"
write_nginx_conf "$work" "$port"

# Data: whole files for the peers, the same bytes split into chunk files for the engine (it
# fetches each chunk's URL whole). Manifests, aria2c input files, a curl config and the
# expected `openssl dgst -r` listing are written next to them.
if want a; then
  mkdir -p "$work/www/a"
  for i in 0 1 2 3; do
    head -c $(((a_mib / 4) << 20)) /dev/urandom >"$work/www/a/f$i.bin"
    mkdir -p "$work/www/a/f$i.chunks"
    (cd "$work/www/a/f$i.chunks" && split -a 4 -d -b 4M "../f$i.bin" c)
  done
fi
if want b; then
  mkdir -p "$work/www/b/chunks"
  head -c $((b_mib << 20)) /dev/urandom >"$work/www/b/data.bin"
  (cd "$work/www/b/chunks" && split -a 5 -d -b 64K ../data.bin c)
  (cd "$work/www/b/chunks" && openssl dgst -sha256 -r c* >"$work/b-expected.txt")
fi
chmod -R a+rX "$work/www"
nginx -c "$work/nginx.conf"

python3 - "$work" "$base" <<'PY'
import hashlib, json, os, sys
work, base = sys.argv[1], sys.argv[2]
www = os.path.join(work, "www")

def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()

def chunks(folder, rel):
    out, off = [], 0
    for part in sorted(os.listdir(folder)):
        p = os.path.join(folder, part)
        n = os.path.getsize(p)
        out.append({"off": off, "len": n, "sha256": sha(p), "url": f"{base}/{rel}/{part}"})
        off += n
    return out

if os.path.isdir(os.path.join(www, "a")):
    files, aria, curl = [], [], []
    for i in range(4):
        p = os.path.join(www, "a", f"f{i}.bin")
        digest = sha(p)
        files.append({"path": f"f{i}.bin", "size": os.path.getsize(p), "sha256": digest,
                      "chunks": chunks(os.path.join(www, "a", f"f{i}.chunks"), f"a/f{i}.chunks")})
        aria.append(f"{base}/a/f{i}.bin\n  out=f{i}.bin\n  checksum=sha-256={digest}\n")
        curl.append(f"url = \"{base}/a/f{i}.bin\"\n")
    json.dump({"productId": "bench", "version": "a", "files": files},
              open(os.path.join(work, "a.json"), "w"))
    open(os.path.join(work, "a.aria2"), "w").write("".join(aria))
    open(os.path.join(work, "a-null.curl"), "w").write(
        "".join(c + "output = \"/dev/null\"\n" for c in curl))
    open(os.path.join(work, "a-files.curl"), "w").write(
        "".join(c + f"output = \"f{i}.bin\"\n" for i, c in enumerate(curl)))

if os.path.isdir(os.path.join(www, "b")):
    p = os.path.join(www, "b", "data.bin")
    cs = chunks(os.path.join(www, "b", "chunks"), "b/chunks")
    json.dump({"productId": "bench", "version": "b", "files": [
        {"path": "data.bin", "size": os.path.getsize(p), "sha256": sha(p), "chunks": cs}]},
        open(os.path.join(work, "b.json"), "w"))
    aria, curl = [], []
    for c in cs:
        name = c["url"].rsplit("/", 1)[1]
        aria.append(f"{c['url']}\n  out={name}\n  checksum=sha-256={c['sha256']}\n")
        curl.append(f"url = \"{c['url']}\"\noutput = \"{name}\"\n")
    open(os.path.join(work, "b.aria2"), "w").write("".join(aria))
    open(os.path.join(work, "b.curl"), "w").write("".join(curl))
PY

# The commands run in $work/out (emptied before every run). Peers that verify fail the run
# on a wrong digest, as the engine does.
declare -A cmd
cmd[a:engine]="$fetch $work/a.json ."
cmd[a:aria2c-x4]="aria2c -q -x4 -s4 -j4 --file-allocation=none -d . -i $work/a.aria2"
cmd[a:bound-curl-null]="curl -sSf --parallel --parallel-max 4 -K $work/a-null.curl"
cmd[a:bound-curl-files]="curl -sSf --parallel --parallel-max 4 -K $work/a-files.curl"
cmd[b:engine]="$fetch $work/b.json ."
cmd[b:aria2c-j4]="aria2c -q -j4 -x1 --file-allocation=none -d . -i $work/b.aria2"
cmd[b:curl-p4+openssl]="curl -sSf --parallel --parallel-max 4 -K $work/b.curl && openssl dgst -sha256 -r c* | cmp -s - $work/b-expected.txt"
order_a=(a:engine a:aria2c-x4 a:bound-curl-null a:bound-curl-files)
order_b=(b:engine b:aria2c-j4 b:curl-p4+openssl)

tsv="$work/results.tsv"
printf 'scenario\tcommand\tround\twall_s\tmaxrss_kib\tuser_s\tsys_s\tload1\n' >"$tsv"

# Outputs are checked after the timed part of a run, so checking costs no one.
check_output() {
  case "$1" in
    a:engine | a:aria2c-x4 | a:bound-curl-files)
      for i in 0 1 2 3; do cmp -s "$work/out/f$i.bin" "$work/www/a/f$i.bin" || return 1; done ;;
    b:engine) cmp -s "$work/out/data.bin" "$work/www/b/data.bin" ;;
    *) return 0 ;;
  esac
}

time_one() {  # <key> <round>; round 0 is the untimed warm-up
  local key="$1" round="$2"
  rm -rf "$work/out" && mkdir -p "$work/out" && sync
  sleep "$gap"
  local load t0 t1
  load="$(cut -d' ' -f1 /proc/loadavg)"
  t0="$(date +%s%N)"
  if ! (cd "$work/out" && /usr/bin/time -f '%M %U %S' -o "$work/time.txt" bash -c "${cmd[$key]}" >/dev/null 2>"$work/err.txt"); then
    echo "FAILED: $key (round $round): $(tail -n 3 "$work/err.txt")" >&2
    return 1
  fi
  t1="$(date +%s%N)"
  if ! check_output "$key"; then echo "WRONG OUTPUT: $key (round $round)" >&2; return 1; fi
  read -r rss user sys <"$work/time.txt"
  local wall
  wall="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')"
  printf '  %-22s round %d: %7.3f s  maxrss %6d KiB  load %s\n' "$key" "$round" "$wall" "$rss" "$load"
  (( round > 0 )) && printf '%s\t%s\t%d\t%s\t%s\t%s\t%s\t%s\n' "${key%%:*}" "${key#*:}" "$round" "$wall" "$rss" "$user" "$sys" "$load" >>"$tsv"
  return 0
}

# Every command once untimed, then rounds in which the start rotates, so no command always
# follows the same neighbour; ratios are taken per round (pairs) and as medians.
run_scenario() {
  local -n order="$1"
  local n=${#order[@]} r k
  if [[ "${BENCH_WARMUP:-1}" == 1 ]]; then
    echo "-- warm-up"
    for k in "${order[@]}"; do time_one "$k" 0; done
  fi
  for ((r = 1; r <= runs; r++)); do
    for ((k = 0; k < n; k++)); do time_one "${order[(k + r - 1) % n]}" "$r"; done
  done
}

if want a; then echo "-- (a) ${a_mib} MiB, 4 files, 4 MiB chunks"; run_scenario order_a; fi
if want b; then echo "-- (b) ${b_mib} MiB, 64 KiB chunks"; run_scenario order_b; fi

idle=""
if want c; then
  # The tray app as a user without a desktop session starts it: headless stand-in tray, its
  # own home and config, a free port.
  mkdir -p "$work/home"
  app_port=$((port + 1))
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
    BRIDGE_PORT="$app_port" "$build/tolvane-bridge" >"$work/app.log" 2>&1 &
  app_pid=$!
  sleep 2
  if [[ -r /proc/$app_pid/status ]]; then
    vm="$(awk '/^VmRSS:/ { print $2 }' /proc/$app_pid/status)"
    anon="$(awk '/^RssAnon:/ { print $2 }' /proc/$app_pid/status)"
    file="$(awk '/^RssFile:/ { print $2 }' /proc/$app_pid/status)"
    idle="$vm $anon $file"
    echo "-- (c) idle tray app after 2 s: VmRSS $vm KiB, RssAnon $anon KiB, RssFile $file KiB (port $app_port)"
  else
    echo "-- (c) the tray app exited within 2 s; its log:" >&2
    cat "$work/app.log" >&2
  fi
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
fi

[[ -n "${BENCH_TSV:-}" ]] && cp "$tsv" "$BENCH_TSV"

python3 - "$tsv" "$a_mib" "$b_mib" "$idle" <<'PY'
import csv, statistics, sys
rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
size = {"a": float(sys.argv[2]), "b": float(sys.argv[3])}
chunk_kib = {"a": 4096, "b": 64}
idle = sys.argv[4].split()

def by(scn):
    out = {}
    for r in rows:
        if r["scenario"] == scn:
            out.setdefault(r["command"], {})[int(r["round"])] = r
    return out

def pairs(res, num, den):
    """Per-round ratio den_time / num_time (for engine vs peer: its throughput ratio)."""
    rs = sorted(set(res[num]) & set(res[den]))
    return [float(res[den][r]["wall_s"]) / float(res[num][r]["wall_s"]) for r in rs]

def report(scn, comparisons):
    res = by(scn)
    if not res:
        return
    print(f"\n({scn}) {size[scn]:.0f} MiB, {chunk_kib[scn]} KiB chunks; loads during runs: "
          f"{min(float(r['load1']) for c in res.values() for r in c.values()):.2f}-"
          f"{max(float(r['load1']) for c in res.values() for r in c.values()):.2f}")
    for name, rs in res.items():
        walls = [float(r["wall_s"]) for r in rs.values()]
        rss = max(int(r["maxrss_kib"]) for r in rs.values())
        cpu = statistics.median(float(r["user_s"]) + float(r["sys_s"]) for r in rs.values())
        sysm = statistics.median(float(r["sys_s"]) for r in rs.values())
        med = statistics.median(walls)
        print(f"  {name:20s} median {med:7.3f} s ({size[scn] / med:6.0f} MiB/s)  "
              f"min {min(walls):7.3f}  max {max(walls):7.3f}  cpu {cpu:6.2f} s (sys {sysm:5.2f})  "
              f"max RSS {rss / 1024:6.1f} MiB")
    fastest = None
    for label, num, den, target, higher in comparisons:
        if num not in res or den not in res:
            continue
        p = pairs(res, num, den)
        med = statistics.median(p)
        ok = med >= target if higher else med <= target
        print(f"  {label}: {med:.2f}x (per round {', '.join(f'{x:.2f}' for x in p)}; "
              f"target {'>=' if higher else '<='} {target:.2f}x: {'met' if ok else 'NOT met'})")
        if higher and num == "engine":
            fastest = med if fastest is None else min(fastest, med)
    if scn == "b" and fastest is not None:
        print(f"  => engine vs the fastest verifying peer: {fastest:.2f}x "
              f"(target >= 1.50x: {'met' if fastest >= 1.5 else 'NOT met'})")
    if "engine" in res:
        rss = max(int(r["maxrss_kib"]) for r in res["engine"].values()) / 1024
        budget = 4 * chunk_kib[scn] / 1024 + 20
        print(f"  engine peak RSS {rss:.1f} MiB vs 4 chunk bodies + 20 MiB = {budget:.1f} MiB: "
              f"{'met' if rss <= budget else 'NOT met'}")

# (label, num, den, target, higher_is_better); the ratio is den's time / num's time.
report("a", [
    ("engine vs aria2c -x4 (throughput ratio)", "engine", "aria2c-x4", 1.8, True),
    ("engine time / bound (curl x4 -> /dev/null)", "bound-curl-null", "engine", 1.3, False),
    ("engine time / curl x4 -> files (bound with disk writes)", "bound-curl-files", "engine", 1.3, False),
])
report("b", [
    ("engine vs aria2c -j4 (throughput ratio)", "engine", "aria2c-j4", 1.5, True),
    ("engine vs curl -Z4 + openssl dgst (throughput ratio)", "engine", "curl-p4+openssl", 1.5, True),
])
if len(idle) == 3:
    vm, anon, file = (int(x) for x in idle)
    print(f"\n(c) idle tray app (headless, 2 s): VmRSS {vm / 1024:.1f} MiB "
          f"(RssAnon {anon / 1024:.1f} MiB, RssFile {file / 1024:.1f} MiB, mostly shared libraries); "
          f"target < 10 MiB RSS: {'met' if vm < 10 * 1024 else 'NOT met'}")
PY
