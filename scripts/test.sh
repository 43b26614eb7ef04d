#!/usr/bin/env bash
# Sets up the machine, then builds and runs the whole test suite three times: a normal
# build (then its Debian package is built, installed, run and removed: scripts/package-check.sh),
# one under AddressSanitizer+UBSan and one under ThreadSanitizer; then it cross-builds
# the Windows program, its tests and its installer and runs them under Wine, runs the
# benchmark on tiny datasets with the normal build (every candidate's output is checked, no
# time is), and runs each libFuzzer target for half a minute (scripts/fuzz.sh).
# Usage: scripts/test.sh [normal|asan|tsan|windows|bench|fuzz]...   (default: all of them)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh test

jobs=$(nproc)

# Compiled objects are kept outside the clone (ccache's own folder under ~/.cache), so a
# machine that runs the suite again compiles only what changed; the base folder lets another
# clone's path hit the same entries. CMake reads the launcher when a build folder is new.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-12G}
fi
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(normal bench asan tsan windows fuzz)

# Each build is a preset of CMakePresets.json, which says where it goes and how it is
# compiled; here it only gets warnings as errors and its run-time options.
# A fourth argument passes more options to ctest.
run_suite() {
  local preset=$1 dir=$2 wrap=$3 select=${4:-}
  echo "=== ${dir}: configure and build" >&2
  cmake --preset "$preset" -DTOLVANE_WERROR=ON >/dev/null
  ninja -C "$dir" -j"$jobs"
  echo "=== ${dir}: tests" >&2
  (cd "$dir" && $wrap ctest -j"$jobs" --output-on-failure --timeout 300 $select)
}

# Newer kernels randomise mappings more than gcc 12's ThreadSanitizer expects; without
# ASLR its runtime starts everywhere.
tsan_wrap() {
  local probe
  probe=$(mktemp -d)
  printf '#include <thread>\nint x; int main(){ std::thread t([]{ x = 1; }); t.join(); return 0; }\n' >"$probe/p.cpp"
  g++ -fsanitize=thread "$probe/p.cpp" -o "$probe/p" 2>/dev/null
  if "$probe/p" >/dev/null 2>&1; then echo ""; else echo "setarch $(uname -m) -R"; fi
  rm -rf "$probe"
}

# The Windows program and its test programs under Wine, in one Wine prefix kept in the build
# folder; a persistent wineserver saves every test program the prefix's start-up.
run_windows() {
  echo "=== build-windows: configure and build" >&2
  ./scripts/build-windows.sh all installer
  local wine_run=$PWD/build-windows/wine-run.sh
  export TOLVANE_WINEPREFIX=$PWD/build-windows/wineprefix
  "$wine_run" wineboot -i >/dev/null 2>&1
  # The prefix's registry reaches the disk when its wineserver ends; until then wine-run.sh
  # would take the prefix for unmade and make it again under the first test programs.
  WINEPREFIX=$TOLVANE_WINEPREFIX wineserver -w
  WINEPREFIX=$TOLVANE_WINEPREFIX wineserver -p
  # The first program of a new wineserver brings up Wine's own services; started alone it
  # takes a few seconds, started beside the first test programs it left one of them hanging.
  timeout 120 "$wine_run" cmd /c exit 0
  trap 'WINEPREFIX=$TOLVANE_WINEPREFIX wineserver -k || true' EXIT
  echo "=== build-windows: tests under Wine" >&2
  # Wine names the program behind a client socket only part of the time (under load some of
  # the test programs' own connections were refused as another user's), so the test programs
  # run with the development switch that serves every local program, as the scripts below do.
  # Unset at the end: a stage after this one must test the bridge as users run it.
  export BRIDGE_DEV_TRUST_LOOPBACK=1
  # Now and then under Wine a WebSocket test was left waiting; the broadcast rounds then waited
  # on a std::latch, whose wait under Wine was seen to hang, and no longer do. Until a longer
  # record shows the hang gone, such a test gets up to two more runs. A failure that repeats
  # still fails the stage.
  (cd build-windows && ctest -j"$jobs" --output-on-failure --timeout 300 --repeat until-pass:3)
  echo "=== build-windows: the program under Wine" >&2
  python3 scripts/windows-scenario.py build-windows
  echo "=== build-windows: the tray under Wine on an X display" >&2
  python3 scripts/windows-tray.py build-windows
  echo "=== build-windows: no console window for a notification, the system proxy" >&2
  python3 scripts/windows-console.py build-windows
  python3 scripts/windows-proxy.py build-windows
  echo "=== build-windows: the installer under Wine" >&2
  python3 scripts/windows-installer.py build-windows
  WINEPREFIX=$TOLVANE_WINEPREFIX wineserver -k || true
  trap - EXIT
  unset BRIDGE_DEV_TRUST_LOOPBACK
}

for stage in "${stages[@]}"; do
  case "$stage" in
    normal)
      run_suite release build ""
      ./scripts/package-check.sh build ;;
    asan)
      export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
      export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
      # The browser tests labelled browser-extra try the page, not more of the bridge: the
      # normal build runs them, the sanitizer builds leave them out.
      run_suite asan-ubsan build-asan "" "-LE browser-extra" ;;
    tsan)
      export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp"
      run_suite tsan build-tsan "$(tsan_wrap)" "-LE browser-extra" ;;
    windows) run_windows ;;
    bench)
      echo "=== bench: quick run with the normal build" >&2
      cmake --preset release -DTOLVANE_WERROR=ON >/dev/null
      ninja -C build -j"$jobs" tolvane-bridge tolvane-drive
      BENCH_BUILD=build bench/run.sh --quick ;;
    fuzz) ./scripts/fuzz.sh 30 ;;
    *) echo "unknown stage: $stage" >&2; exit 2 ;;
  esac
done
echo "=== all stages passed: ${stages[*]}" >&2
