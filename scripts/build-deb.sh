#!/usr/bin/env bash
# Builds the Debian package of VRK (vrk_VERSION_ARCH.deb) in its own build
# tree, build-deb/: a release build for the prefix /usr with Debian's
# hardening flags, without tests and benchmarks, stripped by CPack; then
# lintian checks it when it is installed. Install the package with
#
#   sudo apt install ./build-deb/vrk_*.deb
#
# Set VRK_DEB_BUILD_DIR for another build tree. --no-deps skips
# scripts/install-deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--no-deps" ]; then
  ./scripts/install-deps.sh
fi
build="${VRK_DEB_BUILD_DIR:-build-deb}"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# Debian's own flags, with every hardening option (stack protector, fortify,
# relro and bindnow, PIE).
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
cppflags="$(dpkg-buildflags --get CPPFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DVRK_TESTS=OFF -DVRK_BENCH=OFF "${launcher[@]}" \
  -DCMAKE_CXX_FLAGS="$cppflags $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_C_FLAGS="$cppflags $(dpkg-buildflags --get CFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" >/dev/null
ninja -C "$build" -j "$(nproc)"
rm -f "$build"/vrk_*.deb
cpack --config "$build/CPackConfig.cmake" -B "$build" >/dev/null
deb=$(ls "$build"/vrk_*.deb)
echo "build-deb: $deb"
if command -v lintian >/dev/null 2>&1; then
  lintian --no-cfg "$deb" 2>/dev/null || { echo "build-deb: lintian found errors" >&2; exit 1; }
else
  echo "build-deb: no lintian, the package is not checked (scripts/install-deps.sh installs it)"
fi
