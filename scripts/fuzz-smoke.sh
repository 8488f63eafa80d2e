#!/usr/bin/env bash
# Builds the compiler fuzzer with clang in its own build directory and runs it
# for a bounded time. Exits non-zero when the fuzzer finds a crash, a sanitizer
# report, a leak, a time-out or a disagreement between the two linkers; the
# input that did it is left in the artifacts directory that is printed.
#
#   scripts/fuzz-smoke.sh [SECONDS]      default 60, or FUZZ_SECONDS
#
# FUZZ_BUILD_DIR overrides the build directory (default build-fuzz). New
# inputs the fuzzer finds go to a scratch corpus, so the checked-in seeds in
# fuzz/corpus are never modified.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-${FUZZ_SECONDS:-60}}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}

export CXX=clang++
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRK_FUZZ=ON -DVRK_TESTS=OFF -DVRK_BENCH=OFF >/dev/null
ninja -C "$build" compiler_fuzz

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
artifacts="$build/fuzz-artifacts"
mkdir -p "$scratch/corpus" "$artifacts"

echo "fuzz-smoke: running compiler_fuzz for ${seconds}s"
status=0
"$build/bin/compiler_fuzz" \
  -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 -max_len=4096 \
  -dict="$root/fuzz/vrk.dict" -artifact_prefix="$artifacts/" -print_final_stats=1 \
  "$scratch/corpus" "$root/fuzz/corpus" || status=$?

if ((status != 0)); then
  echo "fuzz-smoke: FAILED (exit $status); reproducer(s) in $artifacts:" >&2
  ls -1 "$artifacts" >&2 || true
  echo "fuzz-smoke: replay one with: $build/bin/compiler_fuzz <file>" >&2
  exit "$status"
fi
echo "fuzz-smoke: no findings in ${seconds}s"
