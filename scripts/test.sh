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

# Where the time goes: each step says when it starts and how much CPU time
# the whole machine has used since this script began (its own work and
# anything else running): close to one CPU-second a second per core, a slow
# run was short of CPU; far fewer, it waited.
read_cpu() {
  local _ user nice system _idle _iowait irq softirq _
  read -r _ user nice system _idle _iowait irq softirq _ </proc/stat 2>/dev/null || return 0
  echo $((user + nice + system + irq + softirq))
}
ticks_per_second=$(getconf CLK_TCK 2>/dev/null || echo 100)
cpu_start=$(read_cpu)
cpu_used() {
  local now
  now=$(read_cpu)
  [ -n "$cpu_start" ] && [ -n "$now" ] && echo ", $(((now - cpu_start) / ticks_per_second)) CPU-s"
  return 0
}
at() { echo "at ${SECONDS} s$(cpu_used)"; }

./scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
# Most tests wait (on a model, a display, a timer) rather than compute, and
# every one has its own server on its own port. Uninstrumented, three per
# core keep the cores busy without the waits adding up (on two cores: 187 s
# against 235 s with two per core, 219 s with four). Instrumented, the
# tests compute far more, and more than two per core gain nothing.
test_jobs=$((jobs * 3))
sanitized_test_jobs=$((jobs * 2))

# ctest starts the tests it knows to be long first, from the times of earlier
# runs; a fresh build has none, so it gets the list in tests/slow_tests.txt.
seed_test_costs() {
  local costs=$1/Testing/Temporary/CTestCostData.txt
  [ -e "$costs" ] && return 0
  mkdir -p "$(dirname "$costs")"
  { awk '!/^#/ && NF == 2 { print $1, 1, $2 }' tests/slow_tests.txt; echo ---; } > "$costs"
}

sanitize=1
[ "${VRK_SKIP_SANITIZE:-0}" = 1 ] && sanitize=0

# Both builds are unity builds (eight files a unit): the headers every file
# of a folder shares are parsed once, not eight times, which halves the
# plain build (on two cores, 172 s against 340 s from scratch). A file that
# forgets an include can compile in its unit: the project's default build,
# without -DCMAKE_UNITY_BUILD=ON, compiles every file on its own and finds it.
#
# The build with AddressSanitizer and UndefinedBehaviorSanitizer. Built with
# Clang: a second compiler's warnings, and it compiles this code (test code
# at -O0 above all) in about half the time GCC takes with the sanitizers.
# The libraries and programs are optimised a little (-O1): the instrumented
# runs are most of the pass's time. Line tables only (-g1): the sanitizers'
# reports still name file and line. The black-box tests that only start the
# programs (tests/, label "programs") are not compiled again: its ctest runs
# the plain build's against the instrumented programs. Their own code, which
# only starts programs and reads what they say, was about a tenth of this
# build's CPU time (289 CPU-s with it, 262 without). It links with lld when
# there is one: 9 CPU-s to link its programs and tests, against 36 with GNU ld.
build_sanitized() {
  local linker=()
  if command -v ld.lld >/dev/null; then
    linker=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld)
  fi
  CC=clang CXX=clang++ cmake -S . -B build-sanitize -G Ninja "${linker[@]}" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DCMAKE_UNITY_BUILD=ON -DVRK_SANITIZE=ON -DVRK_BENCH=OFF \
    -DVRK_PROGRAM_TESTS=OFF -DVRK_PROGRAM_TESTS_FROM="$PWD/build" >/dev/null &&
    ninja -C build-sanitize -j"$jobs"
}

fuzz=0
[ "${VRK_SKIP_FUZZ:-0}" != 1 ] && [ -x scripts/fuzz-smoke.sh ] && fuzz=1

# The next pass's build runs beside each test pass, at idle priority: it
# takes only the CPU the tests leave while they wait on each other's
# messages, and gives it back the moment a test process wakes. Its output is
# printed when it is waited for.
# It runs in a process group of its own, so that a failing test pass ends
# it, compilers and all.
background=
background_log=$(mktemp)
own_path=$(mktemp -d)
trap 'if [ -n "$background" ]; then kill -TERM -- "-$background" 2>/dev/null || true; fi
      rm -rf "$background_log" "$own_path"' EXIT

# The tests start python3 over a hundred times a pass (the dry-run script,
# the editor and install checks): they get the one install-deps installs. A
# version manager's shim ahead of it on the PATH (pyenv's is a shell script
# that starts a dozen more) took 0.4 s of CPU at every start, against 0.04.
if [ -x /usr/bin/python3 ] && [ "$(command -v python3)" != /usr/bin/python3 ]; then
  ln -s /usr/bin/python3 "$own_path/python3"
  export PATH="$own_path:$PATH"
fi
start_idle_build() {
  set -m
  ( chrt --idle -p 0 "$BASHPID" >/dev/null 2>&1 || true; "$@" ) >"$background_log" 2>&1 &
  background=$!
  set +m
}
finish_idle_build() {
  local status=0
  wait "$background" || status=$?
  background=
  cat "$background_log"
  return "$status"
}

echo "== build and test ($(at))"
# The same build as the README's first command makes, so the tests run the
# binaries a user runs and the two commands share one build. One compiler a
# core, not ninja's two more: on two cores the build took 141 and 142 s
# (281 and 282 CPU-s) so, against 152 and 196 s (303 and 384 CPU-s) with
# four, in turns on the same machine.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=ON >/dev/null
ninja -C build -j"$jobs"
seed_test_costs build
if [ "$sanitize" = 1 ]; then
  start_idle_build build_sanitized
elif [ "$fuzz" = 1 ]; then
  start_idle_build env FUZZ_BUILD_ONLY=1 ./scripts/fuzz-smoke.sh
fi
ctest --test-dir build --output-on-failure -j"$test_jobs" --timeout 300

if [ "$sanitize" = 1 ]; then
  echo "== build and test with AddressSanitizer and UndefinedBehaviorSanitizer ($(at))"
  finish_idle_build
  [ "$fuzz" = 1 ] && start_idle_build env FUZZ_BUILD_ONLY=1 ./scripts/fuzz-smoke.sh
  seed_test_costs build-sanitize
  # LeakSanitizer is on; its suppressions name third-party libraries only.
  # Freed memory waits in a quarantine of 64 MiB a process before it is used
  # again, not ASan's 256: a use after free is still caught while the freed
  # block is among the last 64 MiB freed. The floods of messages the tests
  # send made the larger one a steady stream of fresh pages (the flood and
  # burst tests took a third more CPU time with it).
  # The pmxctl processes that record what a test's peers are sent come from
  # the plain build: they only watch, like the uninstrumented nats-server,
  # and were about 15% of this pass's work (pmxctl's own tests still run it
  # instrumented).
  VRK_TEST_RECORDER="$PWD/build/bin/pmxctl" \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=64 \
  LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp" \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-sanitize --output-on-failure -j"$sanitized_test_jobs" --timeout 600
fi

if [ "$fuzz" = 1 ]; then
  echo "== fuzzing the input readers for ${VRK_FUZZ_SECONDS:-60} s in all ($(at))"
  finish_idle_build
  ./scripts/fuzz-smoke.sh "${VRK_FUZZ_SECONDS:-60}"
fi
echo "== all tests passed in ${SECONDS} s$(cpu_used)"
