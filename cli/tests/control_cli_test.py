#!/usr/bin/env python3
"""Checks the control commands and `machine status` from outside, against a machine whose boot is
the driver and its control endpoint without NBD (host/tests/endpoint_boot.cpp).

usage: control_cli_test.py KORVANE ENDPOINT_BOOT FIXTURE_SCRIPT

The machine has one disk, second.img of the fixture script (kordrv/tests/fixtures/
make_scan_disks.sh): a Linux partition, then an extended chain with a FAT16 volume (drive D:)
and a FAT32 volume with STORAGE.KOR (drive C:), password "password", protected.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

failures = []
PROTECTED, NOT_PROTECTED, OK = 0x1F, 0x23, 0x20
BAD_PASSWORD, NO_TRIES_LEFT, TOO_SHORT, REFUSED = 0xFFE1, 0xFFD8, 0xFFD7, 0xFFCD


def check(cond, what):
    if not cond:
        failures.append(what)


class Boot:
    """One boot of the machine, powered off when the block ends."""

    def __init__(self, endpoint_boot, machine, *extra):
        self.p = subprocess.Popen([endpoint_boot, machine, *extra], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def __enter__(self):
        line = self.p.stdout.readline()
        if line.strip() != "ready":
            self.p.kill()
            raise RuntimeError("endpoint_boot did not start: " + self.p.stderr.read())
        return self

    def __exit__(self, *exc):
        self.p.stdin.close()
        try:
            self.p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            failures.append("the boot did not power off within 30 s")


def main():
    korvane, endpoint_boot, script = sys.argv[1:4]
    work = tempfile.mkdtemp(prefix="korvane-control-cli-")
    try:
        disks = os.path.join(work, "fixtures")
        subprocess.run(["bash", script, disks], check=True, capture_output=True, timeout=300)
        machine = os.path.join(work, "machine")
        os.makedirs(os.path.join(machine, "disks"))
        shutil.copyfile(os.path.join(disks, "second.img"),
                        os.path.join(machine, "disks", "disk0.img"))
        with open(os.path.join(machine, "machine.toml"), "w") as f:
            f.write('[[disk]]\npath = "disks/disk0.img"\n\n'
                    '[drive.C]\ndisk = 0\npartition = 3\n\n'
                    '[drive.D]\ndisk = 0\npartition = 2\n')
        env = dict(os.environ, KORVANE_MACHINE=machine)

        def run(*args, machine_option=True):
            words = [korvane, *args] + (["--machine", machine] if machine_option else [])
            p = subprocess.run(words, capture_output=True, text=True, timeout=120, env=env)
            return p.returncode, p.stdout, p.stderr

        def results(*args):
            rc, out, err = run(*args, "--json")
            try:
                return rc, [c["result"] for c in json.loads(out)]
            except (ValueError, KeyError, TypeError):
                failures.append(f"{args}: not JSON: {out!r} {err!r}")
                return rc, []

        # Nothing runs yet: a clear message and exit 1; the machine's layout is still shown.
        rc, out, err = run("status")
        check(rc == 1 and "no boot of the machine" in err and out == "", f"status, no boot: {rc} {err!r}")
        rc, out, _ = run("machine", "status", "--json")
        st = json.loads(out) if rc == 0 else {}
        check(rc == 0 and st.get("running") is False, f"machine status, no boot: {rc} {out!r}")
        exports = [e["name"] for e in st.get("disks", [{}])[0].get("exports", [])]
        check(exports == ["disk0", "disk0p1", "disk0p2", "disk0p3"], f"exports {exports}")
        sock = os.path.join(machine, "run", "nbd.sock")
        uri = st.get("disks", [{}])[0].get("exports", [{}] * 4)[3].get("uri")
        check(uri == f"nbd+unix:///disk0p3?socket={sock}", f"URI {uri}")
        check([(d["letter"], d["export"]) for d in st.get("drives", [])] ==
              [("C:", "disk0p3"), ("D:", "disk0p2")], f"drives {st.get('drives')}")
        check(st.get("disks", [{}])[0].get("exports", [{}] * 4)[3].get("type") == 0x0C,
              "the FAT32 partition's type")

        with Boot(endpoint_boot, machine, "--write-record", "0:55296"):
            check(results("status") == (0, [PROTECTED, PROTECTED]), "status while protected")
            # Looking at the image beside the running boot works; a scan that repairs is refused.
            image = os.path.join(machine, "disks", "disk0.img")
            rc, out, err = run("disk", "scan", image, "--no-repair", machine_option=False)
            check(rc == 0 and "protected" in out.lower(), f"read-only scan beside the boot: {rc} {err}")
            rc, out, err = run("disk", "scan", image, machine_option=False)
            check(rc == 1 and "in use by another process" in err, f"repairing scan: {rc} {err}")
            check(results("passwd", "password", "abc") == (1, [TOO_SHORT]), "short new password")
            # The machine from $KORVANE_MACHINE; three wrong passwords, then the lock-out.
            for _ in range(3):
                rc, out, _ = run("disable", "wrong", machine_option=False)
                check(rc == 1 and out.startswith("disable: KOR_BAD_PASSWORD (0xFFE1)"),
                      f"wrong password: {rc} {out!r}")
            check(results("disable", "password") == (1, [NO_TRIES_LEFT]), "lock-out")
            check(results("set-password", "newpassword") == (1, [REFUSED]), "set-password")
            rc, out, _ = run("storage", "--json")
            storage = json.loads(out)[0] if rc == 0 else {}
            check(storage.get("result") == OK and storage.get("total_sectors", 0) > 0 and
                  storage["free_sectors"] == storage["total_sectors"] - storage["used_sectors"],
                  f"storage: {rc} {out!r}")
            # D: is on the same disk: its driver answers too.
            check(results("status", "--drive", "d:") == (0, [PROTECTED, PROTECTED]), "status of D:")
            rc, _, err = run("status", "--drive", "Q:")
            check(rc == 1 and "has no drive Q:" in err, f"drive Q: {rc} {err!r}")
            for bad in (["status", "--drive", "12"], ["disable"], ["passwd", "only-one"],
                        ["status", "--json=yes"]):
                rc, _, err = run(*bad)
                check(rc == 2 and err.strip() != "", f"{bad}: exit {rc} {err!r}")
            rc, out, _ = run("machine", "status", "--json")
            st = json.loads(out) if rc == 0 else {}
            c = st.get("drives", [{}])[0]
            check(st.get("running") is True and c.get("status") == PROTECTED and
                  c.get("storage", {}).get("total_sectors") == storage.get("total_sectors"),
                  f"machine status, running: {out!r}")
            rc, out, _ = run("machine", "status")
            check(rc == 0 and "boot: running" in out and "KOR_PROTECTED" in out, f"text: {out!r}")

        # The next start: the tries are counted again; disable takes effect at the start after.
        rc, _, err = run("status")
        check(rc == 1 and "no boot" in err, "status after power-off")
        with Boot(endpoint_boot, machine):
            check(results("disable", "password") == (0, [OK, NOT_PROTECTED]), "disable")
            check(results("status") == (0, [PROTECTED, NOT_PROTECTED]), "status after disable")
        with Boot(endpoint_boot, machine):
            check(results("status") == (0, [NOT_PROTECTED, NOT_PROTECTED]), "unprotected start")
            check(results("enable") == (0, [OK, PROTECTED]), "enable")
        with Boot(endpoint_boot, machine):
            check(results("status") == (0, [PROTECTED, PROTECTED]), "protected again")
        check(not os.path.exists(os.path.join(machine, "run", "boot.pid")), "pid file left behind")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
