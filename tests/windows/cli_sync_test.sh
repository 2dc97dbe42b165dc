#!/usr/bin/env bash
# pelkdrive-cli.exe under Wine against the Linux drive-emulator on loopback:
# signs in, runs a pass in each direction with names Windows refuses (a
# reserved name, a colon), non-ASCII folders (the local root among them,
# given on the command line) and a dozen files each way, enough to keep
# several transfer workers busy, then checks both sides and that a second
# pass changes nothing.
#
#   tests/windows/cli_sync_test.sh WINDOWS_BUILD_DIR DRIVE_EMULATOR [PROGRAM]
#
# PROGRAM is pelkdrive-cli.exe by default.
#
# Expects WINEPREFIX (an initialised prefix) and the Wine settings of
# scripts/windows-test.sh in the environment.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
emulator_bin=$2
program=${3:-pelkdrive-cli.exe}
source "$repo/scripts/emulator-port.sh"
export LC_ALL=C.UTF-8  # Wine reads the arguments and file names as UTF-8

work="$build/${program%.exe}-sync"
rm -rf "$work"
mkdir -p "$work"
# The program's own folder in the prefix (%LOCALAPPDATA%\Pelk Labs): a fresh
# configuration, database and sign-in for every run.
rm -rf "$WINEPREFIX"/drive_c/users/*/AppData/Local/"Pelk Labs"

failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "  ok: $1"; else echo "  FALHOU: $1"; failures=$((failures + 1)); fi
}
# holds JSON_FILE FILTER (jq passes an empty file: a program that printed nothing fails)
holds() { [ -s "$1" ] && jq -e "$2" "$1" >/dev/null; }
same() {  # same ACTUAL EXPECTED: equal texts, or both shown
  [ "$1" = "$2" ] && return 0
  printf '    obtido:   %s\n    esperado: %s\n' "$1" "$2"
  return 1
}

client_id="wine-pelk.apps.googleusercontent.com"
client_secret="wine-secret"
lot=$(seq -f "%02g" 1 12)
jq -n --arg lot "$lot" '{files: [{name: "PelkDrive", children: [
  {name: "CON.txt", content: "nome reservado\n"},
  {name: "Reunião: pauta.txt", content: "dois pontos\n"},
  {name: "Fotografias de família", children: [{name: "legenda.txt", content: "praia\n"}]},
  {name: "Lote", children: [$lot | split("\n")[] | {name: "parte \(.).txt", content: "parte \(.)\n"}]}
]}]}' >"$work/seed.json"
"$emulator_bin" --port 0 --seed-json "$work/seed.json" --auto-consent approve \
  --client-id "$client_id" --client-secret "$client_secret" >"$work/emulator.out" 2>&1 &
emulator_pid=$!
cli_pid=""
cleanup() {
  [ -n "$cli_pid" ] && kill "$cli_pid" 2>/dev/null || true
  kill "$emulator_pid" 2>/dev/null || true
}
trap cleanup EXIT
port=$(emulator_port "$work/emulator.out") || { echo "O emulador não iniciou:"; cat "$work/emulator.out"; exit 1; }
endpoint="http://127.0.0.1:$port"
export PELKDRIVE_GOOGLE_ENDPOINT="$endpoint"

emulator_client_file "$work/credentials.json" "$client_id" "$client_secret"
root="$work/Área de sincronização"
mkdir -p "$root/Anotações"
printf 'ata da reunião\n' >"$root/Anotações/ata.txt"
for n in $lot; do printf 'nota %s\n' "$n" >"$root/Anotações/nota $n.txt"; done

cli() { wine "$build/$program" "$@"; }
win() { winepath -w "$1" 2>/dev/null; }

# The root's name reaches the program as a command-line argument. The values
# are read back once all are set: a setting that did not stick would only
# show later, as a pass that has no folder.
declare -A settings=()
setting() {
  [ -n "$2" ] || { echo "  FALHOU: valor vazio para $1"; exit 1; }
  cli config set "$1" "$2" >/dev/null || { echo "  FALHOU: config set $1 $2"; exit 1; }
  settings[$1]=$2
}
setting local_root "$(win "$root")"
setting credentials_path "$(win "$work/credentials.json")"
setting remote_folder_name PelkDrive
for key in "${!settings[@]}"; do
  stored=$(cli config get "$key" | tr -d '\r')
  [ "$stored" = "${settings[$key]}" ] || { echo "  FALHOU: config get $key deu '$stored' em vez de '${settings[$key]}'"; exit 1; }
done

# Sign-in: the emulator consents at once; following its address (the line
# ends in CR LF, as Windows writes text) as a
# browser would brings the code to the CLI's loopback listener.
cli login --no-browser >"$work/login.out" 2>&1 &
cli_pid=$!
url=""
for _ in $(seq 1 300); do
  url=$(grep -m1 '^http' "$work/login.out" | tr -d '\r' || true)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "O login não mostrou o endereço:"; cat "$work/login.out"; exit 1; }
curl -fsSL -o /dev/null "$url"
login_status=0
wait "$cli_pid" || login_status=$?
cli_pid=""
check "login termina com 0" test "$login_status" = 0
check "login conecta a conta" grep -q '^Conectado como' "$work/login.out"

sync_status=0
cli sync --json >"$work/sync1.json" 2>"$work/sync1.err" || sync_status=$?
check "primeira sincronização termina com 0" test "$sync_status" = 0
# Folders count too: a folder and its 13 files up, two folders and 15 files down.
check "primeira sincronização envia 14 e baixa 17" holds "$work/sync1.json" '.uploaded == 14 and .downloaded == 17 and .errors == 0'

dump() { curl -fsS "$endpoint/_emulator/dump"; }
id_of() { dump | jq -r --arg n "$1" '[.[] | select(.name == $n and (.trashed | not))][0].id'; }
con_id=$(id_of CON.txt)
colon_id=$(id_of "Reunião: pauta.txt")
# The Windows-safe local names carry the first six characters of the Drive ID.
con_local="$root/_CON (pelk-${con_id:0:6}).txt"
colon_local="$root/Reunião_ pauta (pelk-${colon_id:0:6}).txt"
check "CON.txt baixado com nome seguro" test "$(cat "$con_local" 2>/dev/null)" = "nome reservado"
check "nome com dois pontos baixado com nome seguro" test "$(cat "$colon_local" 2>/dev/null)" = "dois pontos"
check "pasta não ASCII baixada" test "$(cat "$root/Fotografias de família/legenda.txt" 2>/dev/null)" = "praia"
lot_down() { for n in $lot; do [ "$(cat "$root/Lote/parte $n.txt" 2>/dev/null)" = "parte $n" ] || return 1; done; }
check "as 12 partes baixadas conferem" lot_down

# On Drive: the local folder and file arrived under their own names, and the
# safe local names were not sent back as new files.
folder_id=$(id_of "Anotações")
ata=$(dump | jq -r --arg p "$folder_id" '[.[] | select(.name == "ata.txt" and .parents == [$p] and (.trashed | not))][0].md5Checksum')
check "pasta não ASCII enviada ao Drive" test "$folder_id" != null
check "conteúdo enviado confere" test "$ata" = "$(printf 'ata da reunião\n' | md5sum | cut -d' ' -f1)"
lot_up() {
  local n sum
  for n in $lot; do
    sum=$(dump | jq -r --arg p "$folder_id" --arg n "nota $n.txt" \
      '[.[] | select(.name == $n and .parents == [$p] and (.trashed | not))][0].md5Checksum')
    [ "$sum" = "$(printf 'nota %s\n' "$n" | md5sum | cut -d' ' -f1)" ] || return 1
  done
}
check "as 12 notas enviadas conferem" lot_up
live_names() { dump | jq -r '[.[] | select((.trashed | not) and (.root | not)) | .name] | sort | join("|")'; }
expected=$({
  printf '%s\n' "Anotações" "CON.txt" "Fotografias de família" "Lote" "PelkDrive" "Reunião: pauta.txt" ata.txt legenda.txt
  for n in $lot; do printf 'nota %s.txt\nparte %s.txt\n' "$n" "$n"; done
} | jq -R . | jq -rs 'sort | join("|")')
check "Drive tem exatamente os itens esperados" same "$(live_names)" "$expected"

local_tree() { (cd "$root" && find . -path ./.pelkdrive -prune -o -print | LC_ALL=C sort); }
before=$(local_tree)
sync_status=0
cli sync --json >"$work/sync2.json" 2>"$work/sync2.err" || sync_status=$?
check "segunda sincronização termina com 0" test "$sync_status" = 0
check "segunda sincronização não transfere nada" holds "$work/sync2.json" '.total_changes == 0 and .errors == 0'
check "a pasta local não mudou" same "$(local_tree)" "$before"
check "o Drive não mudou" same "$(live_names)" "$expected"

if [ "$failures" -ne 0 ]; then
  echo "$program: $failures verificações falharam (saídas em $work)"
  exit 1
fi
echo "$program: login e sincronização sob o Wine conferem."
