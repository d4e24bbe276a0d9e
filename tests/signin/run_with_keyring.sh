#!/usr/bin/env bash
# Runs a command against a real GNOME Keyring in a private D-Bus session with
# its own HOME and XDG_RUNTIME_DIR, then tears everything down.
# Usage: run_with_keyring.sh <command> [args...]
set -euo pipefail
for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zemlor-keyring.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/run"
chmod 700 "$scratch/run"
export HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/run
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL

# Inside the private bus: start the daemon, wait (bounded) until it owns the
# Secret Service name, run the command, stop the daemon.
# shellcheck disable=SC2016
exec timeout 300 dbus-run-session -- bash -c '
  set -u
  printf "zemlor-test-password" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  daemon=$!
  trap "kill $daemon 2>/dev/null; wait $daemon 2>/dev/null" EXIT
  for _ in $(seq 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
         org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
      "$@"
      exit $?
    fi
    sleep 0.1
  done
  echo "org.freedesktop.secrets has no owner" >&2
  exit 1
' keyring "$@"
