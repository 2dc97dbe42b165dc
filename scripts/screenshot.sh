#!/usr/bin/env bash
# Starts pelkdrive on a virtual X display (Xvfb) with a fresh, temporary home
# and saves a PNG of its window.
#
#   scripts/screenshot.sh [BUILD_DIR] [OUTPUT_PNG]
#
# Defaults: build, docs/screenshot.png. Needs xvfb-run, xwininfo and
# ImageMagick's import (scripts/install-deps.sh installs them).
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
OUTPUT=${2:-docs/screenshot.png}
EXE="$BUILD_DIR/pelkdrive"
TITLE="Pelk Drive 4.0.0"

if [ ! -x "$EXE" ]; then
  echo "Programa não encontrado: $EXE (compile com make build)" >&2
  exit 1
fi
for tool in xvfb-run xwininfo import; do
  command -v "$tool" >/dev/null || { echo "Falta a ferramenta: $tool" >&2; exit 1; }
done

TMP_HOME=$(mktemp -d)
trap 'rm -rf "$TMP_HOME"' EXIT
mkdir -p "$TMP_HOME/.config" "$TMP_HOME/.local/share" "$TMP_HOME/.local/state" "$TMP_HOME/.cache" "$TMP_HOME/run"
chmod 700 "$TMP_HOME/run"
mkdir -p "$(dirname "$OUTPUT")"
OUTPUT_ABS=$(cd "$(dirname "$OUTPUT")" && pwd)/$(basename "$OUTPUT")

# The part that runs inside the virtual display (a file of its own, since
# xvfb-run is a POSIX shell script and does not pass bash functions on).
cat > "$TMP_HOME/inner.sh" <<'INNER'
set -euo pipefail
exe=$1 out=$2 title=$3
"$exe" &
pid=$!
id=""
for _ in $(seq 1 150); do
  id=$(xwininfo -root -tree 2>/dev/null | awk -v t="\"$title\"" 'index($0, t) { print $1; exit }')
  [ -n "$id" ] && break
  kill -0 "$pid" 2>/dev/null || { echo "pelkdrive terminou antes de mostrar a janela" >&2; exit 1; }
  sleep 0.2
done
if [ -z "$id" ]; then
  echo "a janela \"$title\" não apareceu" >&2
  kill "$pid"
  exit 1
fi
# Mapped is not painted yet: give the first paint a moment.
sleep 1.5
import -window "$id" "$out"
kill "$pid"
wait "$pid" 2>/dev/null || true
INNER

env HOME="$TMP_HOME" \
    XDG_CONFIG_HOME="$TMP_HOME/.config" \
    XDG_DATA_HOME="$TMP_HOME/.local/share" \
    XDG_STATE_HOME="$TMP_HOME/.local/state" \
    XDG_CACHE_HOME="$TMP_HOME/.cache" \
    XDG_RUNTIME_DIR="$TMP_HOME/run" \
    QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1280x900x24" bash "$TMP_HOME/inner.sh" "$(pwd)/$EXE" "$OUTPUT_ABS" "$TITLE"

echo "Captura salva em $OUTPUT"
