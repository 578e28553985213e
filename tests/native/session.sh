# Sourced by the native tests, inside their private D-Bus session and display: a temporary folder
# removed at exit with every process the test started (add their pids to `pids`), `fail` that
# shows the end of each *.err file there, and the stand-in service with a signed-in session.
# shellcheck shell=bash

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "$(basename "$0"): FAIL: $*" >&2
  for f in "$work"/*.err; do
    [ -f "$f" ] && { echo "--- $(basename "$f")" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}

# shellcheck source=../support/wait_for.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/wait_for.sh"

# signed_in_service DEVSERVICE STORE_TOKEN: starts the stand-in service on a fresh data folder
# (its address in `base`) and stores a session of the demo account in the keyring.
signed_in_service() {
  "$1" --listen 127.0.0.1:0 --data "$work/data" >"$work/devservice.out" 2>"$work/devservice.err" &
  pids+=($!)
  wait_for 300 test -s "$work/devservice.out" || fail "the devservice did not print its address within 30 s"
  base=$(head -n 1 "$work/devservice.out")
  local token
  token=$(curl -sf -X POST -H 'Content-Type: application/json' \
            -d '{"email":"demo@quorvane.test","password":"demo1234"}' "$base/api/auth/login" |
          python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])') ||
    fail "could not sign in to the devservice"
  "$2" "$token" || fail "could not store the session in the keyring"
}
