#!/usr/bin/env bash
# One command for a fresh Debian 12 machine: install what is missing, build,
# check the bundled example scenario with vrk and run it against the example
# model (a dry run, faster than real time).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
# A unity build, as scripts/test.sh configures this folder: see there.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=ON >/dev/null
# Only what a user runs; the tests and benchmarks build in scripts/test.sh.
ninja -C build vrk vrk-check vrk-status simrig-model pmxctl
echo
echo "== build/bin/vrk -parse examples/plant.vrk"
VRK_EXIT_PAUSE="${VRK_EXIT_PAUSE:-0}" build/bin/vrk -parse examples/plant.vrk
echo
echo "== scripts/dry-run.sh examples/plant.vrk   (model at 50 times real time, about 25 s)"
./scripts/dry-run.sh --speed 50 examples/plant.vrk
