#!/bin/sh
# Runs one browser end-to-end test file: the demo store page in Debian's Chromium (driven by
# playwright-core) or Firefox ESR (driven by puppeteer-core over WebDriver BiDi), against a real
# tolvane-bridge process.
# Usage: run.sh <test file> <tolvane-bridge executable> <build dir>
# Exits 77 (reported by ctest as skipped) when node, npm or the file's browser is missing.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
file=$1
bridge=$2
build=$3
chromium=${TOLVANE_CHROMIUM:-/usr/bin/chromium}
firefox=${TOLVANE_FIREFOX:-/usr/bin/firefox-esr}

for tool in node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool not found" >&2
    exit 77
  fi
done
case "$file" in
  firefox*) browser=$firefox package=firefox-esr ;;
  *) browser=$chromium package=chromium ;;
esac
if [ ! -x "$browser" ]; then
  echo "skipped: $browser not found (scripts/setup.sh test installs the $package package)" >&2
  exit 77
fi

# Dependencies live in the build folder, so build folders never share (or race on) one
# node_modules. Once installed for this lock file, no registry is consulted again. The test
# files of one build run at the same time, so one of them installs while the others wait.
deps=$build/tests/browser/deps
mkdir -p "$build/tests/browser"
(
  flock 9
  if [ ! -f "$deps/node_modules/playwright-core/package.json" ] ||
     [ ! -f "$deps/node_modules/puppeteer-core/package.json" ] ||
     ! cmp -s "$here/package-lock.json" "$deps/package-lock.json"; then
    mkdir -p "$deps"
    cp "$here/package.json" "$here/package-lock.json" "$deps/"
    echo "installing the browser drivers into $deps" >&2
    # Neither package brings a browser of its own; the variables guard against one anyway.
    (cd "$deps" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 PUPPETEER_SKIP_DOWNLOAD=1 \
      npm ci --no-audit --no-fund --loglevel=error)
  fi
) 9>"$build/tests/browser/deps.lock"

export NODE_PATH="$deps/node_modules"
export TOLVANE_CHROMIUM="$chromium"
export TOLVANE_FIREFOX="$firefox"
exec node "$here/$file" "$bridge" "$build"
