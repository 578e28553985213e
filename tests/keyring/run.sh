#!/usr/bin/env bash
# Runs a test program against a private Secret Service: a D-Bus session bus of its own and a
# gnome-keyring-daemon whose login keyring is new, empty-passworded and unlocked, in a throwaway
# HOME. The user's own keyring is never reached.
#
#   tests/keyring/run.sh TEST_PROGRAM [ARGS...]
set -euo pipefail

if [ "$#" -lt 1 ]; then
  echo "usage: $0 TEST_PROGRAM [ARGS...]" >&2
  exit 2
fi
for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "run.sh: $tool is missing (scripts/setup installs it)" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 0700 "$work/run"
mkdir -p "$work/home"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
export XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
unset GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DBUS_SESSION_BUS_ADDRESS
# The test program writes only while this is set, so that running it by hand can never touch a
# real keyring.
export QUORVANE_PRIVATE_KEYRING=1

# The daemon ends with the bus, when dbus-run-session's child has exited.
dbus-run-session -- bash -c '
  set -euo pipefail
  # One empty line is the new login keyring'"'"'s empty password; with no input at all the daemon
  # creates no login keyring, and every write fails.
  echo | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  for _ in $(seq 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
         org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
      exec "$@"
    fi
    sleep 0.1
  done
  echo "run.sh: the Secret Service did not appear on the bus within 10 s" >&2
  exit 1
' run.sh "$@"
