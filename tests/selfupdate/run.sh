#!/usr/bin/env bash
# The launcher updating itself, for real: launcher 1.3.0 (the web shell, in a folder named O'Neil)
# against the stand-in service that publishes launcher 1.4.0 from the second program's folder.
#
# Checks that the release the service hands out is the one the release tool builds from that
# folder and that the tool accepts it; that the library load starts the download ("launcher"
# events, SelfUpdateState "downloading" then "ready") and that restarting meanwhile answers
# "not_ready"; that RestartToUpdate ends the old process and the waiter starts the new program,
# whose page address lands on the same standard output; that the new program is 1.4.0; and that
# its start-up clean-up removed the old program and the stage folder.
#
#   tests/selfupdate/run.sh LAUNCHER_1_3_0 LAUNCHER_1_4_0 DEVSERVICE RELEASE_TOOL SOURCE_DIR
set -euo pipefail

if [ "$#" -ne 5 ]; then
  echo "usage: $0 LAUNCHER_1_3_0 LAUNCHER_1_4_0 DEVSERVICE RELEASE_TOOL SOURCE_DIR" >&2
  exit 2
fi
old_build=$1 new_build=$2 devservice=$3 release_tool=$4 source=$5
for tool in curl python3 cmp; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "selfupdate: $tool is missing (scripts/setup installs it)" >&2
    exit 1
  fi
done

work=$(mktemp -d)
pids=()
# Every launcher this test starts runs a program file under $work: the relaunched one too, which
# is nobody's child here.
launchers_running() {
  local proc exe
  for proc in /proc/[0-9]*; do
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    case "$exe" in "$work"/*) echo "${proc#/proc/}" ;; esac
  done
}
cleanup() {
  local pid
  for pid in "${pids[@]}" $(launchers_running); do kill "$pid" 2>/dev/null || true; done
  for _ in $(seq 100); do
    [ -z "$(launchers_running)" ] && break
    sleep 0.1
  done
  for pid in $(launchers_running); do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "selfupdate: FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do
    [ -f "$f" ] && { echo "--- $(basename "$f")" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}

# shellcheck source=../support/wait_for.sh
. "$(dirname "$0")/../support/wait_for.sh"

# One member of a JSON document on standard input, by a Python expression on `d`.
json() { python3 -c "import json, sys; d = json.load(sys.stdin); print($1)"; }

# ---- the stand-in service
"$devservice" --listen 127.0.0.1:0 --data "$work/data" >"$work/devservice.out" 2>"$work/devservice.err" &
pids+=($!)
wait_for 300 test -s "$work/devservice.out" || fail "the devservice did not print its address within 30 s"
base=$(head -n 1 "$work/devservice.out")

# ---- release 1.4.0: the tool's manifest of the second program's folder, and the same folder
# published by the service (which signs with the development key as the tool does here)
release="$work/release-1.4.0"
mkdir -p "$release"
cp "$new_build" "$release/quorvane-launcher-web"
dev_key="$source/devservice/keys/development.key"
dev_pub=$(tr -d '[:space:]' <"$source/devservice/keys/development.pub")
"$release_tool" build --private-key "$dev_key" --game quorvane-launcher --version 1.4.0 \
  --launch quorvane-launcher-web --base-url "$base/files" --notes "Launcher nuevo." \
  --out "$work/built.json" "$release" || fail "quorvane-release could not build the release"
curl -sf -X POST "$base/dev/launcher/publish" -d "$(python3 -c 'import json, sys
print(json.dumps({"version": "1.4.0", "notes": "Launcher nuevo.", "required": "1.3.5",
                  "folder": sys.argv[1], "launch": "quorvane-launcher-web"}))' "$release")" >/dev/null ||
  fail "the devservice did not publish the launcher"
curl -sf "$base/api/launcher/games/quorvane-launcher/windows" >"$work/served.json" ||
  fail "the devservice does not serve the launcher's manifest"
"$release_tool" verify --game quorvane-launcher --key "$dev_pub" "$work/served.json" ||
  fail "quorvane-release refuses the manifest the service hands out"
files() { json '[(f["path"], f["size"], f["sha256"], f["mode"]) for f in d["files"]]' <"$1"; }
[ "$(files "$work/built.json")" = "$(files "$work/served.json")" ] ||
  fail "the service published other files than the release tool lists"

# ---- launcher 1.3.0 in a folder whose name holds a single quote, with folders of its own
folder="$work/O'Neil"
program="$folder/quorvane-launcher-web"
mkdir -p "$folder" "$work/home" "$work/run"
chmod 700 "$work/run"
cp "$old_build" "$program"
export HOME="$work/home" APPDATA="$work/roaming" LOCALAPPDATA="$work/local" XDG_CONFIG_HOME="$work/config" \
  XDG_DATA_HOME="$work/share" XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run" QUORVANE_SERVER="$base"
# No keyring: the sign-in lasts for the run, and no session bus is started on the fly.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
unset DISPLAY WAYLAND_DISPLAY
# Slow enough that the download is still running when the test asks: the program is about 8 MB
# with line tables, so the download takes some 8 s.
export QUORVANE_DEV_LIMIT_MB=1

"$program" --memory-credentials >"$work/launcher.out" 2>"$work/launcher.err" &
old_pid=$!
pids+=("$old_pid")
wait_for 300 test -s "$work/launcher.out" || fail "launcher 1.3.0 did not print its page address within 30 s"

page=""
token=""
use_page() {  # line number of the page address in launcher.out
  local line
  line=$(sed -n "${1}p" "$work/launcher.out")
  page=${line%%/\?token=*}
  token=${line##*token=}
  [[ "$page" == http://127.0.0.1:* ]] || fail "not a page address: $line"
}
call() {  # METHOD ARGS-JSON: the bridge's whole answer
  curl -sf -X POST -H "X-Bridge-Token: $token" -H 'Content-Type: application/json' \
    -d "{\"method\": \"$1\", \"args\": $2}" "$page/bridge/call"
}
self_state() { call SelfUpdateState '[]' | json 'd["result"]["state"]'; }
use_page 1

curl -sN "$page/bridge/events?token=$token" >"$work/events.out" 2>/dev/null &
pids+=($!)
wait_for 100 test -e "$work/events.out" || fail "no event stream"

[ "$(call Start '[]' | json 'd["result"]["version"]')" = "1.3.0" ] || fail "the old launcher is not 1.3.0"
call Login '["demo@quorvane.test", "demo1234"]' | json 'd["result"]["email"]' >/dev/null || fail "sign-in failed"
call Library '[]' | json 'len(d["result"])' >/dev/null || fail "the library did not load"

state=$(call SelfUpdateState '[]')
[ "$(json 'd["result"]["state"]' <<<"$state")" = "downloading" ] || fail "not downloading: $state"
[ "$(json 'd["result"]["version"], d["result"]["required"]' <<<"$state")" = "1.4.0 True" ] ||
  fail "not the announced release: $state"
[ "$(call RestartToUpdate '[]' | json 'd.get("error")')" = "not_ready" ] || fail "restart while downloading"
ready() { [ "$(self_state)" = "ready" ]; }
wait_for 1200 ready || fail "the download did not end ready within 120 s (state $(self_state))"
[ "$(grep -c '^event: launcher' "$work/events.out")" -ge 2 ] || fail "the page did not hear \"launcher\" twice"
[ -e "$folder/.quorvane-actualizacion/quorvane-launcher-web" ] || fail "no new program in the stage folder"

# ---- the restart
[ "$(call RestartToUpdate '[]')" = '{"result":null}' ] || fail "RestartToUpdate failed"
old_ended() { ! kill -0 "$old_pid" 2>/dev/null; }
wait_for 300 old_ended || fail "launcher 1.3.0 did not end within 30 s"
wait "$old_pid" || fail "launcher 1.3.0 ended with status $?"
second_address() { [ "$(wc -l <"$work/launcher.out")" -ge 2 ]; }
wait_for 300 second_address || fail "the new launcher did not print its page address within 30 s"
use_page 2

[ "$(call Start '[]' | json 'd["result"]["version"]')" = "1.4.0" ] || fail "the new launcher is not 1.4.0"
cmp -s "$program" "$new_build" || fail "the program file is not the new launcher"
[ ! -e "$folder/.quorvane-actualizacion" ] || fail "the stage folder is still there: $(ls -A "$folder/.quorvane-actualizacion")"
[ -z "$(find "$folder" -name 'anterior-*')" ] || fail "the old program is still there"
[ "$(launchers_running | wc -l)" -eq 1 ] || fail "not exactly one launcher runs: $(launchers_running)"
echo "selfupdate: launcher 1.3.0 replaced itself with 1.4.0"
