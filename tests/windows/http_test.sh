#!/usr/bin/env bash
# Runs the Windows build's HTTP test under wine beside its server, a Linux program
# (http_test_server.cpp), and ends the server afterwards.
#   http_test.sh SERVER EXE [ARGS...]
# WINE_RUN is wine.sh; WINE64, WINESERVER and WINEPREFIX are as wine.sh takes them.
set -euo pipefail
server=$1
shift
[ -x "$server" ] || { echo "http_test.sh: $server is missing: build the default preset first" >&2; exit 1; }
ports_file=$(mktemp)
"$server" >"$ports_file" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$ports_file"' EXIT
# Its first line names its ports; ten seconds at most.
ports=
for _ in $(seq 100); do
  ports=$(head -n 1 "$ports_file")
  [ -n "$ports" ] && break
  sleep 0.1
done
[ -n "$ports" ] || { echo "http_test.sh: the server named no ports" >&2; exit 1; }
export QUORVANE_TEST_HTTP_PORTS="$ports"
"$WINE_RUN" run "$@"
