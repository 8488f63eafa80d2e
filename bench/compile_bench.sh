#!/usr/bin/env bash
# Compile benchmark: `vrk -parse` on a generated 1,000,000-line script against
# `luac5.4 -p` on a Lua program of the same shape (bench/gen_compile_bench.py).
# Each is run RUNS times, alternating, after one check run; the medians of the
# wall time, the CPU time (user + system) and the peak resident memory are
# reported side by side. On a machine shared with other work the CPU time is
# the steadier figure.
#
#   bench/compile_bench.sh [DIR]
#
# DIR receives bench.vrk and bench.lua (default: a temporary directory that is
# removed afterwards). Environment:
#   VRK    the vrk binary (default build/bin/vrk)
#   LUAC   the Lua compiler (default luac5.4)
#   RUNS   runs of each (default 5)
#   LINES  script length (default 1000000)
#   SEED   generator seed (default 2005)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
vrk=${VRK:-$root/build/bin/vrk}
luac=${LUAC:-luac5.4}
runs=${RUNS:-5}
lines=${LINES:-1000000}
seed=${SEED:-2005}
timer=/usr/bin/time

for tool in "$vrk" "$(command -v "$luac" || true)" "$timer" "$(command -v python3 || true)"; do
  if [ -z "$tool" ] || [ ! -x "$tool" ]; then
    echo "compile_bench: missing ${tool:-a tool} (build vrk; scripts/install-deps.sh installs lua5.4, time, python3)" >&2
    exit 2
  fi
done

if [ $# -ge 1 ]; then
  dir=$1
  mkdir -p "$dir"
else
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
fi

python3 "$root/bench/gen_compile_bench.py" "$dir" --lines "$lines" --seed "$seed"
vrk_src=$dir/bench.vrk
lua_src=$dir/bench.lua

export VRK_EXIT_PAUSE=0
vrk_cmd=("$vrk" -parse "$vrk_src")
lua_cmd=("$luac" -p "$lua_src")

# Both must accept their input, or the timings mean nothing.
out=$("${vrk_cmd[@]}" 2>&1) || { echo "$out" | tail -5 >&2; echo "compile_bench: vrk rejected the script" >&2; exit 1; }
if ! grep -q "Compilation phase successful." <<<"$out"; then
  echo "$out" | tail -5 >&2
  echo "compile_bench: vrk did not report success" >&2
  exit 1
fi
"${lua_cmd[@]}" || { echo "compile_bench: luac rejected the Lua program" >&2; exit 1; }

# One run: appends "wall-seconds kilobytes cpu-seconds" to the file $1.
measure() {
  local log=$1
  shift
  local t
  t=$(mktemp)
  "$timer" -f "%e %M %U %S" -o "$t" "$@" >/dev/null 2>&1
  awk '{printf "%s %s %.2f\n", $1, $2, $3 + $4}' "$t" >>"$log"
  rm -f "$t"
}

vrk_log=$(mktemp)
lua_log=$(mktemp)
for ((i = 0; i < runs; i++)); do
  measure "$vrk_log" "${vrk_cmd[@]}"
  measure "$lua_log" "${lua_cmd[@]}"
done

# median COLUMN FILE
median() {
  awk -v c="$1" '{print $c}' "$2" | sort -g | awk '{v[NR] = $1} END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

vrk_s=$(median 1 "$vrk_log")
lua_s=$(median 1 "$lua_log")
vrk_kb=$(median 2 "$vrk_log")
lua_kb=$(median 2 "$lua_log")
vrk_cpu=$(median 3 "$vrk_log")
lua_cpu=$(median 3 "$lua_log")
rm -f "$vrk_log" "$lua_log"

vrk_lines=$(wc -l <"$vrk_src")
lua_lines=$(wc -l <"$lua_src")
vrk_mb=$(awk -v b="$(wc -c <"$vrk_src")" 'BEGIN {printf "%.1f", b / 1048576}')
lua_mb=$(awk -v b="$(wc -c <"$lua_src")" 'BEGIN {printf "%.1f", b / 1048576}')

echo
echo "median of $runs runs, $(nproc) cores"
printf '%-12s %9s %9s %8s %8s %11s\n' "" "lines" "size MB" "wall s" "CPU s" "max RSS MB"
printf '%-12s %9s %9s %8s %8s %11.1f\n' "vrk -parse" "$vrk_lines" "$vrk_mb" "$vrk_s" "$vrk_cpu" "$(awk -v k="$vrk_kb" 'BEGIN {print k / 1024}')"
printf '%-12s %9s %9s %8s %8s %11.1f\n' "luac5.4 -p" "$lua_lines" "$lua_mb" "$lua_s" "$lua_cpu" "$(awk -v k="$lua_kb" 'BEGIN {print k / 1024}')"
awk -v a="$vrk_s" -v b="$lua_s" -v c="$vrk_kb" -v d="$lua_kb" -v e="$vrk_cpu" -v f="$lua_cpu" 'BEGIN {
  printf "%-12s %9s %9s %8.2f %8.2f %11.2f\n", "vrk / luac", "", "", (b > 0 ? a / b : 0), (f > 0 ? e / f : 0), (d > 0 ? c / d : 0) }'
