#!/usr/bin/env bash
# KorStat on a real X server: starts Xvfb with the openbox window manager and trayer as the
# notification area, runs korstat for the machine DIR and takes screenshots into OUT (default
# build/desktop/):
#   icon.png          the icon brought back by the hot key (protected) or shown (not protected)
#   menu.png          its popup menu (the check fails when no menu shows); whether its default
#                     item is bold can only be judged by eye from this screenshot
#   icon-again.png    the icon after trayer was restarted
#   dialog.png        the dialog the hot key opens next (disable, or enable); Tab to Cancel and
#                     Enter must close it
# On a protected machine then (the window frames, without minimize or maximize buttons, can only
# be judged by eye):
#   wrong.png         the "Wrong Password" box of a wrong password (answered No with Tab, Enter)
#   reboot.png        the reboot prompt of the right one; Tab to "Reboot later" and Enter must
#                     close it without a reboot
#   storage-area.png  the tray menu's Configure (chosen with the keyboard): while protected now,
#                     the setup library's box that the storage files cannot change (Enter closes)
# The machine's hot-key values are set first: Control+Alt+J, which a korstat of a second sample
# machine (OUT/holder) holds on the same display; then korstat tries Control+Alt+F10 and F3 ...
# F11 (console switches of the X keyboard map, so taken) and falls back to Windows+Alt+F10, the
# first combination the desktop leaves free, which the check then presses.
# When DIR holds no machine, a sample machine is made there, started, and stopped at the end.
# Exits 77 (skipped) when Xvfb, openbox, trayer, xdotool or ImageMagick is missing.
# Usage: scripts/korstat-desktop.sh DIR [OUT]
set -euo pipefail
if [ $# -lt 1 ] || [ "$1" = "--help" ] || [ "$1" = "-h" ]; then
  sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'
  [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ] && exit 0 || exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${KORVANE_BIN_DIR:-$root/build/bin}
machine=$(realpath -m "$1")
out=$(realpath -m "${2:-$root/build/desktop}")
for tool in Xvfb openbox trayer xdotool import convert; do
  if ! command -v "$tool" >/dev/null; then
    echo "korstat desktop check skipped: $tool is not installed"
    exit 77
  fi
done
rm -rf "$out"
mkdir -p "$out"

pids=()
made_machine=""
holder="$out/holder"
cleanup() {
  # The last started first: korstat before its tray host and the X server.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[$i]}" 2>/dev/null || true
    wait "${pids[$i]}" 2>/dev/null || true
  done
  if [ -n "$made_machine" ]; then
    "$bin/korvane" machine stop --machine "$machine" >/dev/null 2>&1 || true
    rm -rf "$machine"
  fi
  if [ -f "$holder/machine.toml" ]; then
    "$bin/korvane" machine stop --machine "$holder" >/dev/null 2>&1 || true
    rm -rf "$holder"
  fi
}
trap cleanup EXIT

if [ ! -f "$machine/machine.toml" ]; then
  "$bin/korvane" machine init "$machine" --sample --password secret1 >/dev/null
  made_machine=1
  "$bin/korvane" machine start --machine "$machine" >/dev/null
fi
"$bin/korvane" machine init "$holder" --sample --password secret1 >/dev/null
"$bin/korvane" machine start --machine "$holder" >/dev/null
reg() { "$bin/korvane" machine reg add 'HKLM\Software\Korvane' /v "$2" /t REG_DWORD /d "$3" /f \
          --machine "$1" >/dev/null; }
reg "$holder" KeyModifier 3
reg "$holder" VirtualKey 74
reg "$machine" KeyModifier 3
reg "$machine" VirtualKey 74

exec {display_fd}<> <(:)
Xvfb -displayfd "$display_fd" -screen 0 800x600x24 -nolisten tcp -noreset >"$out/xvfb.log" 2>&1 &
pids+=($!)
number=""
for _ in $(seq 100); do
  read -r -t 0.1 -u "$display_fd" number && break || true
done
[ -n "$number" ] || { echo "Xvfb gave no display within 10 s"; exit 1; }
export DISPLAY=":$number" QT_QPA_PLATFORM=xcb
openbox >"$out/openbox.log" 2>&1 &
pids+=($!)
sleep 1

start_trayer() {
  trayer --edge top --align right --widthtype request --height 32 --SetDockType true \
    --transparent false --tint 0x303030 >>"$out/trayer.log" 2>&1 &
  trayer_pid=$!
  pids+=("$trayer_pid")
}
start_trayer
sleep 1

wait_for() {  # a trace line of korstat in log $1, within 10 s
  for _ in $(seq 100); do
    grep -qxF "$2" "$out/$1" && return 0
    sleep 0.1
  done
  echo "korstat did not trace: $2"; cat "$out/$1"; exit 1
}
timeout 120 "$bin/korstat" --machine "$holder" --trace 2>"$out/holder.log" &
pids+=($!)
wait_for holder.log 'hotkey 991 3 74 registered'

timeout 120 "$bin/korstat" --machine "$machine" --trace 2>"$out/korstat.log" &
pids+=($!)
wait_for korstat.log 'hotkey 991 3 74 failed'
wait_for korstat.log 'hotkey 991 3 121 failed'
for f in 114 115 116 117 118 119 120 121 122; do wait_for korstat.log "hotkey 991 3 $f failed"; done
wait_for korstat.log 'hotkey 991 9 121 registered'
if grep -q '^icon 129 ' "$out/korstat.log"; then
  protected=""
  icon_line='icon 129 "Ravelin(R) Disabled"'
else
  protected=1
  wait_for korstat.log 'icon hidden'
  xdotool key super+alt+F10
  icon_line='icon 133 "Ravelin(R) is Enabled"'
fi
wait_for korstat.log "$icon_line"
sleep 1

# The icon sits at the right end of trayer's panel.
geometry=$(xdotool search --name '^panel$' getwindowgeometry 2>/dev/null | head -3)
x=$(echo "$geometry" | sed -n 's/.*Position: \([0-9]*\),.*/\1/p' | head -1)
width=$(echo "$geometry" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p' | head -1)
icon_x=$((x + width - 12))
icon_y=16
shot() { import -display "$DISPLAY" -window root "$out/$1"; }
# How much greener than red the icon's square is, in percent: the protected shield is green, the
# not-protected one red, the panel grey.
green_over_red() {
  convert "$out/$1" -crop "16x16+$((icon_x - 8))+$((icon_y - 8))" +repage \
    -format "%[fx:int(100*(mean.g-mean.r))]" info:
}
icon_shown() {  # the icon of the state in screenshot $1
  local g
  g=$(green_over_red "$1")
  echo "$1: green over red $g%"
  if [ -n "$protected" ]; then [ "$g" -ge 10 ]; else [ "$g" -le -10 ]; fi
}
shot icon.png
icon_shown icon.png || { echo "no icon in the notification area"; exit 1; }

# The popup is a new visible window of korstat as tall as a menu (a tooltip is one line).
tall_windows() {
  local id h
  for id in $(xdotool search --onlyvisible --class korstat 2>/dev/null); do
    h=$(xdotool getwindowgeometry "$id" 2>/dev/null | sed -n 's/.*Geometry: [0-9]*x\([0-9]*\).*/\1/p')
    if [ "${h:-0}" -ge 40 ]; then echo "$id"; fi
  done | sort
}
before=$(tall_windows)
xdotool mousemove "$icon_x" "$icon_y" click 3
popup=
for _ in $(seq 1 40); do  # a loaded machine may take a while to map it
  sleep 0.25
  popup=$(comm -13 <(echo "$before") <(tall_windows))
  [ -z "$popup" ] || break
done
sleep 0.5
shot menu.png
xdotool key Escape
sleep 0.5
[ -n "$popup" ] || { echo "the right-click showed no menu"; exit 1; }

kill "$trayer_pid"; wait "$trayer_pid" 2>/dev/null || true
start_trayer
sleep 2
shot icon-again.png
icon_shown icon-again.png || { echo "the icon did not come back after trayer restarted"; exit 1; }

xdotool key super+alt+F10
if [ -n "$protected" ]; then title='Disable Protection'; else title='Enable Protection'; fi
for _ in $(seq 50); do
  xdotool search --name "^$title\$" >/dev/null 2>&1 && break
  sleep 0.1
done
xdotool search --name "^$title\$" >/dev/null 2>&1 || { echo "the hot key opened no \"$title\" dialog"; exit 1; }
sleep 0.5
shot dialog.png
window_gone() {  # the window titled $1 is no longer shown, within 5 s
  for _ in $(seq 50); do
    xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  return 1
}
window_shown() {  # the window titled $1 is shown, within 30 s
  for _ in $(seq 300); do
    xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "no \"$1\" window; shown:"
  for id in $(xdotool search --onlyvisible --name '.' 2>/dev/null); do xdotool getwindowname "$id"; done
  exit 1
}
# Tab to Cancel, Enter: the dialog closes and nothing is sent.
xdotool key Tab Tab Return
window_gone "$title" || { echo "Tab to Cancel and Enter left \"$title\" open"; exit 1; }
if [ -n "$protected" ]; then
  boot=$(cat "$machine/run/boot.pid")
  xdotool key super+alt+F10
  window_shown "$title"
  sleep 0.3
  xdotool type --delay 20 'wrong!1'
  xdotool key Return
  window_shown 'Wrong Password'
  sleep 0.5
  shot wrong.png
  xdotool key Tab Return  # No: the dialog closes
  window_gone 'Wrong Password' || { echo "Tab to No and Enter left the box open"; exit 1; }
  window_gone "$title" || { echo "No left \"$title\" open"; exit 1; }
  xdotool key super+alt+F10
  window_shown "$title"
  sleep 0.3
  xdotool type --delay 20 'secret1'
  xdotool key Return
  window_shown 'Operation Successful'
  sleep 0.5
  shot reboot.png
  xdotool key Tab Return  # "Reboot later"
  window_gone 'Operation Successful' || { echo "Tab to Reboot later and Enter left the prompt"; exit 1; }
  sleep 2
  [ "$(cat "$machine/run/boot.pid" 2>/dev/null)" = "$boot" ] ||
    { echo "Tab to Reboot later and Enter rebooted the machine"; exit 1; }
  # Next start unprotected: the menu offers Configure (Enable, Configure, ...). The hot key
  # brings the icon back first.
  shot now.png
  if ! icon_shown now.png >/dev/null; then
    xdotool key super+alt+F10
    sleep 1
  fi
  rm -f "$out/now.png"
  xdotool mousemove "$icon_x" "$icon_y" click 3
  sleep 1.5
  xdotool key Down Down
  sleep 0.3
  shot menu-configure.png
  xdotool key Return
  # Protected now: the setup library says the storage files cannot change yet.
  window_shown 'Storage Area'
  sleep 0.5
  shot storage-area.png
  xdotool key Return
  window_gone 'Storage Area' || { echo "Enter left the \"Storage Area\" box open"; exit 1; }
fi
echo "screenshots in $out"
