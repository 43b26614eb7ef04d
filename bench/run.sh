#!/usr/bin/env bash
# Per-chunk cost of the download engine: 256 MiB fetched as 4096 chunks of 64 KiB against
# the same bytes as 64 chunks of 4 MiB, both from a local nginx; with BENCH_PEERS=1 also
# aria2c fetching and verifying the 64 KiB chunks with four connections. Prints ratios;
# absolute times on shared machines mean little.
#
#   bench/run.sh [runs]        (default 5; needs nginx, hyperfine, python3; aria2c for peers)
set -euo pipefail

runs="${1:-5}"
repo="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/nginx.sh
source "$repo/bench/nginx.sh"
build="$repo/build-bench"
work="$(mktemp -d /tmp/tolvane-bench.XXXXXX)"
port="${BENCH_PORT:-18765}"
size_mib=256

cleanup() {
  if [[ -f "$work/nginx.pid" ]]; then kill "$(cat "$work/nginx.pid")" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANE_SANITIZE= -DTOLVANE_TESTS=OFF >/dev/null
ninja -C "$build" -j2 tolvane-fetch >/dev/null
fetch="$build/src/download/tolvane-fetch"

mkdir -p "$work/www/c64k" "$work/www/c4m"
head -c $((size_mib << 20)) /dev/urandom >"$work/data.bin"
(cd "$work/www/c64k" && split -a 4 -d -b 64K "$work/data.bin" c)
(cd "$work/www/c4m" && split -a 4 -d -b 4M "$work/data.bin" c)
chmod -R a+rX "$work"

write_nginx_conf "$work" "$port"
nginx -c "$work/nginx.conf"

# Manifests (one file, all chunks) and an aria2c input file with a digest per chunk.
python3 - "$work" "$port" <<'PY'
import hashlib, json, os, sys
work, port = sys.argv[1], sys.argv[2]
total = os.path.getsize(os.path.join(work, "data.bin"))
for name in ("c64k", "c4m"):
    folder = os.path.join(work, "www", name)
    chunks, off, aria = [], 0, []
    for part in sorted(os.listdir(folder)):
        data = open(os.path.join(folder, part), "rb").read()
        digest = hashlib.sha256(data).hexdigest()
        url = f"http://127.0.0.1:{port}/{name}/{part}"
        chunks.append({"off": off, "len": len(data), "sha256": digest, "url": url})
        aria.append(f"{url}\n  out={part}\n  checksum=sha-256={digest}\n")
        off += len(data)
    manifest = {"productId": "bench", "version": name, "files": [
        {"path": "data.bin", "size": total, "sha256": "", "chunks": chunks}]}
    json.dump(manifest, open(os.path.join(work, f"{name}.json"), "w"))
    open(os.path.join(work, f"{name}.aria2"), "w").write("".join(aria))
PY

# One verified run of each before timing.
"$fetch" "$work/c64k.json" "$work/out" >/dev/null
cmp "$work/out/data.bin" "$work/data.bin"
rm -rf "$work/out"

peers=()
if [[ "${BENCH_PEERS:-0}" == 1 ]]; then
  peers=(-n "aria2c -j4 64 KiB, verified" "aria2c -q -j4 -x1 --file-allocation=none -d $work/out -i $work/c64k.aria2")
fi
hyperfine --runs "$runs" --warmup 1 --export-json "$work/result.json" \
  --prepare "rm -rf $work/out && mkdir -p $work/out && sync" \
  -n "4096 x 64 KiB" "$fetch $work/c64k.json $work/out" \
  -n "64 x 4 MiB" "$fetch $work/c4m.json $work/out" \
  "${peers[@]}"

python3 - "$work/result.json" "$size_mib" <<'PY'
import json, sys
res = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
mib = float(sys.argv[2])
small, big = res["4096 x 64 KiB"], res["64 x 4 MiB"]
print()
print(f"median time ratio 4096 x 64 KiB / 64 x 4 MiB: {small['median'] / big['median']:.2f}")
aria = res.get("aria2c -j4 64 KiB, verified")
if aria:
    print(f"throughput 4096 x 64 KiB vs aria2c on the same chunks: {aria['median'] / small['median']:.2f}x")
for name, r in res.items():
    print(f"  {name}: median {r['median']:.3f} s ({mib / r['median']:.0f} MiB/s), stddev {(r['stddev'] or 0):.3f} s")
PY
