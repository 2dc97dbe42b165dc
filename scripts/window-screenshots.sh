#!/usr/bin/env bash
# The window against the Drive emulator on a virtual X display (Xvfb), used
# as a person would: "Conectar conta Google" (the emulator consents), the
# first automatic pass, then "Configurações". Saves a PNG of each tab, and of
# the dashboard before the connection (its disabled buttons).
#
#   scripts/window-screenshots.sh [BUILD_DIR] [OUTPUT_DIR]
#
# Defaults: build, docs. Needs the drive-emulator and pelkdrive programs of
# the build, xvfb-run, xdotool, curl and ImageMagick's import
# (scripts/install-deps.sh installs them). Everything lives in a temporary
# home; nothing but 127.0.0.1 is contacted.
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD_DIR=$(cd "${1:-build}" && pwd)
OUT_DIR=${2:-docs}
for bin in "$BUILD_DIR/drive-emulator" "$BUILD_DIR/pelkdrive"; do
  [ -x "$bin" ] || { echo "Não encontrado: $bin (compile com make build)" >&2; exit 1; }
done
for tool in xvfb-run xdotool import curl; do
  command -v "$tool" >/dev/null || { echo "Falta a ferramenta: $tool" >&2; exit 1; }
done
mkdir -p "$OUT_DIR"
OUT_ABS=$(cd "$OUT_DIR" && pwd)
TMP_HOME=$(mktemp -d)
trap 'rm -rf "$TMP_HOME"' EXIT

cat > "$TMP_HOME/inner.sh" <<'INNER'
set -euo pipefail
build=$1 out=$2 d=$3 scripts=$4
source "$scripts/emulator-port.sh"
mkdir -p "$d/home" "$d/config/Pelk Drive" "$d/data" "$d/state" "$d/cache"
export HOME="$d/home" XDG_CONFIG_HOME="$d/config" XDG_DATA_HOME="$d/data" XDG_STATE_HOME="$d/state" XDG_CACHE_HOME="$d/cache"
# No session bus: the protected files use their key file, and no keyring
# prompt can stop the sign-in on the virtual display.
export DBUS_SESSION_BUS_ADDRESS="disabled:" NO_AT_BRIDGE=1
cat > "$d/seed.json" <<'JSON'
{"files": [{"name": "PelkDrive", "children": [
  {"name": "Projetos", "children": [
    {"name": "plano.txt", "content": "Plano do projeto, versão do Drive.\n"},
    {"name": "orcamento.csv", "content": "item;valor\nservidor;120\n"}]},
  {"name": "Fotos", "children": [{"name": "praia.jpg", "size": 48000}]},
  {"name": "notas.txt", "content": "Primeiras notas.\n"}]}]}
JSON
client_id="demo-pelk.apps.googleusercontent.com"
"$build/drive-emulator" --port 0 --seed-json "$d/seed.json" --auto-consent approve \
  --client-id "$client_id" --client-secret demo-secret \
  --user-email demo@example.com --user-name "Conta de demonstração" > "$d/emulator.out" 2>&1 &
emulator=$!
port=$(emulator_port "$d/emulator.out") || { cat "$d/emulator.out" >&2; exit 1; }
export PELKDRIVE_GOOGLE_ENDPOINT="http://127.0.0.1:$port"
cat > "$d/google_credentials.json" <<JSON
{"installed": {"client_id": "$client_id", "client_secret": "demo-secret", "project_id": "pelk-demo",
  "auth_uri": "https://accounts.google.com/o/oauth2/auth", "token_uri": "https://oauth2.googleapis.com/token",
  "redirect_uris": ["http://localhost"]}}
JSON
local_root="$d/Pelk Drive"
mkdir -p "$local_root/Documentos"
printf 'Lista de compras\n' > "$local_root/Documentos/compras.txt"
printf 'Anotações feitas no computador.\n' > "$local_root/ideias.md"
cat > "$d/config/Pelk Drive/config.json" <<JSON
{"local_root": "$local_root", "credentials_path": "$d/google_credentials.json", "remote_folder_name": "PelkDrive"}
JSON
# The "browser" (xdg-open reads BROWSER): follows the consent address to the
# emulator, which consents and redirects to the program's loopback listener.
printf '#!/bin/sh\nexec curl -fsSL -o /dev/null "$1"\n' > "$d/browser.sh"
chmod +x "$d/browser.sh"
export BROWSER="$d/browser.sh"

"$build/pelkdrive" > "$d/pelkdrive.out" 2>&1 &
gui=$!
id=""
for _ in $(seq 1 300); do
  id=$(xdotool search --name '^Pelk Drive 4.0.0$' 2>/dev/null | head -1 || true)
  [ -n "$id" ] && break
  sleep 0.2
done
[ -n "$id" ] || { echo "a janela não apareceu" >&2; cat "$d/pelkdrive.out" >&2; kill "$gui" "$emulator"; exit 1; }
sleep 2
import -window "$id" "$out/dashboard-disconnected.png"
# "Conectar conta Google" and, later, the "Configurações" tab, by their place
# in the 1120 × 760 window.
xdotool mousemove --window "$id" 142 245 click 1
sleep 12
import -window "$id" "$out/dashboard.png"
xdotool mousemove --window "$id" 779 125 click 1
sleep 2
import -window "$id" "$out/settings.png"
kill "$gui" "$emulator"
wait "$gui" "$emulator" 2>/dev/null || true
INNER

xvfb-run -a -s "-screen 0 1280x900x24" bash "$TMP_HOME/inner.sh" "$BUILD_DIR" "$OUT_ABS" "$TMP_HOME/demo" "$PWD/scripts"
echo "Capturas salvas em $OUT_DIR/dashboard-disconnected.png, $OUT_DIR/dashboard.png e $OUT_DIR/settings.png"
