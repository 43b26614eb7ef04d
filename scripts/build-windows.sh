#!/usr/bin/env bash
# Builds the Windows program on Linux: build-windows/tolvane-bridge.exe, one file that needs
# nothing beside it. Sets the machine up first, then builds the third-party libraries for
# Windows once (scripts/mingw-libs.sh keeps them in ~/.cache/tolvane-mingw).
# Usage: scripts/build-windows.sh [ninja target...]   (default: tolvane-bridge; "all" for the tests too,
# "installer" for build-windows/TolvaneBridge-Setup-<version>.exe)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
prefix=$(./scripts/mingw-libs.sh | tail -n1)

# -O2 like the Linux program: CMake's -O3 took a third longer to compile the server's files.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DTOLVANE_MINGW_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DTOLVANE_WERROR=ON "${launcher[@]}" \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(tolvane-bridge)
ninja -C build-windows -j"$(nproc)" "${targets[@]}"
