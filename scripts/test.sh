#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds and runs every test,
# then the same suite built with AddressSanitizer and UndefinedBehaviorSanitizer,
# then a short fuzzing run of the four input readers (compiler, wire decoder,
# schedule files, model files).
#   VRK_SKIP_SANITIZE=1  skip the sanitizer pass
#   VRK_SKIP_FUZZ=1      skip the fuzzing run
#   VRK_FUZZ_SECONDS=N   length of the fuzzing run (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
# Most tests wait (on a model, a display, a timer) rather than compute, and
# every one has its own server on its own port: two per core keep the cores
# busy without the waits adding up.
test_jobs=$((jobs * 2))

echo "== build and test (at ${SECONDS} s)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build
ctest --test-dir build --output-on-failure -j"$test_jobs" --timeout 300

if [ "${VRK_SKIP_SANITIZE:-0}" != 1 ]; then
  echo "== build and test with AddressSanitizer and UndefinedBehaviorSanitizer (at ${SECONDS} s)"
  # Line tables only (-g1): the sanitizers' reports still name file and line,
  # and the build compiles a fifth faster than with full debug information.
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVRK_SANITIZE=ON \
    -DVRK_BENCH=OFF -DCMAKE_CXX_FLAGS_DEBUG=-g1 >/dev/null
  ninja -C build-asan
  # LeakSanitizer is on; its suppressions name third-party libraries only.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp" \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j"$test_jobs" --timeout 600
fi

if [ "${VRK_SKIP_FUZZ:-0}" != 1 ] && [ -x scripts/fuzz-smoke.sh ]; then
  echo "== fuzzing the input readers for ${VRK_FUZZ_SECONDS:-60} s in all (at ${SECONDS} s)"
  ./scripts/fuzz-smoke.sh "${VRK_FUZZ_SECONDS:-60}"
fi
echo "== all tests passed in ${SECONDS} s"
