"""The soak: a sample machine written to, rebooted, cut off and filled up, against a model.

Run through scripts/soak.sh. A random sequence (reproducible from --seed) of steps drives a
sample machine in a temporary folder:

  write     a batch of writes over NBD on several connections at once (512 B to 4 MiB, aligned
            and not, some with FUA), on disjoint sectors so their order does not matter
  flush     a flush on every connection of a partition
  read      reads of what this boot wrote (and of what it did not), checked against the model
  reboot    `korvane machine reboot`, then every partition read whole and checked
  powercut  a batch of writes with the boot killed (SIGKILL) in their middle, then a start
  password  `korvane disable` with wrong passwords, then the right one, or `korvane enable`
  fill      fresh writes to a protected partition until the storage says ENOSPC, then rewrites
  faulty    a boot on a disk that fails reads or writes at chosen sectors (machine.toml)

The model knows what every sector must read. A protected partition reads, after any restart,
as it did when protection was switched on (its storage file aside, which the driver owns); on
the unprotected partition every write acknowledged before a flush, or with FUA, is there after
a power cut, any other write is there or not (sector by sector), and nothing else changes; within
a boot every read returns the last write. A write to a protected partition may fail with ENOSPC
(the storage is full), and then changes nothing; a rewrite of sectors this boot already wrote
never fails. On a faulty disk the requests that touch a failing sector fail with EIO, the rest
behave as above.

Python 3 with the standard library and libnbd's binding (python3-libnbd): libnbd gives real NBD
connections with FUA and flush and reports each server error as its errno, and the steps are
mostly waiting on the machine, so an interpreted driver costs nothing that matters.
"""

import argparse
import errno
import json
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

import nbd

SECTOR = 512
MIB = 1 << 20
PASSWORD = "soakpass1"


class Mismatch(Exception):
    pass


def pattern(token, sector):
    """The bytes write number `token` puts into `sector` (each sector says who wrote it)."""
    return struct.pack("<QQ", token, sector) * (SECTOR // 16)


def describe(data, sector):
    token, at = struct.unpack_from("<QQ", data)
    if data == pattern(token, at):
        return "write %d's data for sector %d" % (token, at) + ("" if at == sector else " (misplaced)")
    return "bytes %s..." % data[:16].hex()


class Partition:
    """One partition export and what the model knows of its sectors."""

    def __init__(self, name, number, first_sector, sectors, protected_area, baseline, skip):
        self.name = name
        self.number = number
        self.first = first_sector  # on the disk
        self.sectors = sectors
        self.protected_area = protected_area  # holds a storage file
        self.baseline_fd = os.open(baseline, os.O_RDONLY)  # the image the partition started as
        self.skip = skip  # sector ranges (partition-relative, [a, b)) of the storage file
        self.cur = {}  # sector -> value a read must return (int token or 512 bytes)
        self.durable = {}  # sector -> value a power cut keeps (unprotected)
        self.volatile = {}  # sector -> values written since the last flush (unprotected)
        self.redirected = set()  # sectors this boot wrote successfully (protected)
        self.unknown = {}  # sector -> values it may hold (after a failed write it could not read)

    def base_bytes(self, sector, count):
        return os.pread(self.baseline_fd, count * SECTOR, (self.first + sector) * SECTOR)

    def value_bytes(self, value, sector):
        if value is None:
            return self.base_bytes(sector, 1)
        if isinstance(value, int):
            return pattern(value, sector)
        return value

    def expected(self, sector):
        return self.value_bytes(self.cur.get(sector), sector)

    def in_skip(self, a, b):
        return any(a < y and x < b for x, y in self.skip)


class Soak:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        # Which connection a read takes: apart from the steps, so that reads whose number
        # depends on timing (after a power cut) leave the sequence of steps as it was.
        self.pick = random.Random(args.seed + 1)
        self.korvane = args.korvane
        self.step = 0
        self.token = 0
        self.ops = self.reboots = self.power_cuts = self.fills = self.faulty_boots = 0
        self.injected = 0
        self.bytes = 0
        self.wrong_tries = 0
        self.protected_now = True
        self.protected_next = True
        self.faults = None  # (first, last, op) of the faulty disk this boot, disk sectors
        self.handles = {}
        self.started = time.monotonic()
        self.last_line = 0.0
        self.dir = None

    # ---- the machine -------------------------------------------------------------------------

    def run(self, *argv, check=True):
        p = subprocess.run([self.korvane, *argv, "--machine", self.machine], capture_output=True,
                           text=True)
        if check and p.returncode != 0:
            raise RuntimeError("korvane %s: exit %d: %s%s" % (" ".join(argv), p.returncode,
                                                             p.stdout, p.stderr))
        return p

    def boot_pid(self):
        try:
            with open(os.path.join(self.machine, "run", "boot.pid")) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return None

    def close_handles(self):
        for hs in self.handles.values():
            for h in hs:
                try:
                    h.shutdown()
                except nbd.Error:
                    pass
        self.handles = {}

    def connect(self):
        self.close_handles()
        sock = os.path.join(self.machine, "run", "nbd.sock")
        for p in self.parts:
            hs = []
            for _ in range(self.args.connections):
                h = nbd.NBD()
                # Requests that are not whole sectors go to the server as they are (it carries
                # them out as read-modify-write), not refused here.
                h.set_strict_mode(h.get_strict_mode() & ~nbd.STRICT_ALIGN)
                h.set_export_name("disk0p%d" % p.number)
                h.connect_unix(sock)
                hs.append(h)
            self.handles[p.name] = hs

    def init_machine(self):
        self.dir = tempfile.mkdtemp(prefix="korvane-soak-")
        self.machine = os.path.join(self.dir, "machine")
        self.run("machine", "init", "--sample", "--storage-mb", str(self.args.storage_mb),
                 "--password", PASSWORD)
        self.image = os.path.join(self.machine, "disks", "disk0.img")
        self.toml = os.path.join(self.machine, "machine.toml")
        # The model owns every sector: the machine's start must not mount its drives.
        with open(self.toml) as f:
            self.toml_text = "mount_drives = false\n" + f.read()
        with open(self.toml, "w") as f:
            f.write(self.toml_text)
        # A first boot marks the boot status file of the protected volumes; the baseline is the
        # disk as every later protected start finds it.
        self.run("machine", "start")
        status = json.loads(self.run("machine", "status", "--json").stdout)
        self.run("machine", "stop")
        self.baseline = os.path.join(self.dir, "baseline.img")
        subprocess.run(["cp", "--sparse=always", self.image, self.baseline], check=True)
        self.parts = []
        for e in status["disks"][0]["exports"]:
            if "partition" not in e:
                continue
            letter = next(d["letter"] for d in status["drives"] if d["export"] == e["name"])
            kind = str(e["type"])
            located = json.loads(subprocess.run(
                [self.korvane, "disk", "locate", self.image, "--first-sector",
                 str(e["first_sector"]), "--type", kind, "--json"],
                capture_output=True, text=True, check=True).stdout)
            skip = []
            if located:
                skip = [(r["start"] - e["first_sector"], r["start"] - e["first_sector"] + r["length"])
                        for r in located["runs"]]
            self.parts.append(Partition(letter.rstrip(":") + ":", e["partition"], e["first_sector"],
                                        e["sectors"], bool(located), self.baseline, skip))
        self.start()

    def start(self):
        self.run("machine", "start")
        self.wrong_tries = 0
        # The model owns every sector: a file system mounted on a drive would write its own.
        status = json.loads(self.run("machine", "status", "--json").stdout)
        mounted = [d["letter"] for d in status.get("drives", []) if d.get("mounted")]
        if mounted:
            raise RuntimeError("the machine mounted %s at its start; the soak needs drives that "
                               "only it writes" % ", ".join(mounted))
        self.connect()

    def set_faults(self, faults):
        """Writes machine.toml with (or without) a failing range on the disk."""
        text = self.toml_text
        if faults:
            first, last, op, after = faults
            if text.count("[[disk]]\n") != 1:
                raise RuntimeError("machine.toml: expected one [[disk]]")
            text = text.replace("[[disk]]\n", "[[disk]]\nfaults = [{ op = \"%s\", first_sector = %d, "
                                "last_sector = %d, after = %d }]\n" % (op, first, last, after))
        with open(self.toml, "w") as f:
            f.write(text)
        self.faults = faults

    # ---- the model ---------------------------------------------------------------------------

    def writable(self, p):
        """Whether the soak writes to `p` now: the unprotected partition always, a partition with
        a storage file only while protected (its file system then comes back at the restart;
        unprotected, random bytes would break the structures that lead to its storage file)."""
        return not p.protected_area or self.protected_now

    def protected(self, p):
        return p.protected_area and self.protected_now

    def failing(self, p, s, op):
        """Whether disk sector `s` of `p` fails a transfer of kind `op` below the driver."""
        if not self.faults:
            return False
        first, last, fop, _ = self.faults
        return fop in ("any", op) and first <= p.first + s <= last

    def faulty(self, p, sector, count, write, offset=None, length=None):
        """Whether a request over sectors [sector, sector + count) must fail on this boot's disk.
        A read of a protected partition reaches the disk only for sectors this boot has not
        redirected; a write to one goes to the storage file (never failing here) but first
        reads the sectors it covers only in part, as does a write to the unprotected one."""
        if not self.faults:
            return False
        prot = self.protected(p)
        reads = range(sector, sector + count)
        if write:
            edges = set()
            if offset is not None:
                if offset % SECTOR:
                    edges.add(offset // SECTOR)
                if (offset + length) % SECTOR:
                    edges.add((offset + length) // SECTOR)
            reads = sorted(edges)
            if not prot and any(self.failing(p, s, "write") for s in range(sector, sector + count)):
                return True
        return any(self.failing(p, s, "read") and not (prot and s in p.redirected) for s in reads)

    def pick_range(self, p, taken, max_bytes):
        for _ in range(50):
            length = self.rng.choice([SECTOR, 4096, 65536, MIB, max_bytes,
                                      self.rng.randrange(1, max_bytes + 1)])
            length = min(length, max_bytes)
            if self.rng.random() < 0.7:
                length = max(SECTOR, length // SECTOR * SECTOR)
                offset = self.rng.randrange(0, p.sectors - length // SECTOR + 1) * SECTOR
                if self.rng.random() < 0.5:
                    offset = offset // 4096 * 4096
            else:
                offset = self.rng.randrange(0, p.sectors * SECTOR - length + 1)
            a, b = offset // SECTOR, (offset + length + SECTOR - 1) // SECTOR
            if b > p.sectors or p.in_skip(a, b) or any(a < y and x < b for x, y in taken):
                continue
            if (offset % SECTOR and a in p.unknown) or ((offset + length) % SECTOR and b - 1 in p.unknown):
                continue  # a part of a sector the model cannot tell
            taken.append((a, b))
            return offset, length
        return None

    def make_write(self, p, offset, length):
        """The bytes of a new write and the value each sector it touches will hold."""
        self.token += 1
        t = self.token
        a, b = offset // SECTOR, (offset + length + SECTOR - 1) // SECTOR
        whole = b"".join(pattern(t, s) for s in range(a, b))
        start = offset - a * SECTOR
        data = whole[start:start + length]
        values = {}
        for s in range(a, b):
            lo, hi = max(offset, s * SECTOR), min(offset + length, (s + 1) * SECTOR)
            if lo == s * SECTOR and hi == (s + 1) * SECTOR:
                values[s] = t
            else:
                old = bytearray(p.expected(s))
                old[lo - s * SECTOR:hi - s * SECTOR] = whole[lo - a * SECTOR:hi - a * SECTOR]
                values[s] = bytes(old)
        return data, values

    def landed(self, p, values, fua):
        for s, v in values.items():
            p.unknown.pop(s, None)
            p.cur[s] = v
            if self.protected(p):
                p.redirected.add(s)
            elif fua:
                p.durable[s] = v
                p.volatile.pop(s, None)
            else:
                p.volatile.setdefault(s, []).append(v)

    def unsure(self, p, values):
        """A write that may or may not have landed (no answer before a power cut)."""
        for s, v in values.items():
            if not self.protected(p):
                p.volatile.setdefault(s, []).append(v)

    def fail(self, what):
        raise Mismatch("step %d: %s" % (self.step, what))

    def check_sectors(self, p, sector, data, candidates=None):
        for i in range(len(data) // SECTOR):
            s = sector + i
            got = data[i * SECTOR:(i + 1) * SECTOR]
            if p.in_skip(s, s + 1):
                continue
            if s in p.unknown:
                match = next((v for v in p.unknown[s] if p.value_bytes(v, s) == got), "none")
                if match == "none":
                    self.fail("%s sector %d after a failed write reads %s" % (p.name, s,
                                                                           describe(got, s)))
                del p.unknown[s]
                p.cur[s] = match
                if not self.protected(p):
                    p.durable[s] = match
                    p.volatile.pop(s, None)
                continue
            want = p.expected(s)
            if got != want:
                self.fail("%s sector %d reads %s, expected %s" % (
                    p.name, s, describe(got, s), describe(want, s)))

    # ---- steps -------------------------------------------------------------------------------

    def write_batch(self, kill_after=None):
        parts = [p for p in self.parts if self.writable(p)]
        jobs, taken = [], {p.name: [] for p in parts}
        for i in range(self.rng.randint(1, 2 * self.args.connections)):
            p = self.rng.choice(parts)
            r = self.pick_range(p, taken[p.name], 4 * MIB)
            if r is None:
                continue
            data, values = self.make_write(p, *r)
            fua = self.rng.random() < 0.25
            jobs.append({"p": p, "offset": r[0], "data": data, "values": values, "fua": fua,
                         "h": self.handles[p.name][i % self.args.connections], "err": None,
                         "done": False})

        def go(job_list):
            for j in job_list:
                try:
                    j["h"].pwrite(j["data"], j["offset"], nbd.CMD_FLAG_FUA if j["fua"] else 0)
                    j["done"] = True
                except nbd.Error as e:
                    j["err"] = e.errnum or -1

        by_handle = {}
        for j in jobs:
            by_handle.setdefault(id(j["h"]), []).append(j)
        threads = [threading.Thread(target=go, args=(js,)) for js in by_handle.values()]
        for t in threads:
            t.start()
        if kill_after is not None:
            time.sleep(kill_after)
            pid = self.boot_pid()
            if pid:
                os.kill(pid, signal.SIGKILL)
        for t in threads:
            t.join()
        for j in jobs:
            p, n = j["p"], len(j["data"])
            self.ops += 1
            a = j["offset"] // SECTOR
            count = len(j["values"])
            if j["done"]:
                self.bytes += n
                if self.faulty(p, a, count, True, j["offset"], n):
                    self.fail("%s write at byte %d (%d bytes%s) over failing disk sectors %s "
                              "succeeded" % (p.name, j["offset"], n, ", FUA" if j["fua"] else "",
                                             self.faults))
                self.landed(p, j["values"], j["fua"])
            elif kill_after is not None:
                self.unsure(p, j["values"])
            elif j["err"] == errno.ENOSPC and self.protected(p):
                if all(s in p.redirected for s in j["values"]):
                    self.fail("%s rewrite at byte %d (%d bytes) of sectors this boot wrote got "
                              "ENOSPC" % (p.name, j["offset"], n))
                self.check_range(p, a, count)  # a refused write changes nothing
            elif j["err"] == errno.EIO and self.faulty(p, a, count, True, j["offset"], n):
                self.injected += 1
                self.settle(p, a, count, j["values"])
            else:
                self.fail("%s write at byte %d (%d bytes) failed: %s" % (
                    p.name, j["offset"], n, errno.errorcode.get(j["err"], j["err"])))

    def settle(self, p, a, count, values):
        """After a failed write on a faulty disk: each sector holds its old value or the new one;
        the model takes what the disk shows (reads outside the failing range only)."""
        for s in range(a, a + count):
            if p.in_skip(s, s + 1):
                continue
            options = [p.cur.get(s), values[s]]
            got = self.read(p, s * SECTOR, SECTOR)
            if got is None:
                p.unknown[s] = options  # unreadable now: the first read that works decides
                continue
            match = next((v for v in options if p.value_bytes(v, s) == got), "none")
            if match == "none":
                self.fail("%s sector %d after a failed write (write %d) reads %s; it held %s" % (
                    p.name, s, self.token, describe(got, s),
                    " or ".join(describe(p.value_bytes(v, s), s) for v in options)))
            p.cur[s] = match
            if not self.protected(p):
                p.durable[s] = match
                p.volatile.pop(s, None)
            elif match is not None:
                p.redirected.add(s)

    def read(self, p, offset, length):
        try:
            return self.pick.choice(self.handles[p.name]).pread(length, offset)
        except nbd.Error as e:
            a = offset // SECTOR
            count = (offset + length + SECTOR - 1) // SECTOR - a
            if e.errnum == errno.EIO and self.faulty(p, a, count, False):
                self.injected += 1
                return None
            self.fail("%s read at byte %d (%d bytes) failed: %s" % (p.name, offset, length, e))

    def check_range(self, p, sector, count):
        for at in range(sector, sector + count, 2048):
            n = min(2048, sector + count - at)
            data = self.read(p, at * SECTOR, n * SECTOR)
            if data is None:
                for s in range(at, at + n):  # sector by sector around the failing ones
                    one = self.read(p, s * SECTOR, SECTOR)
                    if one is not None:
                        self.check_sectors(p, s, one)
                continue
            self.check_chunk(p, at, data)

    def check_chunk(self, p, at, data):
        """Whole chunks compared at once; sector by sector only where the model is unsure or
        the chunk differs (for the message)."""
        n = len(data) // SECTOR
        want = bytearray(p.base_bytes(at, n))
        for i in range(n):
            s = at + i
            if s in p.unknown:
                self.check_sectors(p, s, data[i * SECTOR:(i + 1) * SECTOR])
                want[i * SECTOR:(i + 1) * SECTOR] = data[i * SECTOR:(i + 1) * SECTOR]
            elif s in p.cur:
                want[i * SECTOR:(i + 1) * SECTOR] = p.value_bytes(p.cur[s], s)
        for x, y in p.skip:
            lo, hi = max(x, at), min(y, at + n)
            if lo < hi:
                want[(lo - at) * SECTOR:(hi - at) * SECTOR] = data[(lo - at) * SECTOR:(hi - at) * SECTOR]
        if want != data:
            self.check_sectors(p, at, data)

    def read_batch(self):
        for _ in range(self.rng.randint(1, 6)):
            p = self.rng.choice(self.parts)
            if p.cur and self.rng.random() < 0.8:
                s = self.rng.choice(list(p.cur))
                a = max(0, s - self.rng.randrange(0, 64))
                count = min(p.sectors - a, self.rng.randint(1, 2048))
            else:
                a = self.rng.randrange(0, p.sectors)
                count = min(p.sectors - a, self.rng.randint(1, 2048))
            if self.rng.random() < 0.3 and count > 1:  # not whole sectors
                off = a * SECTOR + self.rng.randrange(1, SECTOR)
                length = (count - 1) * SECTOR
                data = self.read(p, off, length)
                self.ops += 1
                if data is None:
                    continue
                want = b"".join(p.expected(s) for s in range(a, a + count))
                lo = off - a * SECTOR
                for i in range(0, length, SECTOR):
                    s = a + (lo + i) // SECTOR
                    if not p.in_skip(s, s + 2) and data[i:i + SECTOR] != want[lo + i:lo + i + SECTOR]:
                        self.fail("%s unaligned read at byte %d differs at byte %d" % (
                            p.name, off, off + i))
                continue
            self.ops += 1
            self.check_range(p, a, count)

    def flush(self):
        p = self.rng.choice(self.parts)
        for h in self.handles[p.name]:
            h.flush()
        self.ops += 1
        for s in list(p.volatile):
            p.durable[s] = p.cur.get(s)
        p.volatile.clear()

    def fill(self):
        p = next((q for q in self.parts if self.protected(q)), None)
        if p is None:
            return
        at = self.rng.randrange(0, p.sectors // 2)
        length = self.rng.choice([4096, 65536, MIB])
        for _ in range(100000):
            if at + length // SECTOR > p.sectors:
                at = 0
            a, b = at, at + length // SECTOR
            at = b
            if p.in_skip(a, b) or any(s in p.redirected for s in range(a, b)):
                continue
            data, values = self.make_write(p, a * SECTOR, length)
            self.ops += 1
            try:
                self.rng.choice(self.handles[p.name]).pwrite(data, a * SECTOR)
            except nbd.Error as e:
                if e.errnum != errno.ENOSPC:
                    self.fail("%s fill write at sector %d failed: %s" % (p.name, a, e))
                self.check_range(p, a, b - a)
                self.fills += 1
                break
            self.bytes += length
            self.landed(p, values, False)
        # Rewrites of what the fill wrote still go through, and reads go on.
        if p.redirected:
            for s in self.rng.sample(sorted(p.redirected), min(16, len(p.redirected))):
                data, values = self.make_write(p, s * SECTOR, SECTOR)
                try:
                    self.rng.choice(self.handles[p.name]).pwrite(data, s * SECTOR)
                except nbd.Error as e:
                    self.fail("%s rewrite of sector %d with the storage full: %s" % (p.name, s, e))
                self.ops += 1
                self.landed(p, values, False)
                self.check_range(p, s, 1)

    def password(self):
        roll = self.rng.random()
        if roll < 0.5:
            p = self.run("disable", "wrong-%d" % self.rng.randrange(1000), check=False)
            self.wrong_tries += 1
            want = "KOR_NO_TRIES_LEFT" if self.wrong_tries > 3 else "KOR_BAD_PASSWORD"
            if p.returncode != 1 or (want not in p.stdout and "KOR_NO_TRIES_LEFT" not in p.stdout):
                self.fail("disable with a wrong password: exit %d: %s" % (p.returncode, p.stdout))
        elif roll < 0.8 or not self.protected_next:
            cmd = ("disable", PASSWORD) if self.protected_next else ("enable",)
            p = self.run(*cmd, check=False)
            if self.wrong_tries >= 3 and cmd[0] == "disable":
                if p.returncode == 0:
                    self.fail("disable after three wrong passwords succeeded: %s" % p.stdout)
            elif p.returncode != 0:
                self.fail("korvane %s: exit %d: %s%s" % (cmd[0], p.returncode, p.stdout, p.stderr))
            else:
                self.protected_next = not self.protected_next
                # A right password gives the disk its three tries back.
                if cmd[0] == "disable":
                    self.wrong_tries = 0
        self.ops += 1
        self.check_status()

    def check_status(self):
        """The driver's current and next-boot status as the model has them."""
        answers = json.loads(self.run("status", "--json").stdout)
        results = {a.get("command"): a.get("result") for a in answers}
        now = 0x1F if self.protected_now else 0x23
        nxt = (0x1F, 21) if self.protected_next else (0x23, 22)
        if results.get("status") != now or results.get("next-boot", nxt[0]) not in nxt:
            self.fail("the driver says %s; the model: %s now, %s at the next start" % (
                json.dumps(answers), "protected" if self.protected_now else "not protected",
                "protected" if self.protected_next else "not protected"))

    def restart(self, power_cut):
        if power_cut:
            self.write_batch(kill_after=self.rng.uniform(0.0, 0.05))
            self.power_cuts += 1
            pid = self.boot_pid()
            if pid:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.close_handles()
            for _ in range(100):
                if not self.boot_pid() or not os.path.exists("/proc/%d" % self.boot_pid()):
                    break
                time.sleep(0.05)
        else:
            self.close_handles()
            self.run("machine", "stop")
            self.reboots += 1
        # The next boot: faults on a share of them.
        self.set_faults(None)
        if self.rng.random() < self.args.faulty_share:
            # A stretch of at most 64 sectors that held nothing at the start (no structure the
            # driver's scan reads at a start lies there) and no storage.
            p = self.rng.choice(self.parts)
            for _ in range(20):
                a = self.rng.randrange(0, p.sectors - 64)
                n = self.rng.randint(1, 64)
                if not p.in_skip(a, a + n) and p.base_bytes(a, n) == bytes(n * SECTOR):
                    self.set_faults((p.first + a, p.first + a + n - 1,
                                     self.rng.choice(["read", "write", "any"]), 0))
                    self.faulty_boots += 1
                    break
        was_protected = self.protected_now
        self.start()
        self.protected_now = self.protected_next
        for p in self.parts:
            if p.protected_area and was_protected:
                p.unknown.clear()
                p.cur.clear()  # the redirection map is gone: the partition is as it was
                p.durable.clear()
                p.volatile.clear()
            elif power_cut:
                self.resolve_power_cut(p)
            else:
                p.durable = dict(p.cur)
                p.volatile.clear()
            p.redirected.clear()
        self.check_status()
        for p in self.parts:
            self.check_range(p, 0, p.sectors)

    def resolve_power_cut(self, p):
        """Each sector written since its last flush holds its flushed value or a later write."""
        pending = sorted(p.volatile)
        i = 0
        while i < len(pending):
            j = i
            while j + 1 < len(pending) and pending[j + 1] == pending[j] + 1 and j - i < 2047:
                j += 1
            a, n = pending[i], j - i + 1
            data = self.read(p, a * SECTOR, n * SECTOR)
            for k in range(n):
                s = a + k
                got = data[k * SECTOR:(k + 1) * SECTOR] if data is not None else \
                    self.read(p, s * SECTOR, SECTOR)
                if got is None:
                    p.unknown[s] = [p.durable.get(s)] + p.volatile[s]
                    continue
                options = [p.durable.get(s)] + p.volatile[s]
                match = next((v for v in options if p.value_bytes(v, s) == got), "none")
                if match == "none":
                    self.fail("%s sector %d after a power cut reads %s; it may read its last "
                              "flushed value %s or a later write" % (
                                  p.name, s, describe(got, s),
                                  describe(p.value_bytes(options[0], s), s)))
                p.durable[s] = match
            i = j + 1
        p.volatile.clear()
        p.cur = {s: v for s, v in p.durable.items() if v is not None}
        p.durable = dict(p.cur)

    # ---- the run -----------------------------------------------------------------------------

    def line(self, final=False):
        now = time.monotonic()
        if not final and now - self.last_line < 10:
            return
        self.last_line = now
        print("%7.0fs  step %-6d ops %-7d reboots %-4d power cuts %-4d fills %-4d faulty boots %-3d"
              " faults seen %-4d written %.1f MiB" % (
                  now - self.started, self.step, self.ops, self.reboots, self.power_cuts,
                  self.fills, self.faulty_boots, self.injected, self.bytes / MIB), flush=True)

    def go(self):
        deadline = self.started + self.args.minutes * 60
        self.init_machine()
        steps = [("write", 40), ("read", 20), ("flush", 8), ("reboot", 5), ("powercut", 5),
                 ("password", 5), ("fill", 3)]
        names = [s for s, _ in steps]
        weights = [w for _, w in steps]
        while time.monotonic() < deadline and (self.args.steps == 0 or self.step < self.args.steps):
            self.step += 1
            kind = self.rng.choices(names, weights)[0]
            if kind == "write":
                self.write_batch()
            elif kind == "read":
                self.read_batch()
            elif kind == "flush":
                self.flush()
            elif kind == "reboot":
                self.restart(False)
            elif kind == "powercut":
                self.restart(True)
            elif kind == "password":
                self.password()
            elif kind == "fill":
                self.fill()
            self.line()

    def cleanup(self):
        self.close_handles()
        if self.dir:
            subprocess.run([self.korvane, "machine", "stop", "--machine", self.machine],
                           capture_output=True)
            if self.args.keep:
                print("machine kept in %s" % self.machine)
            else:
                shutil.rmtree(self.dir, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(prog="soak.sh", description=__doc__.split("\n\n")[0])
    ap.add_argument("--minutes", type=float, default=10, help="how long to run (default 10)")
    ap.add_argument("--seed", type=int, default=None, help="the random sequence (default: new)")
    ap.add_argument("--steps", type=int, default=0, help="stop after this many steps (replay)")
    ap.add_argument("--storage-mb", type=int, default=8, help="storage file size per drive")
    ap.add_argument("--connections", type=int, default=3, help="NBD connections per partition")
    ap.add_argument("--faulty-share", type=float, default=0.25,
                    help="share of boots on a disk with failing sectors (default 0.25)")
    ap.add_argument("--keep", action="store_true", help="keep the machine's folder")
    ap.add_argument("--korvane", default="build/bin/korvane", help="the korvane program")
    args = ap.parse_args()
    if args.seed is None:
        args.seed = int.from_bytes(os.urandom(4), "little")
    if args.minutes <= 0 or not 2 <= args.storage_mb <= 4095 or args.connections < 1 \
            or not 0 <= args.faulty_share <= 1:
        ap.error("an option is out of range")
    args.korvane = os.path.abspath(args.korvane)
    print("soak: seed %d, %g minutes" % (args.seed, args.minutes), flush=True)
    soak = Soak(args)
    status = 0
    try:
        soak.go()
        soak.line(final=True)
        print("soak: PASS, 0 mismatches (seed %d, %d steps)" % (args.seed, soak.step))
    except Mismatch as m:
        soak.line(final=True)
        print("soak: FAIL, first mismatch at %s" % m)
        print("replay: scripts/soak.sh --seed %d --steps %d --keep" % (args.seed, soak.step))
        status = 1
    except (RuntimeError, nbd.Error, OSError) as e:
        soak.line(final=True)
        print("soak: FAIL at step %d: %s" % (soak.step, e))
        print("replay: scripts/soak.sh --seed %d --steps %d --keep" % (args.seed, soak.step))
        status = 1
    except KeyboardInterrupt:
        soak.line(final=True)
        print("soak: interrupted at step %d (seed %d)" % (soak.step, args.seed))
        status = 130
    finally:
        soak.cleanup()
    return status


if __name__ == "__main__":
    sys.exit(main())
