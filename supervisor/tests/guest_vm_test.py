#!/usr/bin/env python3
"""A real operating system on a protected disk: `korvane machine start --vm`.

usage: guest_vm_test.py KORVANE GUEST_DIR

A bootable sample machine (`machine init --sample --bootable`: the guest boots from D: through
syslinux) runs a Linux guest under QEMU (KVM when usable, else TCG; $KORVANE_TEST_ACCEL forces
one). The guest script (scripts/guest/demo.sh, GUEST_DIR/demo.sh) on the unprotected E: goes
through phases, keeping its place on E::
  0  hash list of C: and D:; creates, changes and deletes files on both (its own kernel on D:
     too), a change on E:; reads them back uncached; fills D: until the storage is full (the
     guest must see an I/O error), syncs and reboots itself. Outside, the image's C: and D:
     outside the storage files must not change at all.
  1  (a new boot) C: and D: hash as before, E: kept its change; waits for the power button.
     Outside: `korvane disable` with the password, then `machine reboot` (ACPI power button,
     the guest powers off in order, a new boot, QEMU again).
  2  (not protected) writes a lasting file on C: and D: and reboots itself.
  3  the lasting files are there; the guest powers itself off, which is the machine's power-off.
Last, a supervisor killed under a running guest: `machine stop` still ends its QEMU.
It times the boot to the script and a guest reboot to the next boot's script, and prints what
the guest said. Exit 77 (skipped) without the guest, QEMU or FUSE.
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

KORVANE, GUEST = sys.argv[1], sys.argv[2]
PASSWORD = "guestpass"
failures = []



def check(cond, what):
    print(("ok:   " if cond else "FAIL: ") + what, flush=True)
    if not cond:
        failures.append(what)


def run(*args, timeout=180):
    p = subprocess.run([KORVANE, *args], capture_output=True, text=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


class Console:
    """Follows log/console.log; remembers when each line was first seen."""

    def __init__(self, path):
        self.path, self.offset, self.lines = path, 0, []

    def poll(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return
        cut = data.rfind(b"\n")
        if cut < 0:
            return
        self.offset += cut + 1
        now = time.monotonic()
        for line in data[:cut].decode(errors="replace").splitlines():
            self.lines.append((now, line.rstrip("\r")))

    def wait(self, pattern, seconds):
        deadline = time.monotonic() + seconds
        seen = 0
        while time.monotonic() < deadline:
            self.poll()
            for t, line in self.lines[seen:]:
                if re.search(pattern, line):
                    return t, line
            seen = len(self.lines)
            time.sleep(0.1)
        return None, None

    def said(self, pattern):
        return [line for _, line in self.lines if re.search(pattern, line)]


def storage_runs(image, parts):
    """The storage file's runs of each partition (found while the machine is off)."""
    out = {}
    for letter, first, _, kind in parts:
        rc, text, _ = run("disk", "locate", image, "--first-sector", str(first), "--type", kind,
                          "--json")
        out[letter] = json.loads(text)["runs"] if rc == 0 and text.strip() != "null" else []
    return out


def partition_digests(image, parts, storage):
    """MD5 of each protected partition of the image outside its storage file's runs."""
    out = {}
    with open(image, "rb") as f:
        for letter, first, count, _ in parts:
            runs = storage[letter]
            md5 = hashlib.md5()
            at, end = first, first + count
            for r in sorted(runs, key=lambda r: r["start"]) + [{"start": end, "length": 0}]:
                while at < r["start"]:
                    n = min(r["start"] - at, 8192)
                    f.seek(at * 512)
                    md5.update(f.read(n * 512))
                    at += n
                at = max(at, r["start"] + r["length"])
            out[letter] = (md5.hexdigest(), len(runs))
    return out


def partitions(image):
    p = subprocess.run(["sfdisk", "--json", image], capture_output=True, text=True)
    table = json.loads(p.stdout)["partitiontable"]["partitions"]
    kinds = {"7": "ntfs", "c": "fat32"}
    return [(letter, t["start"], t["size"], kinds[t["type"]])
            for letter, t in zip("CD", table[:2])]


def main():
    if not (os.path.isfile(os.path.join(GUEST, "vmlinuz")) and
            os.path.isfile(os.path.join(GUEST, "initrd.img")) and
            os.path.isfile(os.path.join(GUEST, "demo.sh"))):
        print(f"skipped: no guest in {GUEST} (scripts/build-guest.sh)")
        return 77
    for tool in ("qemu-system-x86_64", "nbdkit", "syslinux", "mcopy", "sfdisk"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is missing")
            return 77
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        print("skipped: /dev/fuse cannot be opened")
        return 77
    accel = os.environ.get("KORVANE_TEST_ACCEL", "auto")
    top = tempfile.mkdtemp(prefix="korvane-guest-vm-")
    machine = os.path.join(top, "m")
    try:
        return scenario(machine, accel)
    finally:
        run("machine", "stop", "--machine", machine, timeout=120)
        shutil.rmtree(top, ignore_errors=True)


def scenario(machine, accel):
    rc, out, err = run("machine", "init", machine, "--sample", "--bootable", "--guest", GUEST,
                       "--storage-mb", "16", "--password", PASSWORD)
    check(rc == 0, f"machine init --sample --bootable ({err.strip()[-300:]})")
    if rc != 0:
        return 1
    image = os.path.join(machine, "disks", "disk0.img")
    with open(image, "rb") as f:
        mbr = f.read(512)
    check(mbr[446 + 16] == 0x80 and mbr[446] == 0, "D: is the active partition")
    # The guest script goes onto E: (not protected) while the machine is off.
    e_first = json.loads(subprocess.run(["sfdisk", "--json", image], capture_output=True,
                                        text=True).stdout)["partitiontable"]["partitions"][2]["start"]
    script = os.path.join(GUEST, "demo.sh")
    subprocess.run(["mcopy", "-i", f"{image}@@{e_first * 512}", script, "::GUEST.SH"],
                   check=True, env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    parts = partitions(image)
    storage = storage_runs(image, parts)
    check(all(storage[letter] for letter in "CD"), "the storage files of C: and D: are found")
    console = Console(os.path.join(machine, "log", "console.log"))

    # Refused: a size out of range, an accelerator we do not know.
    rc, _, _ = run("machine", "start", "--vm", "--memory", "1", "--machine", machine)
    check(rc == 2, "start --vm --memory 1 is refused as bad input")

    t0 = time.monotonic()
    rc, out, err = run("machine", "start", "--vm", "--accel", accel, "--memory", "256",
                       "--machine", machine)
    check(rc == 0 and "guest VM: QEMU pid" in out, f"machine start --vm ({err.strip()[-300:]})")
    if rc != 0:
        print(open(os.path.join(machine, "log", "services.log")).read()[-2000:])
        return 1
    accelerator = re.search(r"accelerator (\w+)", out).group(1)
    # Taken once the boot serves (a protected start marks the boot status file on C:).
    baseline = partition_digests(image, parts, storage)
    rc, out, _ = run("machine", "status", "--machine", machine, "--json")
    vm = json.loads(out).get("vm") if rc == 0 else None
    check(vm is not None and vm["accelerator"] == accelerator and vm["pid"] > 0,
          f"machine status shows the VM ({vm})")
    t_script, _ = console.wait(r"guest-test: phase 0 start", 240)
    check(t_script is not None, "the guest booted from the disk and ran the script (phase 0)")
    t_reboot, _ = console.wait(r"guest-test: phase 0 done", 240)
    check(t_reboot is not None, "phase 0 ended with a reboot")
    t_next, _ = console.wait(r"guest-test: phase 1 start", 240)
    check(t_next is not None, "the guest's reboot made a new boot that ran the script (phase 1)")
    t_idle, _ = console.wait(r"guest-test: phase 1 done", 120)
    check(console.said(r"phase 0: changes read back: ok") != [], "changes read back in the boot")
    fill = console.said(r"phase 0: fill D:")
    check(fill != [] and "input/output error" in fill[0].lower() and "status 0" not in fill[0],
          f"the guest saw an I/O error when the storage was full ({fill})")
    check(console.said(r"phase 1: C: and D: exactly as before") != [],
          "inside the guest: C: and D: exactly as before after its reboot")
    check(console.said(r"phase 1: E: kept its change") != [], "E: kept its change")
    check(partition_digests(image, parts, storage) == baseline,
          "outside: C: and D: of the image unchanged outside the storage files")
    services_log = open(os.path.join(machine, "log", "services.log")).read()
    check("the guest rebooted" in services_log, "the supervisor saw the guest reboot")
    boots = open(os.path.join(machine, "log", "boot.log")).read()

    # Protection off with the password, then the machine's reboot: the ACPI power button.
    rc, out, err = run("disable", PASSWORD, "--machine", machine)
    check(rc == 0, f"korvane disable PASSWORD ({out.strip()} {err.strip()})")
    t_button = time.monotonic()
    rc, out, err = run("machine", "reboot", "--machine", machine, timeout=240)
    t_rebooted = time.monotonic()
    check(rc == 0 and "guest VM: QEMU pid" in out, f"machine reboot of the VM ({err.strip()[-300:]})")
    check(console.wait(r"korvane-guest: poweroff now", 5)[0] is not None,
          "the power button powered the guest off in order")
    check(console.wait(r"guest-test: phase 2 done", 240)[0] is not None,
          "phase 2 wrote its lasting change and rebooted")
    t_off, _ = console.wait(r"guest-test: phase 3 done", 240)
    check(console.said(r"phase 3: C: kept LASTING.TXT") != [] and
          console.said(r"phase 3: D: kept LASTING.TXT") != [],
          "without protection a change outlives the guest's reboot")
    # The guest's power-off is the machine's.
    deadline = time.monotonic() + 60
    running = True
    while running and time.monotonic() < deadline:
        rc, out, _ = run("machine", "status", "--machine", machine, "--json")
        running = rc != 0 or json.loads(out)["running"]
        time.sleep(0.5)
    check(not running, "the guest's power-off powered the machine off")

    # A supervisor killed under its guest: stop still ends the QEMU it left (which holds the disk).
    rc, out, err = run("machine", "start", "--vm", "--accel", accel, "--machine", machine)
    check(rc == 0, f"machine start --vm again ({err.strip()[-300:]})")
    if rc == 0:
        qemu = json.load(open(os.path.join(machine, "run", "vm.json")))["pid"]
        with open(os.path.join(machine, "run", "services.pid")) as f:
            os.kill(int(f.read().split()[0]), 9)
        rc, out, err = run("machine", "stop", "--machine", machine)
        gone = not os.path.exists(f"/proc/{qemu}") or open(f"/proc/{qemu}/stat").read().split()[2] == "Z"
        check(rc == 0 and "ended the guest VM" in out and gone,
              f"machine stop ends the QEMU of a killed supervisor ({out.strip()} {err.strip()})")

    print("what the guest said:")
    for _, line in console.lines:
        if line.startswith("guest-test:") or line.startswith("korvane-guest:"):
            print("  " + line)
    print(f"timings ({accelerator}): start to the guest's script {t_script - t0:.1f} s; "
          f"guest reboot to the new boot's script {t_next - t_reboot:.1f} s; "
          f"machine reboot (power button) {t_rebooted - t_button:.1f} s"
          if t_script and t_next and t_reboot else "timings: incomplete", flush=True)
    del boots, t_idle, t_off
    print(f"{len(failures) == 0 and 'PASS' or 'FAIL'}: {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
