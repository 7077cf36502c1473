#!/usr/bin/env python3
"""Checks `korvane machine init --sample` and `machine mount/unmount` from outside.

usage: machine_image_test.py KORVANE GROUP

GROUP init:      the sample machine's disk as the driver's scan sees it and as sleuthkit sees it
                 (partitions, protected areas, where each STORAGE.KOR lies, status records,
                 password, attributes, the boot status file and its repair).
GROUP refusals:  bad input and missing or failing tools: exit 2 or 1, a message, nothing left.
GROUP mount:     C: (NTFS) and D: (FAT) of a machine whose disk is served by an nbdkit started
                 here on the machine's socket, changed through the mount and read back from the
                 image with sleuthkit and mtools.
GROUP boot:      the same through a real boot (`korvane machine start`), which mounts every drive
                 itself and takes them down when it stops: FAT files changed with mtools on D:
                 (protected) and E: (not), a file made on C:, and after a reboot (no unmount
                 first) C: and D: as they were and E: keeping its file; nothing is written into a
                 bare drive folder; a killed boot's mounts are replaced by the next start's.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

failures = []
MIB = 2048  # sectors


def run(args, timeout=300, env=None, cwd=None):
    p = subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=env, cwd=cwd)
    return p.returncode, p.stdout, p.stderr


def check(cond, what):
    if not cond:
        failures.append(what)
    return cond


def partitions(image):
    _, out, _ = run(["sfdisk", "-J", image])
    return [(p["start"], p["size"], int(p["type"], 16))
            for p in json.loads(out)["partitiontable"]["partitions"]]


def inode_of(image, offset, path):
    _, out, _ = run(["ifind", "-o", str(offset), "-n", path, image])
    return out.strip()


def file_sectors(image, offset, path):
    """Absolute sectors of a file in file order, from sleuthkit: NTFS lists clusters, FAT
    sectors."""
    inode = inode_of(image, offset, path)
    _, istat, _ = run(["istat", "-o", str(offset), image, inode])
    _, fsstat, _ = run(["fsstat", "-o", str(offset), image])
    if "NTFS" in fsstat.split("File System Type:")[1].split("\n")[0]:
        per = int(re.search(r"Cluster Size: (\d+)", fsstat).group(1)) // 512
        data = istat.split("$DATA")[1].split("\n", 1)[1]
        clusters = [int(w) for w in data.split() if w.isdigit()]
        return [offset + c * per + i for c in clusters for i in range(per)], istat
    words = istat.split("Sectors:")[1].split()
    return [offset + int(w) for w in words if w.isdigit()], istat


def expand(runs):
    return [r["start"] + i for r in runs for i in range(r["length"])]


def read_sector(image, sector):
    with open(image, "rb") as f:
        f.seek(sector * 512)
        return f.read(512)


def leftovers(parent):
    return [n for n in os.listdir(parent) if ".init-" in n]


def make(korvane, directory, *extra):
    rc, out, err = run([korvane, "machine", "init", directory, "--sample"] + list(extra))
    check(rc == 0, f"init {extra}: exit {rc}: {err}")
    return rc == 0, out


def group_init(korvane, work):
    d = os.path.join(work, "m")
    ok, out = make(korvane, d, "--storage-mb", "12", "--password", "secret7")
    if not ok:
        return
    check(len(out.strip().splitlines()) >= 10, f"too little progress shown: {out!r}")
    for sub in ["run", "log", "drives/C", "drives/D", "drives/E", "machine.toml"]:
        check(os.path.exists(os.path.join(d, sub)), f"no {sub}")
    check(leftovers(work) == [], f"temporary folders left: {leftovers(work)}")
    image = os.path.join(d, "disks", "disk0.img")
    parts = partitions(image)
    check([t for _, _, t in parts] == [7, 0x0C, 0x0C], f"partition types {parts}")
    (c0, cn, _), (d0, dn, _), (e0, en, _) = parts

    # sleuthkit's word on the storage files: written out (no sparse runs), hidden, system and
    # read-only, 12 MiB each; the second sector zero.
    c_sec, c_istat = file_sectors(image, c0, "STORAGE.KOR")
    d_sec, d_istat = file_sectors(image, d0, "STORAGE.KOR")
    check(len(c_sec) == 12 * MIB and len(d_sec) == 12 * MIB,
          f"storage sizes {len(c_sec)} {len(d_sec)}")
    check(c0 < min(c_sec) and max(c_sec) < c0 + cn, "C: storage outside partition 1")
    check(d0 < min(d_sec) and max(d_sec) < d0 + dn, "D: storage outside partition 2")
    check(c_sec == list(range(c_sec[0], c_sec[0] + len(c_sec))), "C: storage not contiguous")
    check(d_sec == list(range(d_sec[0], d_sec[0] + len(d_sec))), "D: storage not contiguous")
    for name, istat in (("C:", c_istat), ("D:", d_istat)):
        flags = istat.split("Flags:")[1].split("\n")[0] if name == "C:" else istat
        for attribute in ("Hidden", "System", "Read Only"):
            check(attribute in flags, f"{name} STORAGE.KOR not {attribute}")
    check("Non-Resident" in c_istat.split("$DATA")[1], "C: storage resident")
    check(read_sector(image, c_sec[1]) == bytes(512) and read_sector(image, d_sec[1]) == bytes(512),
          "second storage sector not zero")

    # The boot status file: 2048 bytes, not resident, bytes 10 and 11 zero until a protected
    # start marks them.
    b_inode = inode_of(image, c0, "WINDOWS/bootstat.dat")
    _, b_istat, _ = run(["istat", "-o", str(c0), image, b_inode])
    check("Non-Resident" in b_istat and "size: 2048" in b_istat, f"bootstat.dat: {b_istat}")

    def bootstat():
        return subprocess.run(["icat", "-o", str(c0), image, b_inode], capture_output=True).stdout

    check(bootstat()[10:12] == b"\0\0", "bootstat.dat marked before any start")
    _, ls, _ = run(["fls", "-r", "-p", "-o", str(c0), image])
    check("Documents and Settings/Owner/My Documents/letter.txt" in ls, "C: sample files")
    rc, ls, _ = run(["mdir", "-b", "-/", "-i", f"{image}@@{e0 * 512}", "::"],
                    env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    check(rc == 0 and "README.TXT" in ls and "STORAGE" not in ls, f"E: files {ls!r}")

    # The driver's scan: both volumes protected, E: not; its storage runs are the files'
    # sectors after the two status-record sectors; two records saying 21.
    rc, out, _ = run([korvane, "disk", "scan", image, "--no-repair", "--json"])
    scan = json.loads(out)
    check([[a["start"], a["end"], a["type"]] for a in scan["protected_areas"]] ==
          [[0, 62, 0], [c0, c0 + cn - 1, 7], [d0, d0 + dn - 1, 0x0C]],
          f"protected areas {scan['protected_areas']}")
    check(expand(scan["storage_runs"]) == c_sec[2:] + d_sec[2:],
          "storage runs differ from sleuthkit's sectors")
    check(scan["status_records"] == [{"sector": c_sec[0], "next_boot_code": 21},
                                     {"sector": d_sec[0], "next_boot_code": 21}],
          f"status records {scan['status_records']}")
    check(scan["current_status"] == 31, f"current status {scan['current_status']}")

    # A start marks the boot status file; the password is the one given.
    run([korvane, "disk", "scan", image, "--json"])
    check(bootstat()[10:12] == b"\1\1", "the scan did not mark bootstat.dat")
    rc, out, _ = run([korvane, "disk", "control", image, "disable", "korvane", "disable",
                      "secret7", "next-boot", "--json"])
    check([c["result"] for c in json.loads(out)] == [0xFFE1, 0x20, 35],
          f"password check: {out!r}")

    # The default password.
    d2 = os.path.join(work, "default")
    if make(korvane, d2, "--storage-mb", "2")[0]:
        rc, out, _ = run([korvane, "disk", "control", os.path.join(d2, "disks", "disk0.img"),
                          "disable", "korvane", "--json"])
        check([c["result"] for c in json.loads(out)] == [0x20], f"default password: {out!r}")


def group_refusals(korvane, work):
    made = os.path.join(work, "made")
    make(korvane, made, "--storage-mb", "2")
    nonempty = os.path.join(work, "nonempty")
    os.makedirs(nonempty)
    open(os.path.join(nonempty, "keep.txt"), "w").write("mine")
    a_file = os.path.join(work, "a-file")
    open(a_file, "w").write("x")
    fresh = os.path.join(work, "fresh")
    cases = [
        ([made, "--sample"], 2, "already holds a machine"),
        ([nonempty, "--sample"], 2, "not empty"),
        ([a_file, "--sample"], 2, "not a folder"),
        ([fresh, "--sample", "--storage-mb", "1"], 2, "--storage-mb"),
        ([fresh, "--sample", "--storage-mb", "4096"], 2, "--storage-mb"),
        ([fresh, "--sample", "--storage-mb", "lots"], 2, "storage-mb"),
        ([fresh, "--sample", "--password", "short"], 2, "password"),
        ([fresh], 2, "--sample"),
        ([fresh, "--sample", "--machine", made], 2, "once"),
    ]
    for args, expect, said in cases:
        rc, _, err = run([korvane, "machine", "init"] + args)
        check(rc == expect and said in err, f"init {args}: exit {rc}, stderr {err!r}")
    check(open(os.path.join(nonempty, "keep.txt")).read() == "mine", "non-empty folder touched")
    check(os.path.exists(os.path.join(made, "disks", "disk0.img")), "existing machine touched")

    # Tools missing: exit 1 naming them. A tool that fails half-way: exit 1 with its words, and
    # nothing left behind.
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir)
    rc, _, err = run([korvane, "machine", "init", fresh, "--sample"],
                     env=dict(os.environ, PATH=bin_dir))
    check(rc == 1 and "mkntfs" in err and "sfdisk" in err, f"no tools: exit {rc}, {err!r}")
    for tool in ["sfdisk", "mkntfs", "ntfs-3g", "mkfs.fat", "mcopy", "mmd", "mattrib",
                 "fusermount3", "fusermount"]:
        real = shutil.which(tool)
        if real:
            os.symlink(real, os.path.join(bin_dir, tool))
    os.remove(os.path.join(bin_dir, "mkfs.fat"))
    with open(os.path.join(bin_dir, "mkfs.fat"), "w") as f:
        f.write("#!/bin/sh\necho 'mkfs.fat: disk on fire' >&2\nexit 1\n")
    os.chmod(os.path.join(bin_dir, "mkfs.fat"), 0o755)
    rc, out, err = run([korvane, "machine", "init", fresh, "--sample", "--storage-mb", "2"],
                       env=dict(os.environ, PATH=bin_dir + ":/usr/bin:/bin"))
    check(rc == 1 and "disk on fire" in err, f"failing tool: exit {rc}, {err!r}")
    check("C: unmounting" in out, "the failure was meant to come after C: was made")
    check(not os.path.exists(fresh), "half-made machine left")
    check(leftovers(work) == [], f"temporary folders left: {leftovers(work)}")
    rc, out, _ = run(["findmnt", "-rn", "-o", "TARGET"])
    check(work not in out, f"mounts left: {out}")


class Server:
    """nbdkit serving one partition of the machine's disk on the machine's socket."""

    def __init__(self, machine, partition):
        self.socket = os.path.join(machine, "run", "nbd.sock")
        if os.path.exists(self.socket):
            os.remove(self.socket)
        image = os.path.join(machine, "disks", "disk0.img")
        self.proc = subprocess.Popen(
            ["nbdkit", "-f", "--unix", self.socket, "--filter=partition", "file", image,
             f"partition={partition}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            if os.path.exists(self.socket):
                break
            time.sleep(0.02)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=30)


def alive(pid):
    try:
        state = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z"


def group_mount(korvane, work):
    d = os.path.join(work, "m")
    if not make(korvane, d, "--storage-mb", "4")[0]:
        return
    image = os.path.join(d, "disks", "disk0.img")
    (c0, _, _), (d0, _, _), _ = partitions(image)
    k = lambda *a: run([korvane, "machine"] + list(a) + ["--machine", d])

    rc, _, err = k("mount", "C:")
    check(rc == 1 and "not running" in err, f"mount without a boot: {rc} {err!r}")
    for args, said in [(["mount", "Q:"], "no drive Q:"), (["mount", "CC"], "not a drive"),
                       (["unmount", "C:"], "not mounted")]:
        rc, _, err = k(*args)
        check(rc == 2 and said in err, f"{args}: exit {rc}, {err!r}")

    server = Server(d, 1)
    try:
        rc, out, err = k("mount", "c")
        if not check(rc == 0, f"mount C: exit {rc}: {err}"):
            return
        record = json.load(open(os.path.join(d, "run", "mount-C.json")))
        check(record["uri"] == f"nbd+unix:///disk0p1?socket={d}/run/nbd.sock",
              f"uri {record['uri']}")
        folder = os.path.join(d, "drives", "C")
        check(os.path.isfile(os.path.join(folder, "WINDOWS", "win.ini")), "C: not shown")
        rc, out, err = k("mount", "C:")
        check(rc == 0 and "C: is mounted on" in out, f"second mount: {rc} {out!r} {err!r}")
        # Create, change, delete.
        open(os.path.join(folder, "new file.txt"), "w").write("made while mounted\n")
        open(os.path.join(folder, "WINDOWS", "win.ini"), "a").write("[changed]\r\n")
        os.remove(os.path.join(folder, "Documents and Settings", "Owner", "My Documents",
                               "letter.txt"))
        # Busy: refused, still mounted, the record kept.
        holder = subprocess.Popen(["sleep", "60"], cwd=folder)
        try:
            rc, _, err = k("unmount", "C:")
            check(rc == 1 and "busy" in err, f"busy unmount: {rc} {err!r}")
            check(os.path.ismount(folder), "busy unmount took the folder down")
        finally:
            holder.kill()
            holder.wait()
        rc, out, err = k("unmount", "C:")
        check(rc == 0, f"unmount C: {rc} {err!r}")
        check(not os.path.ismount(folder), "C: still mounted")
        check(not os.path.exists(os.path.join(d, "run", "mount-C.json")), "mount record kept")
        check(not alive(record["nbdfuse_pid"]) and not alive(record["file_system_pid"]),
              "nbdfuse or ntfs-3g still running")
        # ntfs-3g killed while mounted (its folder a dead mount): the unmount still takes
        # everything down.
        rc, _, err = k("mount", "C:")
        check(rc == 0, f"mount C: again: {rc} {err!r}")
        record = json.load(open(os.path.join(d, "run", "mount-C.json")))
        os.kill(record["file_system_pid"], signal.SIGKILL)
        rc, _, err = k("unmount", "C:")
        check(rc == 0, f"unmount of a dead mount: {rc} {err!r}")
        check(not os.path.ismount(folder) and not alive(record["nbdfuse_pid"]),
              "a dead mount was left")
        _, mounts, _ = run(["findmnt", "-rn", "-o", "TARGET"])
        check(d not in mounts, f"mounts left: {mounts}")
    finally:
        if os.path.ismount(os.path.join(d, "drives", "C")):
            run(["fusermount3", "-u", os.path.join(d, "drives", "C")])
        if os.path.exists(os.path.join(d, "run", "drive-C.nbd")):
            run(["fusermount3", "-u", os.path.join(d, "run", "drive-C.nbd")])
        time.sleep(0.5)
        server.stop()
    _, ls, _ = run(["fls", "-r", "-p", "-u", "-o", str(c0), image])
    check("\tnew file.txt" in ls and "letter.txt" not in ls,
          f"the changes did not reach the image: {ls}")
    win_ini = subprocess.run(["icat", "-o", str(c0), image,
                              inode_of(image, c0, "WINDOWS/win.ini")], capture_output=True).stdout
    check(win_ini.endswith(b"[changed]\r\n"), f"win.ini {win_ini!r}")

    # D: is FAT: the volume as a file, changed with mtools.
    server = Server(d, 2)
    mtools = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    try:
        rc, out, err = k("mount", "D:")
        check(rc == 0 and "mtools" in out, f"mount D: {rc} {out!r} {err!r}")
        volume = os.path.join(d, "run", "drive-D.nbd")
        p = subprocess.run(["mcopy", "-i", volume, "-", "::DATA/NEW.TXT"], input=b"fat data\n",
                           env=mtools, capture_output=True, timeout=60)
        check(p.returncode == 0, f"mcopy onto D: {p.stderr!r}")
        rc, out, err = k("mount", "D:")
        check(rc == 0 and "D: is mounted on" in out, f"second mount of D: {rc} {out!r} {err!r}")
        rc, _, err = k("unmount", "D:")
        check(rc == 0, f"unmount D: {rc} {err!r}")
        check(not os.path.ismount(volume) and not os.path.exists(volume), "D: file left")
    finally:
        if os.path.ismount(os.path.join(d, "run", "drive-D.nbd")):
            run(["fusermount3", "-u", os.path.join(d, "run", "drive-D.nbd")])
        time.sleep(0.3)
        server.stop()
    rc, text, _ = run(["mtype", "-i", f"{image}@@{d0 * 512}", "::DATA/NEW.TXT"], env=mtools)
    check(rc == 0 and text == "fat data\n", f"D: change not on the image: {rc} {text!r}")


def group_boot(korvane, work):
    d = os.path.join(work, "m")
    if not make(korvane, d, "--storage-mb", "4")[0]:
        return
    k = lambda *a: run([korvane, "machine"] + list(a) + ["--machine", d])
    mtools = dict(os.environ, MTOOLS_SKIP_CHECK="1")

    def put(letter, name, data):
        p = subprocess.run(["mcopy", "-i", os.path.join(d, "run", f"drive-{letter}.nbd"), "-",
                            f"::{name}"], input=data, env=mtools, capture_output=True, timeout=60)
        check(p.returncode == 0, f"mcopy onto {letter}: {p.stderr!r}")

    def listing(letter):
        p = subprocess.run(["mdir", "-b", "-/", "-i", os.path.join(d, "run", f"drive-{letter}.nbd"),
                            "::"], env=mtools, capture_output=True, text=True, timeout=60)
        return p.stdout

    rc, _, err = k("start")
    if not check(rc == 0, f"start: {rc} {err}"):
        return
    try:
        # Per drive, whether it is a protected area (E: has no storage file); the storage is the
        # disk's one pool, said once.
        rc, out, err = k("status", "--json")
        status = json.loads(out) if rc == 0 else {}
        areas = {d["letter"]: d.get("protected_area") for d in status.get("drives", [])}
        check(areas == {"C:": True, "D:": True, "E:": False}, f"protected areas: {areas} {err}")
        check(status.get("disks", [{}])[0].get("storage", {}).get("total_sectors", 0) > 0,
              f"no storage on the disk: {out}")
        rc, out, _ = k("status")
        check(out.count("storage used") == 1 and "E: disk 0 partition 3" in out and
              "not a protected area" in out, f"machine status text: {out}")
        for letter, expected in [("C:", True), ("E:", False)]:
            p = subprocess.run([korvane, "status", "--drive", letter, "--machine", d, "--json"],
                               capture_output=True, text=True, timeout=60)
            answers = json.loads(p.stdout) if p.returncode == 0 else []
            check([a.get("protected_area") for a in answers if a["command"] == "status"] ==
                  [expected], f"status --drive {letter}: {p.stdout} {p.stderr}")
        p = subprocess.run([korvane, "status", "--drive", "E:", "--machine", d],
                           capture_output=True, text=True, timeout=60)
        check("E: is not a protected area" in p.stdout, f"status --drive E: {p.stdout}")

        # Mounted by the start: a mount says so and changes nothing.
        check(os.path.ismount(os.path.join(d, "drives", "C")), "C: is not mounted after the start")
        for letter in "CDE":
            rc, out, err = k("mount", letter)
            check(rc == 0 and f"{letter}: is mounted on" in out, f"mount {letter}: {rc} {out!r} {err!r}")
        put("D", "NEW.TXT", b"gone after the reboot\n")
        put("E", "KEPT.TXT", b"kept after the reboot\n")
        open(os.path.join(d, "drives", "C", "c.txt"), "w").write("gone after the reboot\n")
        check("::/NEW.TXT" in listing("D"), "D: does not show its new file")
        # The reboot takes the drives down (everything written back) and the next boot mounts them.
        rc, _, err = k("reboot")
        check(rc == 0, f"reboot: {rc} {err!r}")
        check("::/NEW.TXT" not in listing("D") and "::/DATA/REPORT.TXT" in listing("D"),
              f"D: not as it was: {listing('D')}")
        check("::/KEPT.TXT" in listing("E"), f"E: lost its file: {listing('E')}")
        check(not os.path.exists(os.path.join(d, "drives", "C", "c.txt")) and
              os.path.exists(os.path.join(d, "drives", "C", "WINDOWS", "bootstat.dat")),
              "C: not as it was")
        log = open(os.path.join(d, "log", "services.log")).read()
        check(log.count("C: unmounted") == 1 and log.count("C: mounted (NTFS)") == 2,
              f"the supervisor's mounts: {log}")

        # Unmounted by hand, C: is no drive of the machine's programs: nothing goes into the bare
        # folder.
        rc, _, err = k("unmount", "C:")
        check(rc == 0 and not os.path.ismount(os.path.join(d, "drives", "C")), f"unmount C: {err!r}")
        rc, out, err = k("netcontrol", "127.0.0.1", "25010")
        check(rc != 0 and os.listdir(os.path.join(d, "drives", "C")) == [],
              f"written into the bare folder of C: {rc} {out} {err}")
        rc, _, err = k("mount", "C:")
        check(rc == 0, f"mount C: again: {rc} {err!r}")

        # A boot killed under its mounts (a power cut): the next start takes them down and mounts
        # the drives again on the new boot.
        os.kill(int(open(os.path.join(d, "run", "boot.pid")).read()), signal.SIGKILL)
        time.sleep(0.5)
        rc, out, err = k("start")
        # Taken down by the supervisor that saw its boot end, or else by the start.
        said = out + open(os.path.join(d, "log", "services.log")).read()
        check(rc == 0 and "C: was still mounted from a boot that ended" in said,
              f"start after a killed boot: {rc} {out} {err!r}")
        check(os.path.ismount(os.path.join(d, "drives", "C")) and
              os.path.exists(os.path.join(d, "drives", "C", "WINDOWS", "bootstat.dat")),
              f"C: on the next boot: {out}")
    finally:
        rc, _, err = k("stop")
        check(rc == 0, f"stop: {rc} {err!r}")
        _, mounts, _ = run(["findmnt", "-rn", "-o", "TARGET"])
        check(d not in mounts, f"mounts left after the stop: {mounts}")


def main():
    korvane, group = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="korvane-machine-image-")
    try:
        groups = {"init": group_init, "refusals": group_refusals, "mount": group_mount,
                  "boot": group_boot}
        groups[group](korvane, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
