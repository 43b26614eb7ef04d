#!/usr/bin/env bash
# Compiles the Windows platform layer with the mingw-w64 cross compiler so it cannot rot,
# even though the Windows program itself is built on Windows.
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=x86_64-w64-mingw32-g++-posix
files=$(find src/platform -name '*-win32.cpp' | sort)
if [ -z "$files" ]; then
  echo "check-windows: no Windows sources yet" >&2
  exit 0
fi
for f in $files; do
  echo "check-windows: $f" >&2
  $cxx -std=c++20 -Wall -Wextra -Werror -DUNICODE -D_UNICODE -I src -fsyntax-only "$f"
done
