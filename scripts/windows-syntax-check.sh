#!/usr/bin/env bash
# Compiles the core library and pelkdrive-cli for Windows with MinGW-w64, syntax only,
# so Windows-only code paths are checked on this Linux machine. The library
# headers come from the Linux packages (header-only or platform-neutral);
# the window (Qt) is not checked.
#
#   scripts/windows-syntax-check.sh [BUILD_DIR]
#
# Needs g++-mingw-w64-x86-64 (not part of the build's dependencies).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
CXX=x86_64-w64-mingw32-g++-posix
command -v "$CXX" >/dev/null || { echo "Falta o compilador $CXX (pacote g++-mingw-w64-x86-64)" >&2; exit 2; }
[ -d "$BUILD_DIR/generated" ] || { echo "Configure primeiro (make build): falta $BUILD_DIR/generated" >&2; exit 2; }

# Only the libraries' own headers, never the Linux system headers.
inc=$(mktemp -d)
trap 'rm -rf "$inc"' EXIT
for d in spdlog fmt nlohmann openssl CLI; do [ -e "/usr/include/$d" ] && ln -s "/usr/include/$d" "$inc/$d"; done
for f in sqlite3.h sqlite3ext.h utf8proc.h httplib.h; do [ -e "/usr/include/$f" ] && ln -s "/usr/include/$f" "$inc/$f"; done
arch=/usr/include/$(gcc -print-multiarch)
ln -s "$arch/curl" "$inc/curl"
mkdir -p "$inc/arch" && ln -s "$arch/openssl" "$inc/arch/openssl"

failed=0
while IFS= read -r f; do
  if ! "$CXX" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -DNOMINMAX -DWIN32_LEAN_AND_MEAN -DSPDLOG_FMT_EXTERNAL \
      -Isrc -I"$BUILD_DIR/generated" -I"$inc" -I"$inc/arch" "$f"; then
    failed=1
  fi
done < <(find src -name '*.cpp' -not -path 'src/gui/*' -not -path 'src/app/*' \
           -not -name '*_linux.cpp' | sort)
[ "$failed" = 0 ] && echo "O núcleo e a linha de comando compilam para Windows (só sintaxe)."
exit "$failed"
