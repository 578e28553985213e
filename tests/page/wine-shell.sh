#!/usr/bin/env bash
# Stands in for quorvane-launcher-web in the page tests' Windows mode (run.sh --windows): runs the
# Windows build's program under wine64 in the prefix run.sh made, with the folders the test gives
# it named as Windows names them (wine shows the Linux root as drive Z:).
set -euo pipefail
: "${QUORVANE_WINDOWS_EXE:?}" "${WINEPREFIX:?}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
wine64="${WINE64:-/usr/lib/wine/wine64}"
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
# Wine gives a program the prefix's profile folders whatever the environment says, unless the
# session's volatile environment names others; the tests run one stack at a time.
for name in APPDATA LOCALAPPDATA; do
  "$wine64" reg add 'HKCU\Volatile Environment' /v "$name" /d "$(windows_path "${!name}")" /f >/dev/null 2>&1
done
# exec: the test's SIGTERM reaches wine's process of the program itself.
exec "$wine64" "$QUORVANE_WINDOWS_EXE" "$@"
