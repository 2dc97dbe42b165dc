#!/usr/bin/env bash
# The window against the Drive emulator on a virtual X display (Xvfb), used
# as a person would: "Conectar conta Google" (the emulator consents), the
# first automatic pass, then "Configurações". Saves a PNG of each tab.
# Then the dashboard with a mandatory update notice: a build whose update
# service is a local one (pelk-release serve-local, a test key made here),
# made beside BUILD_DIR in BUILD_DIR-update-demo.
#
#   scripts/window-screenshots.sh [BUILD_DIR] [OUTPUT_DIR]
#
# Defaults: build, docs. Needs the drive-emulator, pelkdrive and pelk-release
# programs of the build, xvfb-run, xdotool, curl and ImageMagick's import
# (scripts/install-deps.sh installs them). Everything lives in a temporary
# home; nothing but 127.0.0.1 is contacted.
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD_DIR=$(cd "${1:-build}" && pwd)
OUT_DIR=${2:-docs}
for bin in "$BUILD_DIR/drive-emulator" "$BUILD_DIR/pelkdrive" "$BUILD_DIR/pelk-release"; do
  [ -x "$bin" ] || { echo "Não encontrado: $bin (compile com make build)" >&2; exit 1; }
done
for tool in xvfb-run xdotool import curl; do
  command -v "$tool" >/dev/null || { echo "Falta a ferramenta: $tool" >&2; exit 1; }
done
mkdir -p "$OUT_DIR"
OUT_ABS=$(cd "$OUT_DIR" && pwd)
TMP_HOME=$(mktemp -d)
trap 'rm -rf "$TMP_HOME"' EXIT

# The update service: a test key, an "installer", its signed manifest with a
# minimum version above the running one (so the update is mandatory), served
# on a free port; then a build of the program that asks that service and
# trusts that key.
upd="$TMP_HOME/update"
mkdir -p "$upd"
public_key=$("$BUILD_DIR/pelk-release" keygen --out "$upd/chave.pem")
head -c 1048576 /dev/urandom > "$upd/PelkDrive-4.1.0.msi"
sign_and_serve() {  # port
  "$BUILD_DIR/pelk-release" manifest --version 4.1.0 --minimum-version 4.1.0 \
    --url "https://127.0.0.1:$1/downloads/PelkDrive-4.1.0.msi" --installer "$upd/PelkDrive-4.1.0.msi" \
    --notes "Correções de segurança" > "$upd/manifest.json"
  "$BUILD_DIR/pelk-release" sign --key "$upd/chave.pem" "$upd/manifest.json" > "$upd/latest.json"
  "$BUILD_DIR/pelk-release" serve-local --response "$upd/latest.json" --file "$upd/PelkDrive-4.1.0.msi" \
    --tls-dir "$upd/tls" --port "$1" > "$upd/service.out" 2>&1 &
  service=$!
}
# A first run on any free port tells the port; the answer is then signed
# again with the installer's address on that port.
sign_and_serve 0
for _ in $(seq 1 100); do grep -q 'https://127.0.0.1' "$upd/service.out" 2>/dev/null && break; sleep 0.1; done
update_port=$(sed -n 's|^Serviço de atualização em https://127.0.0.1:\([0-9]*\)$|\1|p' "$upd/service.out")
[ -n "$update_port" ] || { cat "$upd/service.out" >&2; exit 1; }
kill "$service"; wait "$service" 2>/dev/null || true
sign_and_serve "$update_port"
trap 'kill "$service" 2>/dev/null || true; rm -rf "$TMP_HOME"' EXIT
DEMO_BUILD="$BUILD_DIR-update-demo"
CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache cmake -S . -B "$DEMO_BUILD" \
  -DCMAKE_BUILD_TYPE=Release -DPELK_BUILD_TESTS=OFF -DPELK_BUILD_BENCH=OFF \
  -DPELK_DISTRIBUTION_SERVER_URL="https://127.0.0.1:$update_port" \
  -DPELK_DISTRIBUTION_UPDATE_PUBLIC_KEY="$public_key" > "$upd/cmake.out"
cmake --build "$DEMO_BUILD" -j2 --target pelkdrive > "$upd/build.out" || { tail -20 "$upd/build.out" >&2; exit 1; }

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

# The id of the program's window once it shows; else its output and a failure.
window_id() {  # output-file
  local id=""
  for _ in $(seq 1 300); do
    id=$(xdotool search --name '^Pelk Drive 4.0.0$' 2>/dev/null | head -1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.2
  done
  echo "a janela não apareceu" >&2
  cat "$1" >&2
  return 1
}

"$build/pelkdrive" > "$d/pelkdrive.out" 2>&1 &
gui=$!
id=$(window_id "$d/pelkdrive.out") || { kill "$gui" "$emulator"; exit 1; }
sleep 2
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

# The update build in a home of its own with no account: the check runs
# 1200 ms after start and no pass re-enables "Sincronizar agora".
upd=$5 demo_build=$6
u="$d/update-home"
mkdir -p "$u/home" "$u/config/Pelk Drive" "$u/data" "$u/state" "$u/cache" "$u/Pelk Drive"
export HOME="$u/home" XDG_CONFIG_HOME="$u/config" XDG_DATA_HOME="$u/data" XDG_STATE_HOME="$u/state" XDG_CACHE_HOME="$u/cache"
cat > "$u/config/Pelk Drive/config.json" <<JSON
{"local_root": "$u/Pelk Drive", "sync_enabled": false}
JSON
PELKDRIVE_UPDATE_CA_FILE="$upd/tls/ca.pem" "$demo_build/pelkdrive" > "$d/pelkdrive-update.out" 2>&1 &
gui=$!
id=$(window_id "$d/pelkdrive-update.out") || { kill "$gui"; exit 1; }
sleep 4
import -window "$id" "$out/dashboard-update.png"
kill "$gui"
wait "$gui" 2>/dev/null || true
INNER

xvfb-run -a -s "-screen 0 1280x900x24" bash "$TMP_HOME/inner.sh" "$BUILD_DIR" "$OUT_ABS" "$TMP_HOME/demo" "$PWD/scripts" \
  "$upd" "$DEMO_BUILD"
echo "Capturas salvas em $OUT_DIR/dashboard.png, $OUT_DIR/settings.png e $OUT_DIR/dashboard-update.png"
