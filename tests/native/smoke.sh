#!/usr/bin/env bash
# Smoke test of the native window: the real launcher, under Xvfb, in a private D-Bus session with
# an unlocked throwaway keyring holding a signed-in session, against the stand-in service.
#
# Checks that the page's own calls reach the service through the native bridge (account,
# catalogue, pictures through the art route), saves a screenshot of the window, that a second
# start hands its arguments to the running launcher and ends with status 0 (its "--jugar=" request
# starts an installed game there), and that the launcher ends cleanly when its window is closed and
# on SIGTERM.
#
#   tests/native/smoke.sh LAUNCHER DEVSERVICE STORE_TOKEN BUILD_DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != "--inside" ]; then
  if [ "$#" -ne 4 ]; then
    echo "usage: $0 LAUNCHER DEVSERVICE STORE_TOKEN BUILD_DIR" >&2
    exit 2
  fi
  for tool in xvfb-run import curl python3 gdbus; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "smoke.sh: $tool is missing (scripts/setup installs it)" >&2
      exit 1
    fi
  done
  # The keyring wrapper gives a private bus, HOME and XDG_RUNTIME_DIR; Xvfb a display of our own.
  exec "$here/../keyring/run.sh" xvfb-run -a -s "-screen 0 1280x800x24" "$0" --inside "$@"
fi
shift
launcher=$1 devservice=$2 store_token=$3 build=$4

# shellcheck source=session.sh
. "$here/session.sh"

# ---- the stand-in service and a signed-in session
signed_in_service "$devservice" "$store_token"
curl -sf -X DELETE "$base/dev/requests" >/dev/null || fail "could not clear the request log"

# The page's calls, as the service saw them: one "METHOD PATH AUTH" line per request.
requests() {
  curl -sf "$base/dev/requests" |
    python3 -c 'import json, sys
for r in json.load(sys.stdin)["requests"]:
    print(r["method"], r["path"], "auth" if r["authorization"] else "-")'
}
seen() { requests | grep -q -- "$1"; }

# Waits up to 20 s for the launcher $1 to end and checks that it ended with status 0 ($2: after what).
ends_cleanly() {
  wait_for 200 bash -c "! kill -0 $1 2>/dev/null" || fail "the launcher did not end within 20 s $2"
  local status
  set +e
  wait "$1"
  status=$?
  set -e
  [ "$status" -eq 0 ] || fail "the launcher ended with status $status $2"
}

# ---- bruma installed by hand where the launcher looks for it: its program and its install record
export APPDATA="$work/config" LOCALAPPDATA="$work/local" XDG_DATA_HOME="$work/data" QUORVANE_SERVER="$base" LANG=C QUORVANE_SAMPLE_MAX_SECONDS=120
game="$LOCALAPPDATA/Programs/Quorvane/Bruma"
python3 - "$work/data" "$game" <<'PY' || fail "could not install bruma by hand"
import json, os, shutil, sys
data, game = sys.argv[1:]
m = json.load(open(os.path.join(data, "releases", "bruma.json")))["manifest"]
launch = next(f for f in m["files"] if f["path"] == m["launch"])
os.makedirs(os.path.join(game, os.path.dirname(m["launch"])))
shutil.copy(os.path.join(data, "files", launch["sha256"]), os.path.join(game, m["launch"]))
os.chmod(os.path.join(game, m["launch"]), 0o755)
os.makedirs(os.path.join(game, ".quorvane"))
record = {"game": "bruma", "version": m["version"], "launch": m["launch"], "files": {}}
json.dump(record, open(os.path.join(game, ".quorvane", "estado.json"), "w"))
PY

# ---- the launcher
"$launcher" >"$work/launcher.out" 2>"$work/launcher.err" &
launcher_pid=$!
pids+=("$launcher_pid")

# Start: the stored session is confirmed with the service; Library: the catalogue; the page's
# pictures come through the art route, which fetches them from /shared/games/.
wait_for 600 seen "^GET /api/me auth" || fail "the page's Start never reached the service (no GET /api/me)"
wait_for 300 seen "^GET /api/launcher/games auth" || fail "the page never loaded the library"
wait_for 300 seen "^GET /shared/games/[a-z0-9-]*/[a-z]*\.\(webp\|svg\)" ||
  fail "no picture was fetched through the art route"
kill -0 "$launcher_pid" 2>/dev/null || fail "the launcher ended on its own"

# Give the pictures a moment to paint, then keep a screenshot of the window for a person to look at.
sleep 2
import -window root "$build/native-smoke.png" || fail "could not take a screenshot"

# ---- a second start is handed to the running launcher
set +e
timeout 30 "$launcher" --jugar=bruma >"$work/second.out" 2>"$work/second.err"
second=$?
set -e
[ "$second" -eq 0 ] || fail "the second start ended with status $second (expected 0)"
wait_for 100 grep -q "el launcher se ha abierto otra vez (1 argumentos)" "$work/launcher.err" ||
  fail "the running launcher did not receive the second start's arguments"
kill -0 "$launcher_pid" 2>/dev/null || fail "the first launcher ended after the second start"
# The page reloads the library, the request finds bruma ready to play, and the game starts with its
# ticket; then it is told to stop.
wait_for 300 grep -q -- "^arg=--quorvane-ticket=" "$game/ejecucion.txt" ||
  fail "the request of the second start did not start bruma"
touch "$game/detener"
game_pid=$(sed -n 's/^pid=//p' "$game/ejecucion.txt")
wait_for 100 bash -c "! kill -0 $game_pid 2>/dev/null" || fail "bruma did not stop"

# ---- closing the window the normal way (the before-close hook: no task runs, so no question)
gdbus call --session --dest com.quorvane.Launcher --object-path /com/quorvane/Launcher \
  --method org.gtk.Actions.Activate close '[]' '{}' >/dev/null || fail "could not ask the window to close"
ends_cleanly "$launcher_pid" "after its window was closed"

# ---- SIGTERM ends a launcher cleanly too
"$launcher" >"$work/launcher2.out" 2>"$work/launcher2.err" &
launcher_pid=$!
pids+=("$launcher_pid")
wait_for 600 bash -c "[ \$(curl -sf '$base/dev/requests' | grep -o '/api/me' | wc -l) -ge 2 ]" ||
  fail "the second launcher's page never called Start"
kill -TERM "$launcher_pid"
ends_cleanly "$launcher_pid" "after SIGTERM"

echo "smoke.sh: ok (screenshot: $build/native-smoke.png)"
