#!/usr/bin/env python3
"""The protection cycle of a running machine through the command line, as an administrator
goes through it: `korvane machine start|reboot|stop`, `korvane status|disable|enable` through the
driver link, and writes through an NBD client (qemu-io) in between.

usage: protection_cycle_test.py KORVANE WRITE_STATUS_RECORD FIXTURE_SCRIPT

FIXTURE_SCRIPT (host/tests/fixtures/make_boot_machine.sh) makes a machine whose disk has NTFS
C: (p1) and FAT32 D: (p2), each with a storage file; WRITE_STATUS_RECORD gives both their first
status record with the password "password", protected from the next start.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

failures = []
PROTECTED, NOT_PROTECTED, OK = 0x1F, 0x23, 0x20
BAD_PASSWORD, NO_TRIES_LEFT = 0xFFE1, 0xFFD8
# A 64 KiB stretch inside the NTFS volume (p1: sectors 2048-83967), past its storage file and
# metadata: protected whenever protection is on.
OFFSET, LENGTH = 32 * 1024 * 1024, 65536


def run(args, timeout=120, env=None):
    p = subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=env)
    return p.returncode, p.stdout, p.stderr


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def main():
    korvane, write_record, fixture = sys.argv[1:4]
    work = tempfile.mkdtemp(prefix="korvane-cycle-")
    machine = os.path.join(work, "machine")
    env = dict(os.environ, KORVANE_MACHINE=machine)
    socket = os.path.join(machine, "run", "nbd.sock")
    uri = f"nbd+unix:///disk0p1?socket={socket}"

    def cli(*args):
        return run([korvane, *args], env=env)

    def results(*args):
        rc, out, err = cli(*args, "--json")
        try:
            return rc, [c["result"] for c in json.loads(out)]
        except (ValueError, KeyError, TypeError):
            return rc, f"not JSON: {out!r} {err!r}"

    def machine_verb(verb):
        rc, _, err = cli("machine", verb)
        check(rc == 0, f"machine {verb}: {rc} {err}")

    def write(byte):
        rc, out, err = run(["qemu-io", "-f", "raw", "-c",
                            f"write -P {byte} {OFFSET} {LENGTH}", uri])
        check(rc == 0 and "failed" not in out + err, f"write 0x{byte:02x}: {out}{err}")

    def holds(byte):
        rc, out, err = run(["qemu-io", "-f", "raw", "-c", f"read -P {byte} {OFFSET} {LENGTH}", uri])
        return rc == 0 and "Pattern verification failed" not in out + err and "failed" not in out + err

    try:
        rc, _, err = run(["bash", fixture, korvane, machine, "pnp"], timeout=300)
        if rc != 0:
            raise RuntimeError("fixture failed: " + err)
        image = os.path.join(machine, "disks", "disk0.img")
        for kind, start in (("ntfs", "2048"), ("fat32", "83968")):
            rc, _, err = run([write_record, image, kind, start, "21"])
            check(rc == 0, f"status record on {kind}: {err}")
        with open(image, "rb") as f:
            f.seek(2048 * 512 + OFFSET)
            original = f.read(LENGTH)
        check(len(set(original)) == 1, "the test stretch is not uniform on the fresh image")
        first = original[0]

        rc, _, err = cli("status")
        check(rc == 1 and "no boot" in err, f"status before any start: {rc} {err!r}")
        machine_verb("start")
        check(results("status") == (0, [PROTECTED, PROTECTED]), "protected at the first start")
        # Three wrong passwords, then the lock-out, even for the right one.
        for _ in range(3):
            check(results("disable", "not-the-password") == (1, [BAD_PASSWORD]), "wrong password")
        check(results("disable", "password") == (1, [NO_TRIES_LEFT]), "lock-out")
        write(0x5A)
        check(holds(0x5A), "a write to the protected volume reads back while the boot runs")

        machine_verb("reboot")  # the map is gone, and so are the tries
        check(holds(first), "the protected write is gone after the reboot")
        check(results("disable", "password") == (0, [OK, NOT_PROTECTED]), "disable after reboot")
        check(results("status") == (0, [PROTECTED, NOT_PROTECTED]), "still protected until restart")

        machine_verb("reboot")
        check(results("status") == (0, [NOT_PROTECTED, NOT_PROTECTED]), "unprotected start")
        write(0x6B)
        machine_verb("reboot")
        check(holds(0x6B), "a write made while unprotected persists across the reboot")
        check(results("enable") == (0, [OK, PROTECTED]), "enable")

        machine_verb("reboot")
        check(results("status") == (0, [PROTECTED, PROTECTED]), "protected again")
        write(0x7C)
        machine_verb("reboot")
        check(holds(0x6B), "protection is back: the last write is gone, the unprotected one kept")
        machine_verb("stop")
        rc, _, err = cli("status")
        check(rc == 1 and "no boot" in err, f"status after stop: {rc} {err!r}")
    finally:
        run([korvane, "machine", "stop", "--machine", machine, "--timeout", "20"])
        shutil.rmtree(work, ignore_errors=True)
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
