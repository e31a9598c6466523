#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked
# gnome-keyring (the Secret Service), so credential-store tests run against a
# real keyring without touching the user's own. HOME and the runtime folder
# are throwaway folders for the duration of the command.
set -euo pipefail
export HOME="$(mktemp -d -t kestro-home.XXXXXX)"
export XDG_RUNTIME_DIR="$(mktemp -d -t kestro-run.XXXXXX)"
chmod 700 "$XDG_RUNTIME_DIR"
unset XDG_DATA_HOME XDG_CACHE_HOME
trap 'rm -rf "$HOME" "$XDG_RUNTIME_DIR"' EXIT
dbus-run-session -- bash -c '
  printf "kestro-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  exec "$@"' bash "$@"
