#!/bin/sh
# Runs the browser end-to-end test: the demo store page in Debian's Chromium, driven by
# playwright-core, against a real tolvane-bridge process.
# Usage: run.sh <tolvane-bridge executable> <build dir>
# Exits 77 (reported by ctest as skipped) when node, npm or Chromium is missing.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
bridge=$1
build=$2
chromium=${TOLVANE_CHROMIUM:-/usr/bin/chromium}

for tool in node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool not found" >&2
    exit 77
  fi
done
if [ ! -x "$chromium" ]; then
  echo "skipped: $chromium not found (scripts/setup.sh installs the chromium package)" >&2
  exit 77
fi

# Dependencies live in the build folder, so build folders never share (or race on) one
# node_modules. Once installed for this lock file, no registry is consulted again.
deps=$build/tests/browser/deps
if [ ! -f "$deps/node_modules/playwright-core/package.json" ] ||
   ! cmp -s "$here/package-lock.json" "$deps/package-lock.json"; then
  mkdir -p "$deps"
  cp "$here/package.json" "$here/package-lock.json" "$deps/"
  echo "installing playwright-core into $deps" >&2
  # playwright-core brings no browser of its own; the variable guards against one anyway.
  (cd "$deps" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi

export NODE_PATH="$deps/node_modules"
export TOLVANE_CHROMIUM="$chromium"
exec node "$here/e2e.test.js" "$bridge" "$build"
