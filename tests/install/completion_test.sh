#!/usr/bin/env bash
# Sources the bash completion and calls its functions as bash does on Tab,
# with COMP_LINE, COMP_POINT, COMP_WORDS and COMP_CWORD set: options and
# their values, files, pmxctl's commands and opcode names, and the model's
# variable names asked of a real simrig-model on a private nats-server.
#
# usage: completion_test.sh BIN_DIR SOURCE_DIR
set -uo pipefail
bin=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
export PATH="$bin:$PATH"
# The cases with relative paths (scripts/dry-run.sh, examples/) run here.
cd "$src" || exit 1
unset SIMRIG_NATS_URL SIMRIG_INSTANCE
# bash's default word breaks, as an interactive shell has them.
COMP_WORDBREAKS=$' \t\n"\'@><=;|&(:'

# shellcheck source=/dev/null
source "$src/completions/vrk.bash"

work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
# complete LINE: what Tab at the end of LINE offers, one per line, sorted.
complete_line() {
  local line=$1
  COMP_LINE=$line
  COMP_POINT=${#line}
  read -r -a COMP_WORDS <<<"$line"
  [[ -z $line || $line == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  local registered fn
  # As bash looks it up: the command as written, then its last part.
  registered=$(complete -p "${COMP_WORDS[0]}" 2>/dev/null) ||
    registered=$(complete -p "${COMP_WORDS[0]##*/}" 2>/dev/null) || { echo "no completion for $line"; return; }
  fn=$(sed -E 's/.*-F ([^ ]+).*/\1/' <<<"$registered")
  "$fn" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

# expect LINE WORD...: Tab offers exactly these words.
expect() {
  local line=$1
  shift
  local want got
  want=$(printf '%s\n' "$@" | sed '/^$/d' | sort)
  got=$(complete_line "$line" | sed '/^$/d')
  if [[ $got != "$want" ]]; then
    echo "FAIL: '$line' offers [$(tr '\n' ' ' <<<"$got")], expected [$(tr '\n' ' ' <<<"$want")]"
    failures=$((failures + 1))
  fi
}

# expect_some LINE WORD...: Tab offers at least these words.
expect_some() {
  local line=$1 w got
  shift
  got=$(complete_line "$line")
  for w in "$@"; do
    if ! grep -qxF -- "$w" <<<"$got"; then
      echo "FAIL: '$line' does not offer '$w' (offers: $(tr '\n' ' ' <<<"$got"))"
      failures=$((failures + 1))
    fi
  done
}

# ---- options and their values ----
expect "vrk -p" -parse -persist
expect "vrk -n" -npstatus -nomm -notes
expect_some "vrk -instance " simrig:1 opsc:1
expect "vrk -instance ops" opsc:0 opsc:1 opsc:2 opsc:3 opsc:4 opsc:5 opsc:6 opsc:7 opsc:8 opsc:9
# After a ':' bash replaces only what follows it.
expect_some "vrk -instance opsc:" 1 9
expect "vrk -mid " ""
expect "vrk-check --format " text json
expect "vrk-check --format=j" json
expect "vrk-check --w" --werror
expect_some "vrk-status --listen " 127.0.0.1:8765 "[::1]:8765"
expect "vrk-status --max" --max-connections
expect "simrig-model --sp" --speed
expect "simrig-model --status " 0 1
expect_some "$src/scripts/dry-run.sh --" --time-limit --allow-unknown --status-page
expect "scripts/dry-run.sh --model=examples/p" examples/plant.toml
if complete -p dry-run.sh >/dev/null 2>&1; then
  echo "FAIL: every dry-run.sh on the system gets the dry run's completion"
  failures=$((failures + 1))
fi
SIMRIG_INSTANCE=simrig:7 expect_some "pmxctl -instance " simrig:7 simrig:0
# The servers of SIMRIG_NATS_URL, never the credentials in it.
SIMRIG_NATS_URL=nats://user:pw@sim1:4222,tls://sim2:4223 expect "vrk -host " 127.0.0.1:4222 localhost:4222 sim1:4222 sim2:4223

# ---- files: scripts for vrk and vrk-check, model files ----
mkdir -p "$work/files/sub"
touch "$work/files/a.vrk" "$work/files/b.vrf" "$work/files/c.toml" "$work/files/d.txt"
cd "$work/files" || exit 1
expect "vrk -mid OPS " a.vrk b.vrf sub/
expect "vrk-check --model c.toml " a.vrk b.vrf sub/
expect "vrk-check --model " c.toml sub/
expect "vrk-check --model=" c.toml sub/
expect "simrig-model --speed 20 " c.toml sub/
expect "vrk -log " a.vrk b.vrf c.toml d.txt sub/
expect "vrk-status " ""
cd "$src" || exit 1

# ---- pmxctl: commands, options per command, destinations, opcode names ----
expect "pmxctl " who listen send request names get set vars watch help
expect "pmxctl -host 127.0.0.1:1 w" who watch
expect "pmxctl watch x --e" --every
expect "pmxctl listen " 0x10000 0x40000 0x400000 0x800000
expect_some "pmxctl send 0x800000 " freeze run step echo
expect "pmxctl request 0x10000 fr" freeze
expect "pmxctl listen 0x40000 --count " ""

# ---- model variable names, from a running model ----
# No server: nothing, within the time limit.
start=$SECONDS
expect "pmxctl -host 127.0.0.1:1 get " ""
if ((SECONDS - start > 4)); then
  echo "FAIL: completing without a server took $((SECONDS - start)) s"
  failures=$((failures + 1))
fi

server=$(command -v nats-server || echo /usr/sbin/nats-server)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$server" -a 127.0.0.1 -p "$port" >"$work/nats.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
"$bin/simrig-model" -host "127.0.0.1:$port" -instance simrig:3 --step "$src/examples/plant.toml" \
  >"$work/model.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  "$bin/pmxctl" -host "127.0.0.1:$port" -instance simrig:3 vars --timeout 200 >/dev/null 2>&1 && break
  sleep 0.1
done

# live CHECK LINE WORD...: CHECK (expect or expect_some) on a line whose
# words are asked of the running model. The completion gives the model at
# most two seconds; on a machine loaded with other tests (an instrumented
# model, above all) one ask can miss that, and a user would press Tab again:
# so may the test, twice. A completion that never offers the names fails.
live() {
  local before=$failures try
  for try in 1 2 3; do
    failures=$before
    "$@" >"$work/live.out"
    ((failures == before)) && return 0
  done
  cat "$work/live.out"
}
live expect_some "pmxctl -host 127.0.0.1:$port -instance simrig:3 get " tank.level pump.speed plant.mode
live expect "pmxctl -host 127.0.0.1:$port -instance simrig:3 get tank." tank.level tank.temp
live expect "pmxctl --host=127.0.0.1:$port -INSTANCE simrig:3 watch tank.level pump." pump.speed pump.rpm
live expect "pmxctl -host 127.0.0.1:$port -instance simrig:3 set valve" valve.pos
# set NAME VALUE: no names for the value.
expect "pmxctl -host 127.0.0.1:$port -instance simrig:3 set valve.pos " ""
# Another instance has no model.
expect "pmxctl -host 127.0.0.1:$port -instance simrig:4 get " ""

echo "completion: $failures failures"
exit $((failures > 0))
