#!/usr/bin/env bash
# Runs a Windows test under wine beside the stand-in service, the Linux quorvane-devservice with
# a data folder of its own (the sample catalogue), and ends the service afterwards.
#   devservice.sh DEVSERVICE EXE [ARGS...]
# The test finds the service's base address in QUORVANE_TEST_SERVER. WINE_RUN is wine.sh; WINE64,
# WINESERVER and WINEPREFIX are as wine.sh takes them.
set -euo pipefail
service=$1
shift
[ -x "$service" ] || { echo "devservice.sh: $service is missing: build the default preset first" >&2; exit 1; }
work=$(mktemp -d)
"$service" --listen 127.0.0.1:0 --data "$work/data" >"$work/out" 2>"$work/err" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
# Its first line is its base address; thirty seconds at most (a first start writes the catalogue).
base=
for _ in $(seq 300); do
  base=$(head -n 1 "$work/out")
  [ -n "$base" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/err" >&2; exit 1; }
  sleep 0.1
done
[ -n "$base" ] || { echo "devservice.sh: the service named no address" >&2; cat "$work/err" >&2; exit 1; }
export QUORVANE_TEST_SERVER="$base"
"$WINE_RUN" run "$@"
