#!/usr/bin/env bash
# `make demo`: a sync pass against a local Drive emulator, end to end, with
# everything kept under ./demo-home (the user's own configuration, keyring
# and Drive are never touched). Running it again starts over.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/scripts/emulator-port.sh"
demo="$repo/demo-home"
cli="$build/pelkdrive-cli"
emulator_bin="$build/drive-emulator"
for bin in "$cli" "$emulator_bin"; do
  [ -x "$bin" ] || { echo "Não encontrado: $bin (rode make build)"; exit 1; }
done

# A previous run's emulator is stopped, its folder replaced.
if [ -f "$demo/emulator.pid" ]; then
  kill "$(cat "$demo/emulator.pid")" 2>/dev/null || true
fi
rm -rf "$demo"
mkdir -p "$demo/home" "$demo/config" "$demo/data" "$demo/state" "$demo/cache"

# Only the demo's folders: no real home, no session keyring.
export HOME="$demo/home"
export XDG_CONFIG_HOME="$demo/config" XDG_DATA_HOME="$demo/data" XDG_STATE_HOME="$demo/state" XDG_CACHE_HOME="$demo/cache"
# A bus address that cannot be reached: no keyring daemon (and no password
# prompt on a display) is started for the demo; the key file is used instead.
export DBUS_SESSION_BUS_ADDRESS=disabled:

client_id="demo-pelk.apps.googleusercontent.com"
client_secret="demo-secret"

cat > "$demo/drive-seed.json" <<'EOF'
{
  "files": [
    {"name": "PelkDrive", "children": [
      {"name": "Projetos", "children": [
        {"name": "plano.txt", "content": "Plano do projeto, versão do Drive.\n"},
        {"name": "orcamento.csv", "content": "item;valor\nservidor;120\n"}
      ]},
      {"name": "Fotos", "children": [
        {"name": "praia.jpg", "size": 48000}
      ]},
      {"name": "Relatório anual", "mimeType": "application/vnd.google-apps.document"},
      {"name": "Orçamento 2025", "mimeType": "application/vnd.google-apps.spreadsheet"},
      {"name": "Reunião: pauta?.txt", "content": "Um nome que o Windows recusa.\n"},
      {"name": "notas.txt", "content": "Primeiras notas.\n"},
      {"name": "notas.txt", "content": "Outras notas com o mesmo nome.\n"},
      {"name": "leia-me.txt", "content": "Arquivo que os dois lados vão editar.\n"}
    ]}
  ]
}
EOF

log="$demo/emulator.out"
"$emulator_bin" --port 0 --seed-json "$demo/drive-seed.json" --auto-consent approve \
  --client-id "$client_id" --client-secret "$client_secret" \
  --user-email "demo@example.com" --user-name "Conta de demonstração" \
  --requests-log "$demo/requests.jsonl" > "$log" 2>&1 &
echo $! > "$demo/emulator.pid"
port=$(emulator_port "$log") || { echo "O emulador não iniciou:"; cat "$log"; exit 1; }
endpoint="http://127.0.0.1:$port"
export PELKDRIVE_GOOGLE_ENDPOINT="$endpoint"

emulator_client_file "$demo/google_credentials.json" "$client_id" "$client_secret"

local_root="$demo/Pelk Drive"
mkdir -p "$local_root/Documentos"
printf 'Lista de compras\n' > "$local_root/Documentos/compras.txt"
printf 'Anotações feitas no computador.\n' > "$local_root/ideias.md"

"$cli" config set local_root "$local_root"
"$cli" config set credentials_path "$demo/google_credentials.json"
"$cli" config set remote_folder_name "PelkDrive"

echo "== Entrando com a conta de demonstração (consentimento automático do emulador)"
"$cli" login --open-with "$repo/scripts/demo-open-url.sh"

echo
echo "== Primeira sincronização"
"$cli" sync

echo
echo "== O mesmo arquivo muda nos dois lados"
printf 'Editado no computador.\n' > "$local_root/leia-me.txt"
token=$(curl -fsS -X POST "$endpoint/_emulator/tokens" -H 'Content-Type: application/json' \
  -d "{\"clientId\": \"$client_id\"}" | jq -r .access_token)
file_id=$(curl -fsS "$endpoint/_emulator/dump" |
  jq -r '[.[] | select(.name == "leia-me.txt" and (.trashed | not))][0].id')
session=$(curl -fsS -D - -o /dev/null -X PATCH \
  "$endpoint/upload/drive/v3/files/$file_id?uploadType=resumable" \
  -H "Authorization: Bearer $token" -H 'Content-Type: application/json; charset=UTF-8' -d '{}' |
  awk 'tolower($1) == "location:" {print $2}' | tr -d '\r')
curl -fsS -o /dev/null -X PUT "$session" -H "Authorization: Bearer $token" --data-binary 'Editado no Google Drive.
'

echo "== Segunda sincronização: o conflito fica guardado em duas versões"
"$cli" sync
echo
ls -1 "$local_root" | sed 's/^/  /'
echo
"$cli" status
echo
echo "Emulador do Google Drive: $endpoint (pare com: kill \$(cat '$demo/emulator.pid'))"
echo "Pasta sincronizada: $local_root"

# With a display, the desktop program opens on the same demo home: the saved
# sign-in is restored silently and the automatic sync keeps the folder in step.
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  gui="$build/pelkdrive"
  if [ -x "$gui" ]; then
    echo
    echo "== Abrindo o Pelk Drive (feche pelo menu da bandeja, em Sair)"
    "$gui" || true
    kill "$(cat "$demo/emulator.pid")" 2>/dev/null || true
  fi
fi
