#!/usr/bin/env bash
# Builds the Windows core, pelkdrive-cli.exe and the Windows tests with
# MinGW-w64 and runs them under Wine, headless, in a Wine prefix of their own
# inside the build folder; then pelkdrive-cli.exe signs in and syncs against
# the Linux drive-emulator on loopback, its transfers on the pass's workers.
#
#   scripts/windows-test.sh [--if-installed] [BUILD_DIR] [LINUX_BUILD_DIR]
#
# BUILD_DIR defaults to build-windows, LINUX_BUILD_DIR (where drive-emulator
# is built) to build. --if-installed skips, with one line, when the Windows
# toolchain or Wine is missing, instead of failing.
set -euo pipefail
cd "$(dirname "$0")/.."
if_installed=0
if [ "${1:-}" = "--if-installed" ]; then if_installed=1; shift; fi
BUILD_DIR=${1:-build-windows}
LINUX_BUILD_DIR=${2:-build}
for tool in x86_64-w64-mingw32-g++-posix wine winepath tclsh jq; do
  if ! command -v "$tool" >/dev/null; then
    if [ "$if_installed" = 1 ]; then
      echo "Testes do Windows pulados: falta $tool (instale com scripts/install-deps.sh)."
      exit 0
    fi
    echo "Falta $tool: rode scripts/install-deps.sh" >&2
    exit 2
  fi
done
emulator="$LINUX_BUILD_DIR/drive-emulator"
[ -x "$emulator" ] || { echo "Falta $emulator: compile o alvo drive-emulator do Linux primeiro" >&2; exit 2; }
start=$(date +%s)

bash scripts/windows-deps.sh "$BUILD_DIR"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S tests/windows -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" "${launcher[@]}" >"$BUILD_DIR/configure.log" ||
  { cat "$BUILD_DIR/configure.log"; exit 1; }
cmake --build "$BUILD_DIR" -j"${JOBS:-2}" --target test_windows pelkdrive-cli
built=$(date +%s)

# Without Wine's debugger a crash ends the program with the fault's code; with
# it, a crash in a thread other than the first could end it with 0 and pass.
export WINEPREFIX="$PWD/$BUILD_DIR/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d" DISPLAY=
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wine wineboot --init >"$BUILD_DIR/wineboot.log" 2>&1
  wineserver -w
fi
status=0
wine "$BUILD_DIR/test_windows.exe" || status=$?
bash tests/windows/cli_sync_test.sh "$BUILD_DIR" "$emulator" || status=$?
wineserver -k 2>/dev/null || true
echo "Windows: compilação $((built - start)) s, testes sob o Wine $(($(date +%s) - built)) s."
exit "$status"
