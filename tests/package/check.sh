#!/usr/bin/env bash
# Checks the Debian package as a player's system sees it: unpacked into a throwaway root, its files
# are where the desktop looks for them (programs in usr/bin, the desktop entry, the hicolor icons,
# the AppStream metainfo), the entry and the metainfo pass their validators there, the package
# names the libraries it needs (computed, not written by hand), every program has its manual page
# and the command line its bash completion, lintian finds no error in the package, each program
# answers --help without a display, and the native window's X11 class is the one the desktop
# entry names. First, the package versions made of the launcher's version texts
# (debian_version_test.cmake).
#
#   tests/package/check.sh [PACKAGE.deb]     (without one: scripts/package builds it)
set -euo pipefail
deb=${1:+$(realpath "$1")}
cd "$(dirname "$0")/../.."

for tool in dpkg-deb desktop-file-validate appstreamcli xvfb-run xwininfo dbus-run-session lintian man; do
  command -v "$tool" >/dev/null || { echo "check.sh: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

# The build's output is shown as it comes, appended to standard error: "tee /dev/stderr" would open
# it afresh and, when standard error is a file (a CI log), empty that file first.
[ -n "$deb" ] || deb=$(realpath "$(scripts/package | tee -a /dev/stderr | tail -n1)")
[ -f "$deb" ] || { echo "check.sh: no package at '$deb'" >&2; exit 1; }

echo "== package versions"
cmake -P tests/package/debian_version_test.cmake

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"

failures=0
fail() {
  echo "check.sh: FAIL: $*" >&2
  failures=$((failures + 1))
}

app=com.quorvane.Launcher
desktop=$root/usr/share/applications/$app.desktop
metainfo=$root/usr/share/metainfo/$app.metainfo.xml
icons=$root/usr/share/icons/hicolor
sizes=(16 24 32 48 64 128 256 512)
programs=(quorvane-launcher quorvane-launcher-web quorvane-release quorvane)

echo "== files where the desktop looks for them"
for program in "${programs[@]}"; do
  [ -x "$root/usr/bin/$program" ] || fail "usr/bin/$program is missing or not executable"
done
for file in "$desktop" "$metainfo" "$icons/scalable/apps/$app.svg"; do
  [ -f "$file" ] || fail "${file#"$root"/} is missing"
done
for size in "${sizes[@]}"; do
  png=$icons/${size}x${size}/apps/$app.png
  # A theme folder promises its size: a bitmap of another size is scaled, or skipped, by the dock.
  file -b "$png" 2>/dev/null | grep -q "PNG image data, $size x $size," ||
    fail "${png#"$root"/} is not a $size x $size PNG: $(file -b "$png" 2>&1)"
done
# Development tools and build-folder paths stay out of a player's system.
[ ! -e "$root/usr/bin/quorvane-devservice" ] || fail "the stand-in service is installed"
stray=$(cd "$root" && find . -mindepth 1 -maxdepth 2 ! -path ./usr ! -path ./usr/bin ! -path ./usr/share)
[ -z "$stray" ] || fail "files outside usr/bin and usr/share: $stray"

echo "== desktop entry and metainfo"
# SingleMainWindow came with version 1.5 of the desktop entry format; desktop-file-utils before
# 0.27 (Debian 12 has 0.26) does not know it yet and calls it an error. That one complaint is
# set aside there, every other still fails.
validator=$(dpkg-query -W -f='${Version}' desktop-file-utils 2>/dev/null || echo 0)
known='key "SingleMainWindow" in group "Desktop Entry", but keys extending the format should start with "X-"'
complaints=$(desktop-file-validate "$desktop" 2>&1 || true)
if dpkg --compare-versions "$validator" lt 0.27; then complaints=$(grep -vF "$known" <<<"$complaints" || true); fi
! grep -q "error:" <<<"$complaints" || fail "desktop-file-validate refuses ${desktop#"$root"/}: $complaints"
appstreamcli validate --no-net --explain "$metainfo" || fail "appstreamcli refuses ${metainfo#"$root"/}"
entry() { sed -n "s/^$1=//p" "$desktop"; }
[ -x "$root/usr/bin/$(entry Exec | cut -d' ' -f1)" ] || fail "Exec names no installed program: $(entry Exec)"
[ "$(entry Icon)" = "$app" ] || fail "Icon=$(entry Icon), the icons are named $app"
# GNOME lists the programs whose notifications a player can turn off by this key.
[ "$(entry X-GNOME-UsesNotifications)" = true ] || fail "the entry does not say the launcher sends notifications"
grep -q "<id>$app</id>" "$metainfo" || fail "the metainfo's id is not $app"
grep -q "<launchable type=\"desktop-id\">$app.desktop</launchable>" "$metainfo" ||
  fail "the metainfo does not launch $app.desktop"

echo "== control fields"
info=$(dpkg-deb -I "$deb")
field() { sed -n "s/^ $1: //p" <<<"$info"; }
[ "$(field Package)" = quorvane-launcher ] || fail "Package: $(field Package)"
[ "$(field Section)" = games ] || fail "Section: $(field Section)"
dpkg --validate-version "$(field Version)" || fail "Version: $(field Version)"
# Libraries only dpkg-shlibdeps would find: the window, the web view, HTTP, the keyring, C++.
depends=$(field Depends)
needed=$(sed 's/ ([^)]*)//g; s/, /\n/g' <<<"$depends")
for library in libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libsecret-1-0 libkeyutils1 libssl3; do
  grep -qxF "$library" <<<"$needed" || fail "Depends lacks $library: $depends"
done

echo "== manual pages and shell completion"
# One page per program, compressed as Debian's policy asks, that man formats without a complaint.
for program in "$root"/usr/bin/*; do
  page=usr/share/man/man1/$(basename "$program").1.gz
  if [ ! -f "$root/$page" ]; then
    fail "$page is missing"
  elif ! gzip -t "$root/$page" 2>/dev/null; then
    fail "$page is not gzip-compressed"
  else
    complaints=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$root/$page" 2>&1 >/dev/null || echo "man failed")
    [ -z "$complaints" ] || fail "man complains about $page: $complaints"
  fi
done
# bash-completion loads a command's file from this folder by the command's name on its first TAB;
# the file must then have set that command's completion.
completion=$root/usr/share/bash-completion/completions/quorvane
if [ ! -f "$completion" ]; then
  fail "usr/share/bash-completion/completions/quorvane is missing"
elif ! bash -c 'source "$1" && complete -p quorvane' _ "$completion" >/dev/null 2>&1; then
  fail "usr/share/bash-completion/completions/quorvane sets no completion for quorvane"
fi

echo "== lintian"
# Errors fail the stage; warnings are shown. An override in the package says why it stands.
status=0
report=$(lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1) || status=$?
grep -v "^running with root privileges" <<<"$report" || true
[ "$status" -eq 0 ] || fail "lintian ended with status $status: errors in the package"

echo "== --help without a display"
for program in "$root"/usr/bin/*; do
  name=$(basename "$program")
  # No display and no session bus: help must come before any window, service or keyring.
  status=0
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS timeout 10 "$program" --help 2>&1) || status=$?
  if [ "$status" -ne 0 ]; then
    fail "$name --help ended with status $status (124: still running after 10 s): $out"
  elif ! grep -qi "^usage" <<<"$out"; then
    fail "$name --help printed no usage: $out"
  fi
done

echo "== the window's class is the desktop entry's StartupWMClass"
# The class read off the running window, in a display and a session bus of its own; the window
# needs no service for that, so the launcher points at a closed port. Accessibility stays off:
# its bus would only add noise.
HOME="$root/home" APPDATA="$root/home/roaming" LOCALAPPDATA="$root/home/local" \
  QUORVANE_SERVER=http://127.0.0.1:9 NO_AT_BRIDGE=1 timeout 60 xvfb-run -a -s "-screen 0 1024x768x24" \
  dbus-run-session -- bash -c '
    "$1" >"$2/launcher.err" 2>&1 &
    pid=$!
    for _ in $(seq 200); do
      xwininfo -root -tree | sed -n "s/.*(\"[^\"]*\" \"\([^\"]*\)\").*/\1/p" | sort -u >"$2/classes"
      [ -s "$2/classes" ] && break
      sleep 0.1
    done
    kill "$pid"
    wait "$pid" || true' _ "$root/usr/bin/quorvane-launcher" "$root" >/dev/null 2>&1 || true
classes=$(cat "$root/classes" 2>/dev/null || true)
want=$(entry StartupWMClass)
[ -n "$classes" ] || fail "no window appeared within 20 s: $(tail -n 20 "$root/launcher.err" 2>/dev/null)"
[ -z "$classes" ] || [ "$classes" = "$want" ] || fail "window class '$classes', desktop entry StartupWMClass=$want"

if [ "$failures" -gt 0 ]; then
  echo "check.sh: $failures checks failed for $deb" >&2
  exit 1
fi
echo "check.sh: $deb passed"
