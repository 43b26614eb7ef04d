#!/usr/bin/env bash
# Sets up the machine with what the bridge needs (not the test tools), builds the release
# program (-O2, stripped, no tests) in build-release/ and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh build

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANE_TESTS=OFF \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_EXE_LINKER_FLAGS=-s -DCMAKE_MODULE_LINKER_FLAGS=-s "${launcher[@]}" >/dev/null
ninja -C build-release tolvane-bridge
exec ./build-release/tolvane-bridge
