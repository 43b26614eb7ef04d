#!/usr/bin/env bash
# Compiles the Windows platform layer (and the portable code above it that Windows builds
# too) with the mingw-w64 cross compiler so it cannot rot, even though the Windows program
# itself is built on Windows.
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=x86_64-w64-mingw32-g++-posix
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
mapfile -t files < <(ls src/platform/*-win32.cpp src/platform/tray/*-win32.cpp src/app/*-win32.cpp \
  src/platform/tray/tray.cpp src/platform/tray/tray-headless.cpp \
  src/platform/utf16.cpp src/platform/windows_command_line.cpp src/platform/rotating_log_file.cpp src/tls/*.cpp \
  src/common/log.cpp src/common/strings.cpp 2>/dev/null | sort)
for f in "${files[@]}"; do
  echo "check-windows: $f" >&2
  $cxx -std=c++20 -Wall -Wextra -Wpedantic -Werror -I src -c "$f" -o "$out/$(basename "$f").o"
done
echo "check-windows: ${#files[@]} files compiled" >&2
