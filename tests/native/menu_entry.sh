#!/usr/bin/env bash
# A game installed from the command line appears in the applications menu, and its entry, started
# the way the desktop starts it, starts the game through the launcher: the real programs under
# Xvfb, in a private D-Bus session with an unlocked throwaway keyring holding a signed-in session,
# against the stand-in service, with every folder (the XDG data folder included) in a temporary
# one.
#
# Checks that `quorvane install` writes the entry and its icons, that desktop-file-validate accepts
# it, that GLib's launcher (`gio launch`, what GNOME's menu uses) runs its Exec line, whose second
# start of the native launcher hands "--jugar=bruma" to the running one, which starts bruma with a
# ticket; and that `quorvane uninstall` removes the entry and its icons.
#
#   tests/native/menu_entry.sh LAUNCHER QUORVANE DEVSERVICE STORE_TOKEN
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != "--inside" ]; then
  if [ "$#" -ne 4 ]; then
    echo "usage: $0 LAUNCHER QUORVANE DEVSERVICE STORE_TOKEN" >&2
    exit 2
  fi
  for tool in xvfb-run curl python3 gdbus gio desktop-file-validate; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "menu_entry.sh: $tool is missing (scripts/setup installs it)" >&2
      exit 1
    fi
  done
  exec "$here/../keyring/run.sh" xvfb-run -a -s "-screen 0 1280x800x24" "$0" --inside "$@"
fi
shift
launcher=$1 quorvane=$2 devservice=$3 store_token=$4
# The entry names the native launcher beside the command line: the two must share a folder.
[ "$(dirname "$launcher")" = "$(dirname "$quorvane")" ] || { echo "menu_entry.sh: LAUNCHER and QUORVANE in different folders" >&2; exit 2; }

# shellcheck source=session.sh
. "$here/session.sh"

# ---- the stand-in service and a signed-in session
signed_in_service "$devservice" "$store_token"

export APPDATA="$work/config" LOCALAPPDATA="$work/local" XDG_DATA_HOME="$work/share" QUORVANE_SERVER="$base" \
  LANG=C QUORVANE_SAMPLE_MAX_SECONDS=120
entry="$XDG_DATA_HOME/applications/quorvane-bruma.desktop"
game="$LOCALAPPDATA/Programs/Quorvane/Bruma"

# ---- installed from the command line: the entry and its icons
"$quorvane" install bruma >"$work/install.out" 2>"$work/install.err" || fail "quorvane install bruma failed"
[ -f "$entry" ] || fail "no menu entry after the install"
desktop-file-validate "$entry" >"$work/validate.err" 2>&1 || fail "desktop-file-validate refused the entry: $(cat "$work/validate.err")"
[ ! -s "$work/validate.err" ] || fail "desktop-file-validate complained: $(cat "$work/validate.err")"
for size in 32 48 64 128 256; do
  icon="$XDG_DATA_HOME/icons/hicolor/${size}x${size}/apps/quorvane-bruma.png"
  file "$icon" | grep -q "PNG image data, $size x $size" || fail "no $size-pixel PNG icon: $(file "$icon")"
done
grep -qx "Exec=$launcher --jugar=bruma" "$entry" || fail "the entry does not start the native launcher: $(grep ^Exec= "$entry")"

# ---- the launcher, then the entry started as the desktop starts it
curl -sf -X DELETE "$base/dev/requests" >/dev/null || fail "could not clear the request log"
"$launcher" >"$work/launcher.out" 2>"$work/launcher.err" &
launcher_pid=$!
pids+=("$launcher_pid")
loaded() { curl -sf "$base/dev/requests" | grep -q '"path": *"/api/launcher/games"'; }
wait_for 600 loaded || fail "the launcher never loaded the library"
gio launch "$entry" >"$work/gio.out" 2>"$work/gio.err" || fail "gio launch refused the entry"
wait_for 100 grep -q "el launcher se ha abierto otra vez (1 argumentos)" "$work/launcher.err" ||
  fail "the running launcher did not receive the entry's start"
kill -0 "$launcher_pid" 2>/dev/null || fail "the launcher ended after the entry's start"
wait_for 300 grep -q -- "^arg=--quorvane-ticket=" "$game/ejecucion.txt" ||
  fail "the entry's start did not start bruma with a ticket"
touch "$game/detener"
game_pid=$(sed -n 's/^pid=//p' "$game/ejecucion.txt")
wait_for 100 bash -c "! kill -0 $game_pid 2>/dev/null" || fail "bruma did not stop"

# ---- uninstalled from the command line: the entry and its icons go
wait_for 100 bash -c "'$quorvane' uninstall bruma --yes >'$work/uninstall.out' 2>'$work/uninstall.err'" ||
  fail "quorvane uninstall bruma failed"
[ ! -e "$entry" ] || fail "the entry is still there after the uninstall"
leftover=$(find "$XDG_DATA_HOME/icons" -name 'quorvane-bruma.png')
[ -z "$leftover" ] || fail "icons left after the uninstall: $leftover"

gdbus call --session --dest com.quorvane.Launcher --object-path /com/quorvane/Launcher \
  --method org.gtk.Actions.Activate close '[]' '{}' >/dev/null || fail "could not ask the window to close"
wait_for 200 bash -c "! kill -0 $launcher_pid 2>/dev/null" || fail "the launcher did not end within 20 s"

echo "menu_entry.sh: ok"
