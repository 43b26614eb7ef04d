#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) in build-fuzz/ and runs each for a bounded
# time, starting from the seeds in tests/fuzz/corpus/<target>/. What a run learns is kept in
# build-fuzz/corpus/<target>/ for the next run; the seeds in the repository are never written.
# A crash leaves its input in build-fuzz/artifacts/<target>/ and fails the script.
# Usage: scripts/fuzz.sh [seconds per target (default 60)] [target]...
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
# A fixed seed makes the bounded run in the test suite repeatable (a slower machine runs a
# prefix of the same sequence); longer runs set FUZZ_SEED=0 for a fresh one each time.
seed=${FUZZ_SEED:-1}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] ||
  targets=(download_request_fuzz resume_state_fuzz path_rule_fuzz origin_host_fuzz request_pipeline_fuzz)

dir=build-fuzz
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DTOLVANE_FUZZ=ON -DTOLVANE_TESTS=OFF -DTOLVANE_WERROR=ON >/dev/null
ninja -C "$dir" -j"$(nproc)" "${targets[@]}"

# Leaks count as findings; UBSan already stops at the first one (-fno-sanitize-recover).
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=()
for t in "${targets[@]}"; do
  name=${t%_fuzz}
  mkdir -p "$dir/corpus/$name" "$dir/artifacts/$name" "$dir/logs"
  log="$dir/logs/$name.log"
  echo "=== fuzz: $t for ${seconds} s" >&2
  status=0
  "$dir/tests/fuzz/$t" -max_total_time="$seconds" -seed="$seed" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/$name/" "$dir/corpus/$name" "tests/fuzz/corpus/$name" >"$log" 2>&1 ||
    status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "fuzz: $t: ${runs:-?} executions in ${seconds} s, exit $status, corpus $(ls "$dir/corpus/$name" | wc -l) inputs" >&2
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log" >&2
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]} (inputs in $dir/artifacts/)" >&2
  exit 1
fi
