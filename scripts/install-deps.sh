#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Idempotent and
# non-interactive: packages already present are left alone, so a second run
# costs only the dpkg query.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libnats-dev nats-server libmsgpack-cxx-dev libtomlplusplus-dev
  libglib2.0-dev libgtk-3-dev
  libsoup-3.0-dev nlohmann-json3-dev chromium-headless-shell
  clang libclang-rt-14-dev lld
  xvfb xauth x11-apps imagemagick
  lua5.4 python3 time openssl libssl-dev
  scdoc man-db systemd strace
  neovim lintian
)
# npm fetches the status page's charting library (below); a node from
# elsewhere that brings its own npm is used as it is.
if ! command -v npm >/dev/null 2>&1; then packages+=(nodejs npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
else
  echo "install-deps: all packages present"
fi

# The status page draws its trends with uPlot, compiled into vrk-status as
# resources: fetched here once, at the exact version and hash the lock file
# names, never when the page runs. npm ci runs no package scripts here.
vendor="$(cd "$(dirname "$0")/.." && pwd)/src/status/web/vendor"
if [ -f "$vendor/node_modules/uplot/dist/uPlot.iife.min.js" ] &&
   [ "$vendor/node_modules/.package-lock.json" -nt "$vendor/package-lock.json" ]; then
  echo "install-deps: uPlot present"
else
  echo "install-deps: fetching uPlot for the status page (npm ci)"
  (cd "$vendor" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
