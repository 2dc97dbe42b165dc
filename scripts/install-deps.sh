#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the
# demo need. Idempotent: asks apt only for what is missing, and refreshes the
# package lists at most once per run.
#
#   scripts/install-deps.sh
#
# The Windows toolchain (MinGW-w64) and Wine are among them: `make test`
# builds the Windows core and runs its tests under Wine. (--windows, once
# needed for them, is still accepted.)
set -euo pipefail

PACKAGES=(
  build-essential cmake make pkg-config git
  qt6-base-dev qt6-base-dev-tools libgl-dev libqt6svg6 qt6-qpa-plugins qt6-translations-l10n
  libcurl4-openssl-dev curl ca-certificates
  libsqlite3-dev sqlite3
  libssl-dev
  nlohmann-json3-dev
  libspdlog-dev libfmt-dev
  libutf8proc-dev
  libsecret-1-dev gnome-keyring dbus dbus-x11 libglib2.0-dev
  libcpp-httplib-dev
  libcli11-dev
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev
  xvfb xauth x11-apps x11-utils imagemagick xdotool
  fonts-dejavu-core
  procps jq
  # The Windows build and its tests under Wine; tcl: SQLite's source tree
  # generates its amalgamation with tclsh.
  g++-mingw-w64-x86-64-posix wine wine64 tcl
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Instalando pacotes: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
