#!/usr/bin/env bash
# Runs the stand-in model process with the bundled example plant, starting a
# private nats-server on loopback first when none is reachable.
#
#   scripts/run-model.sh                       # examples/plant.toml, real time
#   scripts/run-model.sh --speed 10 --step     # extra options go to simrig-model
#   scripts/run-model.sh my-model.toml         # a .toml argument replaces the example
#   scripts/run-model.sh --speed 10 -- -x.toml # "--": the next argument is the model file
#   scripts/run-model.sh --name room my.toml   # an option's value is never the model file
#   scripts/run-model.sh --help                # usage; starts nothing
#
# The server is the one of SIMRIG_NATS_URL (default nats://127.0.0.1:4222).
# A server is only ever started on loopback, and only when nothing answers
# there; it is stopped again when the model ends. Set SIMRIG_BUILD_DIR to use
# another build tree than build/.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${SIMRIG_BUILD_DIR:-$root/build}"
model_bin="$build/bin/simrig-model"
model_file="$root/examples/plant.toml"

usage() {
  cat <<'USAGE'
usage: scripts/run-model.sh [SIMRIG-MODEL OPTIONS] [MODEL.toml]
       scripts/run-model.sh [SIMRIG-MODEL OPTIONS] -- MODEL-FILE

Runs simrig-model on MODEL.toml (default examples/plant.toml) on the NATS
server of SIMRIG_NATS_URL (default nats://127.0.0.1:4222). When nothing
answers there and the address is on loopback, a private nats-server is
started on it first and stopped again when the model ends.

An argument ending in .toml is the model file; after "--" the next argument
is, whatever its name (-x.toml). Every other argument goes to simrig-model
(build/bin/simrig-model --help lists them: --speed F, --step, ...).
An option that takes a value (-host, -instance, --speed, --status,
--push-time, --multi, --log-messages, --name) takes the next argument; one
that is missing, or ends in .toml and so reads as the model file, is refused
(exit code 2): write --name=x.toml when that is the value meant.
-h, --help prints this text and starts nothing. SIMRIG_BUILD_DIR selects
another build tree than build/.
USAGE
}

refuse() { echo "run-model: $1" >&2; usage >&2; exit 2; }

args=()
own_host=0
while (($#)); do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --) shift
        (($# == 1)) || refuse "one model file after --"
        model_file="$1"; shift ;;
    # simrig-model's options that take a value (keep in step with its
    # --help): the value goes with its option, and a model file name is
    # never taken for one silently.
    -host|--host|-instance|--instance|--speed|--status|--push-time|--multi|--log-messages|--name)
        (($# >= 2)) || refuse "$1 needs a value"
        long="${1#-}"; long="--${long#-}"
        [[ "$2" == *.toml ]] &&
          refuse "$1 takes a value, and \"$2\" reads as the model file; write $long=$2 if that is the value meant"
        [[ "$1" == *host ]] && own_host=1
        args+=("$1" "$2"); shift 2 ;;
    # An option with its value (--name=x.toml) is an option, whatever its end.
    -host=*|--host=*) own_host=1; args+=("$1"); shift ;;
    -*=*) args+=("$1"); shift ;;
    *.toml) model_file="$1"; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
# A file name that simrig-model cannot take for an option.
[[ "$model_file" == -* ]] && model_file="./$model_file"

if [[ ! -x "$model_bin" ]]; then
  echo "run-model: $model_bin is missing; build it first:" >&2
  echo "  cmake -S $root -B $build -G Ninja && ninja -C $build simrig-model" >&2
  exit 1
fi

# host and port of the server, without any credentials in the URL
url="${SIMRIG_NATS_URL:-nats://127.0.0.1:4222}"
hostport="${url#*://}"
hostport="${hostport##*@}"
hostport="${hostport%%/*}"
hostport="${hostport%%,*}"
host="${hostport%:*}"
port="${hostport##*:}"
[[ "$hostport" == *:* ]] || port=4222
[[ "$port" =~ ^[0-9]+$ ]] || { echo "run-model: cannot read a port from SIMRIG_NATS_URL" >&2; exit 1; }

reachable() { (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; }

server_pid=""
server_log=""
cleanup() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [[ -n "$server_log" ]]; then rm -f "$server_log"; fi
  return 0
}
trap cleanup EXIT

if [[ $own_host -eq 0 ]] && ! reachable; then
  case "$host" in
    127.0.0.1|localhost) ;;
    *) echo "run-model: no NATS server at $host:$port, and a private one is only started on loopback" >&2
       exit 1 ;;
  esac
  server_bin="$(command -v nats-server || true)"
  for candidate in /usr/sbin/nats-server /usr/bin/nats-server; do
    [[ -z "$server_bin" && -x "$candidate" ]] && server_bin="$candidate"
  done
  if [[ -z "$server_bin" ]]; then
    echo "run-model: no nats-server installed (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
  server_log="$(mktemp -t run-model-nats.XXXXXX)"
  "$server_bin" -a 127.0.0.1 -p "$port" >"$server_log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    reachable && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
      echo "run-model: nats-server did not start:" >&2
      cat "$server_log" >&2
      server_pid=""
      exit 1
    fi
    sleep 0.05
  done
  reachable || { echo "run-model: nats-server did not come up on 127.0.0.1:$port" >&2; exit 1; }
  echo "run-model: started a private nats-server on 127.0.0.1:$port" >&2
fi

# The model runs as a child so that a signal to this script (Ctrl-C, a
# supervisor's TERM) reaches it and it can leave the network cleanly before
# the server it needs is stopped.
"$model_bin" "${args[@]}" "$model_file" &
model_pid=$!
trap 'kill -TERM "$model_pid" 2>/dev/null || true' INT TERM HUP
status=0
while :; do
  wait "$model_pid" && status=0 || status=$?
  kill -0 "$model_pid" 2>/dev/null || break
done
exit "$status"
