#!/usr/bin/env bash
# quorvane-launcher.exe as a Windows player starts it, under wine, with the stand-in browser
# (stand_in_browser.exe) registered where the launcher looks for Microsoft Edge:
#   app_window_test.sh LAUNCHER.exe STAND_IN.exe
# The program is of the GUI subsystem; it starts the browser in app mode on the page's address
# with a private profile under LOCALAPPDATA and the window's size; the page loads and a bridge
# call is answered; a later start ends at once and brings the minimised window back; closing the
# window ends the launcher with status 0. WINE64, WINESERVER and WINEPREFIX come from the test's
# environment (tests/windows/CMakeLists.txt), in the prefix that wine_prefix_boot made.
set -euo pipefail
: "${WINE64:?}" "${WINEPREFIX:?}"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
launcher=$1
stand_in=$2

fail() {
  echo "app_window_test: $*" >&2
  [ -f "${record:-}" ] && sed 's/^/  stand-in: /' "$record" >&2
  [ -f "${work:-}/launcher.log" ] && sed 's/^/  launcher: /' "$work/launcher.log" >&2
  exit 1
}

# The PE header's subsystem field: 2 is the GUI subsystem (no console), 3 a console program.
pe=$(od -An -tu4 -j60 -N4 "$launcher" | tr -d ' ')
subsystem=$(od -An -tu2 -j$((pe + 92)) -N2 "$launcher" | tr -d ' ')
[ "$subsystem" = 2 ] || fail "subsystem $subsystem, not the GUI subsystem (2)"

work=$(mktemp -d)
edge_key='HKCU\Software\Microsoft\Windows\CurrentVersion\App Paths\msedge.exe'
launcher_pid=
cleanup() {
  [ -n "$launcher_pid" ] && kill "$launcher_pid" 2>/dev/null
  touch "$profile/close" 2>/dev/null || true
  "$WINE64" reg delete "$edge_key" /f </dev/null >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

winpath() { local p; p=$(realpath -m "$1"); p=${p//\//\\}; echo "Z:$p"; }
mkdir -p "$work/local" "$work/roaming"
profile="$work/local/Quorvane Launcher/navegador"
record="$profile/stand-in.txt"
"$WINE64" reg add "$edge_key" /ve /d "$(winpath "$stand_in")" /f </dev/null >/dev/null 2>&1 || fail "reg add"

# wine sets the user's folders from its own profile; cmd's set gives this run private ones. An
# unreachable service: no sign-in is stored, so Start answers without asking it.
start_launcher() {
  QUORVANE_SERVER=http://127.0.0.1:9 "$WINE64" cmd /c "set LOCALAPPDATA=$(winpath "$work/local")&& set APPDATA=$(winpath "$work/roaming")&& $(winpath "$launcher")" </dev/null
}

# Waits up to $2 seconds for a line of the stand-in's record that matches $1.
wait_for() {
  local deadline=$((SECONDS + $2))
  until [ -f "$record" ] && grep -qE "$1" "$record"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "no line /$1/ within $2 s"
    sleep 0.2
  done
}

start_launcher >"$work/launcher.log" 2>&1 &
launcher_pid=$!
wait_for '^minimised$' 120
wait_for '^events$' 30

# The arguments, in order.
mapfile -t args < <(sed -n 's/^arg //p' "$record")
expected_profile="$(winpath "$work/local")\\Quorvane Launcher\\navegador"
[ "${#args[@]}" = 5 ] || fail "arguments: ${args[*]}"
[[ "${args[0]}" =~ ^--app=http://127\.0\.0\.1:[0-9]+/\?token=[0-9a-f]{64}$ ]] || fail "app: ${args[0]}"
[ "${args[1]}" = "--user-data-dir=$expected_profile" ] || fail "profile: ${args[1]}"
[ "${args[2]}" = "--window-size=1180,720" ] || fail "size: ${args[2]}"
[ "${args[3]}" = "--no-first-run" ] && [ "${args[4]}" = "--no-default-browser-check" ] || fail "flags: ${args[*]:3}"

# The page with its bridge, and the bridge's answer.
grep -qx 'page 200 bridge' "$record" || fail "the page did not load with its bridge"
grep -q '^call {"result":{.*"platform":"windows"' "$record" || fail "the bridge call was not answered"

# A later start hands over and ends; the running launcher brings the window back.
timeout 120 bash -c "$(declare -f start_launcher winpath); work='$work' launcher='$launcher' start_launcher" \
  >"$work/second.log" 2>&1 || fail "the second start ended with status $? ($(cat "$work/second.log"))"
wait_for '^restored$' 30
# wine's WinHTTP hands a chunk of the event stream over only once the next one has come: the
# event reaches the stand-in with the stream's next keep-alive comment, up to 15 s later.
wait_for '^event: shell:focus$' 30
grep -c '^arg --app=' "$record" | grep -qx 1 || fail "the second start opened another window"

# Closing the window ends the launcher, with status 0.
touch "$profile/close"
wait_for '^closed$' 30
deadline=$((SECONDS + 30))
while kill -0 "$launcher_pid" 2>/dev/null; do
  [ "$SECONDS" -lt "$deadline" ] || fail "the launcher still runs 30 s after its window closed"
  sleep 0.2
done
status=0
wait "$launcher_pid" || status=$?
launcher_pid=
[ "$status" = 0 ] || fail "the launcher ended with status $status"
echo "app_window_test: ok"
