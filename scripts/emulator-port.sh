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
