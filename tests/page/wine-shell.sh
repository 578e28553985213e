#!/usr/bin/env bash
# Stands in for quorvane-launcher-web in the page tests' Windows mode (run.sh --windows): runs the
# Windows build's program under wine64 in the prefix run.sh made, with the folders the test gives
# it named as Windows names them (wine shows the Linux root as drive Z:).
set -euo pipefail
: "${QUORVANE_WINDOWS_EXE:?}" "${WINEPREFIX:?}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
export APPDATA="$(windows_path "$APPDATA")" LOCALAPPDATA="$(windows_path "$LOCALAPPDATA")"
# exec: the test's SIGTERM reaches wine's process of the program itself.
exec "${WINE64:-/usr/lib/wine/wine64}" "$QUORVANE_WINDOWS_EXE" "$@"
