#!/usr/bin/env bash
# Sets up the machine, builds the bridge and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build tolvane-bridge
exec ./build/tolvane-bridge
