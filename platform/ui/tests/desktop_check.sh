#!/usr/bin/env bash
# The desktop layer under a real X server: starts Xvfb, runs the desktop check program in it
# (hot keys pressed with xdotool, grabs of another client, the wallpaper on the root window),
# then takes a screenshot of the root window and checks that it shows the wallpaper the program
# set (left half red, right half blue). Exits 77 (skipped) when Xvfb, xdotool or ImageMagick is
# missing.
# Usage: desktop_check.sh PROGRAM OUTPUT_FOLDER
set -euo pipefail
if [ $# -ne 2 ] || [ "$1" = "--help" ]; then
  sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
  [ "${1:-}" = "--help" ] && exit 0 || exit 2
fi
program=$1
out=$2
for tool in Xvfb xdotool import convert; do
  if ! command -v "$tool" >/dev/null; then
    echo "desktop check skipped: $tool is not installed"
    exit 77
  fi
done

rm -rf "$out"
mkdir -p "$out/machine/drives/C"
printf '[[disk]]\npath = "disks/disk0.img"\n\n[drive.C]\ndisk = 0\npartition = 1\n' \
  >"$out/machine/machine.toml"

# Xvfb picks a free display and writes its number to the descriptor. -noreset: without it the
# server starts afresh when its last client leaves, and the wallpaper left on it goes too.
exec {display_fd}<> <(:)
Xvfb -displayfd "$display_fd" -screen 0 800x600x24 -nolisten tcp -noreset >"$out/xvfb.log" 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null || true' EXIT
number=""
for _ in $(seq 100); do
  read -r -t 0.1 -u "$display_fd" number && break || true
  kill -0 "$xvfb" 2>/dev/null || { cat "$out/xvfb.log"; echo "Xvfb did not start"; exit 1; }
done
[ -n "$number" ] || { echo "Xvfb gave no display within 10 s"; exit 1; }

export DISPLAY=":$number" QT_QPA_PLATFORM=xcb KORVANE_MACHINE="$out/machine"
# Under ThreadSanitizer: what it cannot follow inside Qt's xcb platform.
export TSAN_OPTIONS="${TSAN_OPTIONS:-} suppressions=$(dirname "$0")/qt_xcb.tsan"
timeout 120 "$program"

import -display "$DISPLAY" -window root "$out/root.png"
pixel() { convert "$out/root.png" -format "%[pixel:p{$1,$2}]" info:; }
left=$(pixel 20 300)
right=$(pixel 780 300)
echo "screenshot $out/root.png: left $left, right $right"
[ "$left" = "srgb(200,0,0)" ] || { echo "the left half is not the wallpaper's red"; exit 1; }
[ "$right" = "srgb(0,0,200)" ] || { echo "the right half is not the wallpaper's blue"; exit 1; }
grep -qx warning "$out/machine/run/desktop/sounds.log"
echo "desktop check passed"
