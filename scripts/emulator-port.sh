# Sourced by the scripts that start drive-emulator with --port 0.
# emulator_port LOG: prints the port the emulator announced in LOG; fails
# when none appears within 10 seconds.
emulator_port() {
  local log=$1 port=""
  for _ in $(seq 1 100); do
    port=$(awk '/^port /{print $2}' "$log" 2>/dev/null || true)
    if [ -n "$port" ]; then
      echo "$port"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# emulator_client_file PATH CLIENT_ID CLIENT_SECRET: writes an OAuth client
# file in Google's own format; PELKDRIVE_GOOGLE_ENDPOINT sends its requests
# to the emulator.
emulator_client_file() {
  cat >"$1" <<JSON
{"installed": {"client_id": "$2", "client_secret": "$3",
  "project_id": "pelk-local", "auth_uri": "https://accounts.google.com/o/oauth2/auth",
  "token_uri": "https://oauth2.googleapis.com/token", "redirect_uris": ["http://localhost"]}}
JSON
}
