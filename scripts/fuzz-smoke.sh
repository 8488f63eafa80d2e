#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own build directory and
# runs each for a bounded time: the compiler front end, the wire decoder, the
# schedule-file converter and the model-file reader. Exits non-zero when any
# of them finds a crash, a sanitizer report, a leak, a time-out or a broken
# property (see the head of each fuzz/*_fuzz.cc); every target runs even after
# one has failed, and the inputs that did it are left in the artifacts
# directory that is printed.
#
#   scripts/fuzz-smoke.sh [SECONDS]      default 60, or FUZZ_SECONDS
#
# SECONDS is the fuzzing time of the whole run, not of each target: half goes
# to the compiler, the largest reader, and the rest is shared equally by the
# three others (60: 30 s for the compiler, 10 s each for the others), at
# least one second each. The compiler runs beside the other three, so the
# run takes about half of SECONDS. Building comes on top.
#
# FUZZ_BUILD_ONLY=1 builds the targets and stops (the test script builds them
# while other tests run). FUZZ_BUILD_DIR overrides the build directory
# (default build-fuzz). New
# inputs the fuzzers find go to a scratch corpus, so the checked-in seeds in
# fuzz/corpus/<target> are never modified.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-${FUZZ_SECONDS:-60}}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "fuzz-smoke: SECONDS must be a whole number above 0, not '$seconds'" >&2
  exit 2
fi

targets=(compiler wire schedule model_file)
compiler_seconds=$(((seconds + 1) / 2))
other_seconds=$(((seconds - compiler_seconds) / 3))
((compiler_seconds >= 1)) || compiler_seconds=1
((other_seconds >= 1)) || other_seconds=1

cmake_options=()
if command -v ccache >/dev/null; then cmake_options=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# lld links the instrumented targets in about a quarter of GNU ld's time.
if command -v ld.lld >/dev/null; then cmake_options+=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld); fi
export CXX=clang++
# A unity build, like the test builds: 27 s against 36 s on two cores. Line
# tables only (-g1): a finding's stack still names file and line, and the
# build takes 35 CPU-s instead of 44 with full debug information.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ "${cmake_options[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_UNITY_BUILD=ON -DVRK_FUZZ=ON -DVRK_TESTS=OFF -DVRK_BENCH=OFF >/dev/null
ninja -C "$build" "${targets[@]/%/_fuzz}"
[[ ${FUZZ_BUILD_ONLY:-0} == 1 ]] && exit 0

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

# Runs one target; its output goes to a log that is printed when it ends, so
# that two targets running side by side do not interleave their lines.
run_target() {
  local t=$1 secs=$other_seconds dict=() status=0
  case $t in
    compiler) secs=$compiler_seconds; dict=(-dict="$root/fuzz/vrk.dict") ;;
    *) [[ -f $root/fuzz/$t.dict ]] && dict=(-dict="$root/fuzz/$t.dict") ;;
  esac
  mkdir -p "$scratch/$t" "$artifacts/$t"
  "$build/bin/${t}_fuzz" \
    -max_total_time="$secs" -rss_limit_mb=2048 -timeout=20 -max_len=4096 \
    "${dict[@]}" -artifact_prefix="$artifacts/$t/" -print_final_stats=1 \
    "$scratch/$t" "$root/fuzz/corpus/$t" >"$scratch/$t.log" 2>&1 || status=$?
  echo "fuzz-smoke: ${t}_fuzz ran for ${secs}s"
  if ((status == 0)); then
    grep -E '^(Done|stat::)' "$scratch/$t.log" || true
  else
    cat "$scratch/$t.log"
    echo "fuzz-smoke: ${t}_fuzz FAILED (exit $status); reproducer(s) in $artifacts/$t:" >&2
    ls -1 "$artifacts/$t" >&2 || true
    echo "fuzz-smoke: replay one with: $build/bin/${t}_fuzz <file>" >&2
    touch "$scratch/$t.failed"
  fi
}

# Two lanes, one a core: the compiler's half of the time beside the three
# others one after another, so the run takes half its fuzzing time.
echo "fuzz-smoke: running compiler_fuzz for ${compiler_seconds}s beside the others for ${other_seconds}s each"
run_target compiler &
lane=$!
for t in "${targets[@]:1}"; do run_target "$t"; done
wait "$lane"

failed=()
for t in "${targets[@]}"; do
  [[ -e $scratch/$t.failed ]] && failed+=("$t")
done

if ((${#failed[@]})); then
  echo "fuzz-smoke: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz-smoke: no findings in ${seconds}s"
