#!/usr/bin/env python3
"""Boots machines with `korvane machine start` and uses their disks through real NBD clients.

usage: machine_boot_test.py KORVANE FIXTURE_SCRIPT GROUP

FIXTURE_SCRIPT (host/tests/fixtures/make_boot_machine.sh) makes a machine whose disk has a
protected NTFS p1, a protected FAT32 p2 and an unprotected p3 of random bytes. Groups:
  clients    qemu-io, nbdcopy, nbdinfo and fio (verify=crc32c) through the exports of a pnp and
             a legacy boot; partition exports are exactly their partitions; after a reboot the
             protected partitions read as before the boot, the unprotected one keeps its writes
  storage    fresh writes beyond the storage get ENOSPC, rewrites and reads go on, nothing
             outside the storage file changes on the image
  lifecycle  a second start refuses, nbdkit itself refuses a second boot, a killed boot is
             followed by a start that shows the protected volume restored, a start that fails
             says why, stop leaves no process and no run-time files behind
"""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

failures = []
P1, P2, P3 = (2048, 81920), (83968, 81920), (165888, 16384)  # first sector, sectors


def run(args, timeout=120, **kw):
    p = subprocess.run(args, capture_output=True, timeout=timeout, **kw)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


class Machine:
    def __init__(self, korvane, fixture, work, name, driver="pnp"):
        self.korvane = korvane
        self.dir = os.path.join(work, name)
        rc, _, err = run(["bash", fixture, korvane, self.dir, driver], timeout=300)
        if rc != 0:
            raise RuntimeError("fixture failed: " + err)
        self.image = os.path.join(self.dir, "disks", "disk0.img")
        self.socket = os.path.join(self.dir, "run", "nbd.sock")
        self.storage = storage_runs(korvane, self.image)

    def protected_view(self, data, part):
        """A partition's bytes with its storage file's sectors (scratch space) blanked."""
        data = bytearray(data)
        for start, length in self.storage:
            a = max(start, part[0]) - part[0]
            b = min(start + length, part[0] + part[1]) - part[0]
            if a < b:
                data[a * 512:b * 512] = bytes((b - a) * 512)
        return sha(data)

    def cli(self, verb, *extra):
        return run([self.korvane, "machine", verb, "--machine", self.dir] + list(extra))

    def start(self):
        rc, out, err = self.cli("start")
        check(rc == 0, f"{self.dir}: start failed ({rc}): {err}")
        return out

    def uri(self, export):
        return f"nbd+unix:///{export}?socket={self.socket}"

    def read_export(self, export):
        p = subprocess.run(["nbdcopy", self.uri(export), "-"], capture_output=True, timeout=120)
        check(p.returncode == 0, f"nbdcopy from {export}: {p.stderr!r}")
        return p.stdout

    def qemu_io(self, export, *commands):
        args = ["qemu-io", "-f", "raw"]
        for c in commands:
            args += ["-c", c]
        return run(args + [self.uri(export)])

    def image_bytes(self, part):
        with open(self.image, "rb") as f:
            f.seek(part[0] * 512)
            return f.read(part[1] * 512)

    def boot_pid(self):
        try:
            return int(open(os.path.join(self.dir, "run", "boot.pid")).read())
        except (OSError, ValueError):
            return 0

    def cleanup(self):
        rc, _, _ = self.cli("stop", "--timeout", "20")
        pid = self.boot_pid()
        if rc != 0 and pid:
            os.kill(pid, signal.SIGKILL)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def qemu_ok(result, what):
    rc, out, err = result
    check(rc == 0 and "failed" not in out + err and "Pattern verification" not in out + err,
          f"{what}: {out}{err}")


def fio(m, export, extra=()):
    args = ["fio", "--name=verify", "--ioengine=nbd", f"--uri={m.uri(export)}", "--rw=randwrite",
            "--bs=4k", "--size=2M", "--iodepth=16", "--verify=crc32c", "--do_verify=1",
            "--verify_fatal=1", "--verify_state_save=0", "--output-format=json"] + list(extra)
    rc, out, err = run(args, timeout=300)
    check(rc == 0, f"fio on {export}: {rc} {err[-500:]}")


def clients(korvane, fixture, work):
    for driver in ("pnp", "legacy"):
        m = Machine(korvane, fixture, work, "clients-" + driver, driver)
        try:
            out = m.start()
            check(m.uri("disk0p1") in out, f"{driver}: start does not print the URIs: {out}")
            rc, listed, err = run(["nbdinfo", "--list", "--json", m.uri("")])
            names = [e["export-name"] for e in json.loads(listed)["exports"]] if rc == 0 else []
            check(names == ["disk0", "disk0p1", "disk0p2", "disk0p3"],
                  f"{driver}: listed exports {names} {err}")

            # Each partition export is exactly its partition; disk0 (the default) the disk.
            at_start = {}
            for n, part in (("disk0p1", P1), ("disk0p2", P2), ("disk0p3", P3)):
                at_start[n] = m.read_export(n)
                check(at_start[n] == m.image_bytes(part), f"{driver}: {n} is not its partition")
            whole = m.read_export("")
            check(whole == open(m.image, "rb").read(), f"{driver}: the default export is not disk0")

            # Writes: protected p1 and p2, unprotected p3; unaligned, FUA, zeroes, trim.
            qemu_ok(m.qemu_io("disk0p1", "write -P 0x5a 0 64k", "write -P 0x11 70000 1000",
                              "read -P 0x5a 0 64k", "read -P 0x11 70000 1000",
                              "write -f -P 0x66 1M 4k", "write -z 2M 64k", "read -P 0 2M 64k",
                              "discard 3M 64k", "flush"),
                    f"{driver}: qemu-io on p1")
            qemu_ok(m.qemu_io("disk0p3", "write -P 0x77 0 128k", "write -P 0x78 200000 300"),
                    f"{driver}: qemu-io on p3")
            # p3's last sector seen from the disk export and p2's first sector untouched.
            qemu_ok(m.qemu_io("disk0p3", f"write -P 0x79 {P3[1] * 512 - 512} 512"),
                    f"{driver}: last sector of p3")
            qemu_ok(m.qemu_io("disk0", f"read -P 0x79 {(P3[0] + P3[1]) * 512 - 512} 512"),
                    f"{driver}: p3's last sector through disk0")
            random1m = os.urandom(1 << 20)
            src = os.path.join(work, "random1m")
            open(src, "wb").write(random1m)
            rc, _, err = run(["nbdcopy", src, m.uri("disk0p2")])
            check(rc == 0, f"{driver}: nbdcopy to p2: {err}")
            check(m.read_export("disk0p2")[: 1 << 20] == random1m, f"{driver}: p2 reads back")
            fio(m, "disk0p1", ["--offset=8M"])
            fio(m, "disk0p3", ["--offset=2M"])
            p3_written = m.read_export("disk0p3")

            rc, _, err = m.cli("reboot")
            check(rc == 0, f"{driver}: reboot: {err}")
            for n, part in (("disk0p1", P1), ("disk0p2", P2)):
                check(m.protected_view(m.read_export(n), part) ==
                      m.protected_view(at_start[n], part),
                      f"{driver}: {n} is not restored after the reboot")
            check(m.read_export("disk0p3") == p3_written, f"{driver}: p3 lost its writes")
        finally:
            m.cleanup()


def storage_runs(korvane, image):
    rc, out, err = run([korvane, "disk", "scan", image, "--no-repair", "--json"])
    scan = json.loads(out)
    runs = [(r["start"], r["length"]) for r in scan["storage_runs"]]
    runs += [(r["sector"], 1) for r in scan["status_records"]]
    return runs


def storage(korvane, fixture, work):
    m = Machine(korvane, fixture, work, "storage")
    try:
        m.start()  # the first start repairs the boot status files; take the image after it
        m.cli("stop")
        before = bytearray(open(m.image, "rb").read())
        m.start()
        # 1 MiB of p2 gets a home, then 8 MiB more is more than the storage left.
        qemu_ok(m.qemu_io("disk0p2", "write -P 0x32 0 1M"), "first write to p2")
        p2_before = m.read_export("disk0p2")
        r = m.qemu_io("disk0p2", "write -P 0x33 2M 8M")
        check("No space left on device" in r[1] + r[2], f"no ENOSPC on p2: {r}")
        # What the storage query calls free is what can still be written: fresh writes of mixed
        # sizes that add up to it all succeed, and only then does a 512-byte write get ENOSPC.
        def free_sectors():
            rc, out, err = run([m.korvane, "storage", "--machine", m.dir, "--drive", "C:",
                                "--json"])
            check(rc == 0, f"storage query: {rc} {out} {err}")
            return json.loads(out)[0]["free_sectors"] if rc == 0 else 0
        free = free_sectors()
        check(free > 0, f"nothing free after the refused write: {free}")
        offset = 1 << 20  # a stretch of p1 outside the storage file

        def overlaps(first, count):
            return any(first < s + n and s < first + count for s, n in m.storage)
        while overlaps(P1[0] + offset // 512, free * 2 + 16):
            offset += 1 << 20
        # A home keeps its sector's offset in 4 KiB, skipping up to 7 storage sectors (counted
        # used) to get there. One sector written first sets where the next home starts; after
        # it, each write starts 8 sectors past the end of the one before (never two writes to one
        # sector), so its home follows the last one without a skip.
        qemu_ok(m.qemu_io("disk0p1", f"write -P 0x34 {offset} 512"), "one sector on p1")
        offset += 512 + 4096
        free = free_sectors()
        writes, left, sizes = [], free, [7, 64, 1, 128, 3, 16]
        while left > 0:
            n = min(sizes[len(writes) % len(sizes)], left)
            writes.append(f"write -P 0x34 {offset} {n * 512}")
            offset += n * 512 + 4096  # never two writes to one sector
            left -= n
        qemu_ok(m.qemu_io("disk0p1", *writes), f"{free} free sectors written")
        check(free_sectors() == 0, "storage left after writing what was free")
        r = m.qemu_io("disk0p1", f"write -P 0x34 {offset + 4096} 512")
        check("No space left on device" in r[1] + r[2], f"no ENOSPC on p1 when full: {r}")
        # What got a home is rewritten and read; reads and unprotected writes go on.
        qemu_ok(m.qemu_io("disk0p2", "write -P 0x35 0 1M", "read -P 0x35 0 1M", "read 2M 8M"),
                "rewrite and reads after ENOSPC")
        qemu_ok(m.qemu_io("disk0p3", "write -P 0x36 0 64k", "read -P 0x36 0 64k"),
                "unprotected write after ENOSPC")
        check(len(m.read_export("disk0p1")) == P1[1] * 512, "p1 unreadable after ENOSPC")
        check(m.read_export("disk0p2")[2 << 20:] == p2_before[2 << 20:],
              "p2 beyond the rewrite changed by the refused write")
        rc, _, _ = m.cli("stop")
        check(rc == 0, "stop after ENOSPC")
        after = bytearray(open(m.image, "rb").read())
        for start, length in m.storage:
            before[start * 512:(start + length) * 512] = b"\0" * (length * 512)
            after[start * 512:(start + length) * 512] = b"\0" * (length * 512)
        p3 = slice(P3[0] * 512, P3[0] * 512 + 65536)
        before[p3] = after[p3]  # the unprotected write
        check(before == after, "the image changed outside the storage file")
    finally:
        m.cleanup()


def lifecycle(korvane, fixture, work):
    m = Machine(korvane, fixture, work, "lifecycle")
    try:
        m.start()
        first_p1 = m.protected_view(m.read_export("disk0p1"), P1)
        pid = m.boot_pid()
        rc, _, err = m.cli("start")
        check(rc == 1 and "already running" in err, f"second start: {rc} {err}")
        plugin = os.path.join(os.path.dirname(os.path.dirname(korvane)), "lib",
                              "nbdkit-korvane-plugin.so")
        other = os.path.join(work, "other.sock")
        rc, _, err = run(["nbdkit", "-f", "--unix", other, plugin, "machine=" + m.dir], timeout=30)
        check(rc == 1 and "already running" in err, f"nbdkit with a running machine: {rc} {err}")
        # The same image in a second machine is refused too.
        twin = os.path.join(work, "twin")
        os.makedirs(twin)
        open(os.path.join(twin, "machine.toml"), "w").write(f'[[disk]]\npath = "{m.image}"\n')
        rc, _, err = run([korvane, "machine", "start", "--machine", twin])
        check(rc == 1 and "in use" in err, f"second machine over the same image: {rc} {err}")

        qemu_ok(m.qemu_io("disk0p1", "write -P 0x44 0 1M"), "write before the kill")
        os.kill(pid, signal.SIGKILL)
        time.sleep(0.5)
        m.start()
        check(m.protected_view(m.read_export("disk0p1"), P1) == first_p1, "p1 not restored after a killed boot")
        rc, out, _ = m.cli("stop")
        check(rc == 0 and "stopped" in out, f"stop: {rc} {out}")
        check(sorted(os.listdir(os.path.join(m.dir, "run"))) == ["boot.lock"],
              f"run/ after stop: {os.listdir(os.path.join(m.dir, 'run'))}")
        try:
            os.kill(pid, 0)
            alive = True
        except ProcessLookupError:
            alive = False
        check(not alive or open(f"/proc/{pid}/stat").read().split()[2] == "Z", "boot still alive")
        log = open(os.path.join(m.dir, "log", "boot.log")).read()
        check("stacks removed" in log and "stopped" in log, "the log does not show the stop")
        check("still allocated" not in log, "requests left allocated after the stop")
        rc, out, _ = m.cli("stop")
        check(rc == 0 and "not running" in out, f"stop when stopped: {rc} {out}")

        # A start that fails says why, from the boot's log, and exits 1.
        held = open(m.image, "rb")
        import fcntl
        fcntl.flock(held, fcntl.LOCK_EX)
        rc, _, err = m.cli("start")
        held.close()
        check(rc == 1 and "in use" in err, f"start over a locked image: {rc} {err}")
        rc, _, err = run([korvane, "machine", "start", "--machine", os.path.join(work, "none")])
        check(rc == 1 and "the folder does not exist" in err, f"start without a machine: {rc} {err}")
        rc, out, err = run([korvane, "machine", "stop", "--machine", os.path.join(work, "none")])
        check(rc == 1 and "the folder does not exist" in err and "not running" not in out,
              f"stop without a machine: {rc} {out} {err}")
    finally:
        m.cleanup()


def main():
    korvane, fixture, group = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]
    for tool in ("nbdkit", "nbdcopy", "nbdinfo", "qemu-io", "fio", "mkntfs", "ntfs-3g"):
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} is not installed")
            return 77
    work = tempfile.mkdtemp(prefix="korvane-boot-")
    try:
        {"clients": clients, "storage": storage, "lifecycle": lifecycle}[group](
            korvane, fixture, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{group}: {'FAIL' if failures else 'PASS'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
