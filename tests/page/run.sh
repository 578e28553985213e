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
  export QUORVANE_WINDOWS_EXE="${QUORVANE_WINDOWS_EXE:-$(cd ../.. && pwd)/build-windows/bin/quorvane-launcher-web.exe}"
  export QUORVANE_WEB_SHELL="$(pwd)/wine-shell.sh"
  export WINE64=/usr/lib/wine/wine64 WINESERVER=/usr/lib/wine/wineserver64
  WINEPREFIX="$(mktemp -d)/prefix"
  export WINEPREFIX
  ../windows/wine.sh boot
  trap '../windows/wine.sh stop; rm -rf "$(dirname "$WINEPREFIX")"' EXIT
  node --test --test-timeout=300000 "$@"
  exit
fi
# Each test bounds its own waits; this bounds a test that hangs for any other reason.
exec node --test --test-timeout=300000 "$@"
