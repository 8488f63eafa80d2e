#!/usr/bin/env bash
# One headless Chromium for all the page tests of a ctest run, started by a
# ctest fixture before them and stopped after them:
#
#   shared_chromium.sh start DIR     starts it; its DevTools port lands in
#                                    DIR/profile/DevToolsActivePort
#   shared_chromium.sh stop DIR      stops it and removes DIR
#
# A test finds it through VRK_TEST_CHROMIUM_DIR=DIR and opens a browser
# context of its own in it (src/status/browser_test_support.h). Starting
# Chromium costs about three CPU-seconds whatever the page; the page tests
# look at a page a dozen times a pass.
#
# "start" succeeds even when Chromium is missing or does not come up: the
# tests then start their own, or say that Chromium is not installed, as they
# do when run without ctest. Chromium ends on its own after an hour, should
# the stop never come (a ctest run that was killed).
set -uo pipefail

action=${1:-}
dir=${2:-}
if [[ -z $dir || ($action != start && $action != stop) ]]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi

stop() {
  if [[ -r $dir/pid ]]; then
    local pid
    pid=$(<"$dir/pid")
    # Its own session: the group is Chromium and every process it started.
    if [[ $pid =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM -- "-$pid" 2>/dev/null
      for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -KILL -- "-$pid" 2>/dev/null
    fi
  fi
  rm -rf "$dir"
}

if [[ $action == stop ]]; then
  stop
  exit 0
fi

stop  # one left by a run that was killed
chromium=
for p in /usr/bin/chromium /usr/bin/chromium-browser /usr/bin/google-chrome; do
  if [[ -x $p ]]; then chromium=$p && break; fi
done
if [[ -z $chromium ]]; then
  echo "shared_chromium: chromium is not installed; the page tests say so"
  exit 0
fi
mkdir -p "$dir/profile"
setsid timeout 3600 "$chromium" --headless --no-sandbox --disable-gpu \
  --disable-background-networking --disable-component-update --disable-sync --no-first-run \
  --remote-debugging-port=0 --remote-allow-origins='*' --user-data-dir="$dir/profile" \
  about:blank </dev/null >"$dir/log" 2>&1 &
echo $! >"$dir/pid"
for _ in $(seq 300); do
  if [[ -s $dir/profile/DevToolsActivePort ]]; then
    port=$(head -1 "$dir/profile/DevToolsActivePort")
    echo "shared_chromium: $chromium up, DevTools on port $port"
    exit 0
  fi
  sleep 0.1
done
echo "shared_chromium: $chromium did not come up in 30 s; each page test starts its own."
echo "Its output:"
cat "$dir/log"
stop
exit 0
