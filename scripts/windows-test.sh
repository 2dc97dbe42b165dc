#!/usr/bin/env bash
# Builds the Windows tests with MinGW-w64 and runs them under Wine, headless,
# in a Wine prefix of their own inside the build folder.
#
#   scripts/windows-test.sh [BUILD_DIR]     (default build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build-windows}
for tool in x86_64-w64-mingw32-g++-posix wine; do
  command -v "$tool" >/dev/null || { echo "Falta $tool: rode scripts/install-deps.sh --windows" >&2; exit 2; }
done
cmake -S tests/windows -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake"
cmake --build "$BUILD_DIR" -j"${JOBS:-2}"
export WINEPREFIX="$PWD/$BUILD_DIR/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wine wineboot --init >"$BUILD_DIR/wineboot.log" 2>&1
  wineserver -w
fi
status=0
wine "$BUILD_DIR/test_windows.exe" || status=$?
wineserver -k 2>/dev/null || true
exit "$status"
