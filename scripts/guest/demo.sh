# The guest script of `korvane demo --vm` and of supervisor/tests/guest_vm_test.py, run by the
# guest from E:\GUEST.SH at each boot. It keeps its place on E: (not protected), one phase a boot:
#   0  hash list of C: and D:; creates, changes and deletes files on both (its own kernel on D:
#      too) and one on E:; reads them back uncached; fills D: until the storage is full (an I/O
#      error); reboots itself
#   1  C: and D: hash as before, E: kept its change; waits for the power button (outside:
#      protection is switched off and the machine rebooted)
#   2  writes a lasting file on C: and D:; reboots itself
#   3  the lasting files are there; powers itself off
# Each line it says starts with "guest-test:".
say() { echo "guest-test: $*"; }
# The hash list of a drive: every folder and file with its MD5, the storage file left out (its
# contents are the redirected data of the boot).
hashes() {
  (cd "/$1" && find . -iname storage.kor -prune -o -print | LC_ALL=C sort | while read -r f; do
    if [ -f "$f" ]; then echo "$(md5sum < "$f" | cut -c1-32) $f"; else echo "dir $f"; fi
  done)
}
state="$(cat /e/STATE.TXT 2>/dev/null || echo 0)"
say "phase $state start"
case "$state" in
0)
  hashes c > /e/BEFORE_C.TXT
  hashes d > /e/BEFORE_D.TXT
  say "phase 0: $(wc -l < /e/BEFORE_C.TXT) entries on C:, $(wc -l < /e/BEFORE_D.TXT) on D:"
  echo "changed by the guest" >> "/c/Documents and Settings/Owner/My Documents/letter.txt"
  rm "/c/Program Files/Sample/readme.txt"
  mkdir -p /c/NEWDIR && echo "new on C:" > /c/NEWDIR/NEW.TXT
  echo "changed by the guest" > /d/DATA/REPORT.TXT
  rm /d/DATA/BUDGET.CSV /d/VMLINUZ
  echo "new on D:" > /d/NEW.TXT
  echo "kept on E:" > /e/KEPT.TXT
  sync
  echo 3 > /proc/sys/vm/drop_caches
  if grep -q "changed by the guest" "/c/Documents and Settings/Owner/My Documents/letter.txt" &&
     [ "$(cat /c/NEWDIR/NEW.TXT)" = "new on C:" ] && [ "$(cat /d/NEW.TXT)" = "new on D:" ] &&
     [ ! -e /d/VMLINUZ ] && [ ! -e "/c/Program Files/Sample/readme.txt" ]; then
    say "phase 0: changes read back: ok"
  else
    say "phase 0: changes read back: WRONG"
  fi
  # Written straight to the disk (no page cache): the write that finds the storage full fails.
  dd if=/dev/zero of=/d/BIG.BIN bs=1M oflag=direct 2> /tmp/dd.txt
  say "phase 0: fill D: dd status $?: $(grep -i -m1 -e error -e failed /tmp/dd.txt)"
  say "phase 0: $(ls -l /d/BIG.BIN | awk '{print $5}') bytes in BIG.BIN; kernel: $(dmesg | grep -m1 -i 'error')"
  echo 1 > /e/STATE.TXT
  sync
  say "phase 0 done: rebooting"
  exec guest-down reboot
  ;;
1)
  hashes c > /tmp/after_c
  hashes d > /tmp/after_d
  if cmp -s /tmp/after_c /e/BEFORE_C.TXT && cmp -s /tmp/after_d /e/BEFORE_D.TXT; then
    say "phase 1: C: and D: exactly as before ($(wc -l < /tmp/after_c) + $(wc -l < /tmp/after_d) entries)"
  else
    say "phase 1: C: or D: DIFFERS"
    diff /e/BEFORE_C.TXT /tmp/after_c; diff /e/BEFORE_D.TXT /tmp/after_d
  fi
  [ "$(cat /e/KEPT.TXT 2>/dev/null)" = "kept on E:" ] && say "phase 1: E: kept its change"
  echo 2 > /e/STATE.TXT
  sync
  say "phase 1 done: waiting for the power button"
  ;;
2)
  echo "outlives a reboot" > /c/LASTING.TXT
  echo "outlives a reboot" > /d/LASTING.TXT
  echo 3 > /e/STATE.TXT
  sync
  say "phase 2 done: rebooting"
  exec guest-down reboot
  ;;
3)
  [ "$(cat /c/LASTING.TXT 2>/dev/null)" = "outlives a reboot" ] && say "phase 3: C: kept LASTING.TXT"
  [ "$(cat /d/LASTING.TXT 2>/dev/null)" = "outlives a reboot" ] && say "phase 3: D: kept LASTING.TXT"
  echo 4 > /e/STATE.TXT
  sync
  say "phase 3 done: powering off"
  exec guest-down poweroff
  ;;
esac
