#!/usr/bin/env bash
# Runs the page tests in Debian's Chromium with node's test runner; its summary ends the output.
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
# Windows mode: the same tests against the Windows build's quorvane-launcher-web.exe under wine64
# (QUORVANE_WINDOWS_EXE, default build-windows/bin), in a wine prefix of the run's own.
#   run.sh --windows [node --test arguments...]
if [ "${1:-}" = "--windows" ]; then
  shift
  repo="$(cd ../.. && pwd)"
  export QUORVANE_WINDOWS_EXE="${QUORVANE_WINDOWS_EXE:-$repo/build-windows/bin/quorvane-launcher-web.exe}"
  export QUORVANE_WEB_SHELL="$(pwd)/wine-shell.sh"
  export WINE64=/usr/lib/wine/wine64 WINESERVER=/usr/lib/wine/wineserver64
  work="$(mktemp -d)"
  export WINEPREFIX="$work/prefix"
  trap '../windows/wine.sh stop; rm -rf "$work"' EXIT
  # Booting a prefix costs 30-60 s: a copy of one already booted (QUORVANE_WINE_PREFIX, default the
  # one the Windows unit tests boot and stop, build-windows/wine-prefix) costs a second or two, and
  # the tests' registry keys and stored credentials stay out of the original.
  booted="${QUORVANE_WINE_PREFIX:-$repo/build-windows/wine-prefix}"
  if [ -d "$booted/drive_c/windows" ] && [ -f "$booted/system.reg" ]; then
    cp -a "$booted" "$WINEPREFIX"
    # A server of the copy's own that outlives each program: otherwise every start of the shell
    # would start one again.
    "$WINESERVER" -p </dev/null >/dev/null 2>&1
  else
    ../windows/wine.sh boot
  fi
  node --test --test-timeout=300000 "$@"
  exit
fi
# Each test bounds its own waits; this bounds a test that hangs for any other reason.
exec node --test --test-timeout=300000 "$@"
