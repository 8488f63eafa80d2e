#!/usr/bin/env bash
# A dry run of a VRK script: a private nats-server on loopback, simrig-model
# on a model file faster than real time, and vrk running the script against
# it. Everything it starts is stopped again when vrk ends, on an error and on
# Ctrl-C; its exit code is vrk's.
#
#   scripts/dry-run.sh                               # examples/plant.vrk on examples/plant.toml
#   scripts/dry-run.sh --speed 100 my-scenario.vrk   # another script, faster
#   scripts/dry-run.sh --model my-plant.toml my.vrk  # another model
#   scripts/dry-run.sh --status-page                 # watch it in a browser (vrk-status)
#   scripts/dry-run.sh --status-page=127.0.0.1:9000  # ... on another address
#
# The server is always a fresh one of our own on a port the system picks, so
# a server someone else runs is never touched or talked to. Set
# SIMRIG_BUILD_DIR to use another build tree than build/.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${SIMRIG_BUILD_DIR:-$root/build}"
speed=50
model_file="$root/examples/plant.toml"
script_file="$root/examples/plant.vrk"
status_page=""

usage() {
  echo "usage: scripts/dry-run.sh [--speed F] [--model FILE.toml] [--status-page[=ADDR:PORT]] [SCRIPT.vrk]" >&2
  exit 2
}

while (($#)); do
  case "$1" in
    --speed) (($# >= 2)) || usage; speed="$2"; shift 2 ;;
    --speed=*) speed="${1#*=}"; shift ;;
    --model) (($# >= 2)) || usage; model_file="$2"; shift 2 ;;
    --model=*) model_file="${1#*=}"; shift ;;
    --status-page) status_page="127.0.0.1:8765"; shift ;;
    --status-page=*) status_page="${1#*=}"; shift ;;
    -h|--help) usage ;;
    -*) echo "dry-run: unknown option $1" >&2; usage ;;
    *) script_file="$1"; shift; (($# == 0)) || usage ;;
  esac
done

# The speed goes on a command line of its own: only a plain positive number.
[[ "$speed" =~ ^[0-9]+([.][0-9]+)?$ && ! "$speed" =~ ^0+([.]0+)?$ ]] || {
  echo "dry-run: --speed wants a number above 0, not '$speed'" >&2; exit 2; }
# The page's address goes on a command line too: host (or [v6]) and port only.
if [[ -n "$status_page" && ! "$status_page" =~ ^([A-Za-z0-9.-]+|\[[0-9A-Fa-f:]+\]):[0-9]+$ ]]; then
  echo "dry-run: --status-page wants ADDR:PORT, not '$status_page'" >&2; exit 2
fi
[[ -f "$model_file" ]] || { echo "dry-run: no model file $model_file" >&2; exit 2; }
[[ -f "$script_file" ]] || { echo "dry-run: no script $script_file" >&2; exit 2; }
bins=(vrk simrig-model pmxctl)
[[ -n "$status_page" ]] && bins+=(vrk-status)
for b in "${bins[@]}"; do
  if [[ ! -x "$build/bin/$b" ]]; then
    echo "dry-run: $build/bin/$b is missing; build first (scripts/setup-and-run.sh)" >&2
    exit 1
  fi
done
server_bin="$(command -v nats-server || true)"
for candidate in /usr/sbin/nats-server /usr/bin/nats-server; do
  [[ -z "$server_bin" && -x "$candidate" ]] && server_bin="$candidate"
done
[[ -n "$server_bin" ]] || {
  echo "dry-run: no nats-server installed (scripts/install-deps.sh installs it)" >&2; exit 1; }

# Only our own server is used, so the settings for some other server (its
# address, credentials, TLS) must not leak into it; a private instance name
# keeps every peer of this run together.
unset SIMRIG_NATS_URL SIMRIG_NATS_CREDS SIMRIG_NATS_TOKEN SIMRIG_NATS_USER \
      SIMRIG_NATS_PASSWORD SIMRIG_NATS_CA
export SIMRIG_INSTANCE="dry-run"
export VRK_EXIT_PAUSE=0

work="$(mktemp -d -t vrk-dry-run.XXXXXX)"
server_pid="" model_pid="" vrk_pid="" page_pid=""

stop_child() {  # pid: TERM, then KILL after about 3 s, and reap it
  local pid="$1"
  [[ -n "$pid" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 60); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  # vrk first, then the model (so it leaves the network cleanly), then the
  # server they both need.
  stop_child "$vrk_pid"; vrk_pid=""
  stop_child "$page_pid"; page_pid=""
  stop_child "$model_pid"; model_pid=""
  stop_child "$server_pid"; server_pid=""
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "dry-run: interrupted" >&2; exit 130' INT
trap 'exit 143' TERM HUP

# Port -1: the server binds a free loopback port itself and logs which, so
# there is no window in which another program could take the port first.
"$server_bin" -a 127.0.0.1 -p -1 >"$work/nats.log" 2>&1 </dev/null &
server_pid=$!
port=""
for _ in $(seq 200); do
  port="$(sed -n 's/.*Listening for client connections on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' \
          "$work/nats.log" | head -n 1)"
  [[ -n "$port" ]] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
  sleep 0.05
done
if [[ -z "$port" ]]; then
  echo "dry-run: nats-server did not start:" >&2
  cat "$work/nats.log" >&2
  exit 1
fi
host="127.0.0.1:$port"
echo "dry-run: private nats-server on $host" >&2

"$build/bin/simrig-model" -host "$host" --speed "$speed" "$model_file" \
  </dev/null 2>"$work/model.err" &
model_pid=$!
on_network=0
for _ in $(seq 100); do
  if ! kill -0 "$model_pid" 2>/dev/null; then break; fi
  if "$build/bin/pmxctl" -host "$host" who --wait 200 2>/dev/null | grep -q ' 0x10000 '; then
    on_network=1
    break
  fi
done
if ((!on_network)); then
  echo "dry-run: simrig-model did not come up:" >&2
  cat "$work/model.err" >&2
  exit 1
fi
echo "dry-run: $(head -n 1 "$work/model.err")" >&2

# The status page must be on the network before vrk starts: vrk looks for a
# status display once, at its start.
if [[ -n "$status_page" ]]; then
  "$build/bin/vrk-status" -host "$host" --listen "$status_page" </dev/null 2>"$work/page.err" &
  page_pid=$!
  page_up=0
  for _ in $(seq 100); do
    if ! kill -0 "$page_pid" 2>/dev/null; then break; fi
    if "$build/bin/pmxctl" -host "$host" who --wait 200 2>/dev/null | grep -q ' 0x40000 '; then
      page_up=1
      break
    fi
  done
  if ((!page_up)); then
    echo "dry-run: vrk-status did not come up:" >&2
    cat "$work/page.err" >&2
    exit 1
  fi
  # The page prints where it listens (also the port it picked for port 0).
  url="$(grep -o 'http://[^ ]*' "$work/page.err" | head -n 1 || true)"
  echo "dry-run: status page at ${url:-http://$status_page/}" >&2
fi

# vrk runs in the background so that the traps above fire at once on Ctrl-C
# instead of after vrk has ended; its output goes straight to the terminal.
"$build/bin/vrk" -host "$host" -mid OPS "$script_file" </dev/null &
vrk_pid=$!
status=0
wait "$vrk_pid" || status=$?
vrk_pid=""
echo "dry-run: vrk ended with exit code $status" >&2
# Someone at a terminal may still be looking at the finished run.
if [[ -n "$status_page" && -t 0 ]]; then
  echo "dry-run: the status page stays up until you press Enter" >&2
  read -r _ || true
fi
exit "$status"
