#!/usr/bin/env bash
# A dry run of a VRK script: the script is checked against the model file
# first, then a private nats-server on loopback, simrig-model on the model
# file faster than real time, and vrk running the script against it.
# Everything the run started (sub-interpreters of execute included) is
# stopped again when vrk ends, at the time limit, on an error, on Ctrl-C and
# on SIGTERM; the exit code is vrk's, 124 at the time limit.
#
#   scripts/dry-run.sh                               # examples/plant.vrk on examples/plant.toml
#   scripts/dry-run.sh --speed 100 my-scenario.vrk   # another script, faster
#   scripts/dry-run.sh --model my-plant.toml my.vrk  # another model
#   scripts/dry-run.sh --time-limit 3600 my.vrk      # at most an hour of simulation time
#   scripts/dry-run.sh --allow-unknown my.vrk        # run it despite unknown model variables
#   scripts/dry-run.sh --status-page                 # watch it in a browser (vrk-status)
#   scripts/dry-run.sh --status-page=127.0.0.1:9000  # ... on another address
#   scripts/dry-run.sh --help                        # every option and exit code
#
# The server is always a fresh one of our own on a port the system picks, so
# a server someone else runs is never touched or talked to. Set
# SIMRIG_BUILD_DIR to use another build tree than build/. The work is done
# by scripts/dry_run.py.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if ! command -v python3 >/dev/null 2>&1; then
  echo "dry-run: python3 is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
exec python3 "$root/scripts/dry_run.py" "$@"
