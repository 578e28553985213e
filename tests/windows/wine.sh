#!/usr/bin/env bash
# Runs the Windows build's test programs under wine64 in the build's own prefix.
#   wine.sh boot         makes the prefix afresh and starts its wineserver
#   wine.sh run EXE ...  runs a program there; its exit status is the program's
#   wine.sh stop         ends the prefix's wineserver and waits for it
# WINE64, WINESERVER and WINEPREFIX come from the test's environment (tests/windows/CMakeLists.txt).
set -euo pipefail
: "${WINE64:?}" "${WINESERVER:?}" "${WINEPREFIX:?}"
export WINEPREFIX WINEDEBUG=-all
# No display: wine must not try to open windows or ask to install Mono and Gecko.
export WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=

case "${1:-}" in
  boot)
    # A server an interrupted run left behind, then that run's prefix.
    "$WINESERVER" -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    # A persistent wineserver of the prefix's own, detached from the test's output: a server that
    # a test program started would hold ctest's pipe open after the program ended.
    "$WINESERVER" -p </dev/null >/dev/null 2>&1
    "$WINE64" wineboot --init </dev/null >/dev/null 2>&1
    test -d "$WINEPREFIX/drive_c/windows" || { echo "wine.sh: the prefix was not made" >&2; exit 1; }
    # wine's null graphics driver, so that programs can make windows without a display (the
    # stand-in browser of app_window_test minimises its window and sees it restored). The desktop
    # that wineboot started without a driver goes with the server, and a program started here
    # makes it again on the null driver, detached from the tests' output as the server is.
    "$WINE64" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
    "$WINESERVER" -k 2>/dev/null || true
    "$WINESERVER" -w 2>/dev/null || true
    "$WINESERVER" -p </dev/null >/dev/null 2>&1
    "$WINE64" cmd /c exit </dev/null >/dev/null 2>&1
    ;;
  run)
    shift
    exec "$WINE64" "$@" </dev/null
    ;;
  stop)
    "$WINESERVER" -k 2>/dev/null || true
    "$WINESERVER" -w 2>/dev/null || true
    ;;
  *)
    echo "usage: wine.sh boot | run EXE [ARGS...] | stop" >&2
    exit 2
    ;;
esac
