#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked keyring
# daemon serving the Secret Service, so keyring tests never touch the user's
# own keyring. The daemon keeps its files in a temporary home, removed after.
set -eu
work=$(mktemp -d "${TMPDIR:-/tmp}/pelk-keyring.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/home" "$work/data" "$work/config" "$work/run"
chmod 700 "$work/run"
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run"
export PELK_PRIVATE_KEYRING=1
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL
dbus-run-session -- sh -c 'printf %s test | gnome-keyring-daemon --unlock --components=secrets >/dev/null; exec "$@"' sh "$@"
