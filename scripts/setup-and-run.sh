#!/usr/bin/env bash
# One command for a fresh Debian 12 machine: install what is missing, build,
# and check the bundled example scenario with vrk.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build
echo
echo "== build/bin/vrk -parse examples/plant.vrk"
VRK_EXIT_PAUSE="${VRK_EXIT_PAUSE:-0}" build/bin/vrk -parse examples/plant.vrk
