#!/usr/bin/env bash
# The demo's "browser": follows the consent address to the emulator, which
# consents at once and redirects back to the sign-in listener of the CLI.
exec curl -fsSL -o /dev/null "$1"
