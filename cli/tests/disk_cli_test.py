#!/usr/bin/env python3
"""Checks `korvane disk` from outside, against disks made by real tools and sleuthkit's word.

usage: disk_cli_test.py KORVANE FIXTURE_SCRIPT

The fixture script (kordrv/tests/fixtures/make_scan_disks.sh) makes whole disks with sfdisk,
mkfs.fat, mkntfs and ntfs-3g; istat says where STORAGE.KOR lies; mmls where the tables lie.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

failures = []


def run(args, timeout=300):
    p = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def check(cond, what):
    if not cond:
        failures.append(what)


def istat_sectors(image, offset, name):
    """The absolute sectors of a root file, in file order, as sleuthkit lists them (FAT)."""
    _, fls, _ = run(["fls", "-o", str(offset), image])
    inode = next(re.search(r"(\d+):\s+" + re.escape(name), l).group(1)
                 for l in fls.splitlines() if name in l)
    _, istat, _ = run(["istat", "-o", str(offset), image, inode])
    words = istat.split("Sectors:")[1].split()
    return [offset + int(w) for w in words if w.isdigit()]


def expand(runs):
    return [r["start"] + i for r in runs for i in range(r["length"])]


def main():
    korvane, script = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="korvane-disk-cli-")
    try:
        disks = os.path.join(work, "disks")
        rc, out, err = run(["bash", script, disks])
        check(rc == 0, f"fixture script failed: {err}")
        image = os.path.join(work, "multi.img")
        shutil.copyfile(os.path.join(disks, "multi.img"), image)

        # locate: the FAT32 file where istat says, the FAT16 volume without one.
        rc, out, _ = run([korvane, "disk", "locate", image, "--first-sector", "2048",
                          "--type", "fat32", "--json"])
        located = json.loads(out)
        check(rc == 0 and located is not None, "locate found no FAT32 storage file")
        if located:
            sectors = expand(located["runs"])
            check(sectors == istat_sectors(image, 2048, "STORAGE.KOR"),
                  "locate's runs differ from istat's sectors")
            check(located["total"] == len(sectors), "locate's total is not the sum of its runs")
        rc, out, _ = run([korvane, "disk", "locate", image, "--first-sector", "90112",
                          "--type", "0x06", "--json"])
        check(rc == 0 and out.strip() == "null", f"FAT16 without storage: {rc} {out!r}")
        rc, out, _ = run([korvane, "disk", "locate", image, "--first-sector", "133120",
                          "--type", "ntfs"])
        check(rc == 0 and out.strip().splitlines()[-1] == "total 2048",
              f"NTFS locate text: {out!r}")

        # enable through the complete driver, then scan what the next start would do.
        rc, out, _ = run([korvane, "disk", "control", image, "enable", "next-boot", "--json"])
        check(rc == 0 and [c["result"] for c in json.loads(out)] == [32, 31],
              f"enable/next-boot: {out!r}")
        before = open(image, "rb").read()
        rc, out, _ = run([korvane, "disk", "scan", image, "--no-repair", "--json"])
        scan = json.loads(out)
        check(open(image, "rb").read() == before, "scan --no-repair wrote to the image")
        _, mmls, _ = run(["mmls", image])
        ebrs = [int(l.split()[2]) for l in mmls.splitlines() if "Extended Table" in l]
        check(ebrs[:2] == [88064, 131072], f"mmls tables: {ebrs}")
        expect_areas = [[0, 62, 0], [2048, 83967, 12], [ebrs[0], ebrs[0] + 62, 0],
                        [ebrs[1], ebrs[1] + 62, 0], [133120, 215039, 7]]
        check([[a["start"], a["end"], a["type"]] for a in scan["protected_areas"]] == expect_areas,
              f"protected areas: {scan['protected_areas']}")
        check(scan["current_status"] == 31, f"current status {scan['current_status']}")
        check([r["next_boot_code"] for r in scan["status_records"]] == [21, 21],
              f"status records: {scan['status_records']}")
        check(scan["storage_total"] == 2046 + 4096 + 2046, f"storage total {scan['storage_total']}")
        check({"start": 83968, "length": 4096} in scan["storage_runs"], "no 0xD4 storage run")

        # The legacy frame reaches the same driver through partition 0's filter.
        rc, out, _ = run([korvane, "disk", "control", image, "--frame", "legacy", "status",
                          "edition", "--json"])
        check(rc == 0 and [c["result"] for c in json.loads(out)] == [31, 61],
              f"legacy status/edition: {out!r}")

        # Bad input is refused with exit 2; an image that cannot be read exits 1.
        cases = [
            (["disk", "locate", image, "--first-sector", "2048"], 2),
            (["disk", "locate", image, "--first-sector", "2048", "--type", "ext4"], 2),
            (["disk", "locate", image, "--first-sector", "99999999999", "--type", "ntfs"], 2),
            (["disk", "control", image, "frobnicate"], 2),
            (["disk", "control", image, "passwd", "only-one"], 2),
            (["disk", "scan"], 2),
            (["disk", "control", image, "--frame", "nt4", "status"], 2),
            (["disk", "scan", os.path.join(work, "missing.img")], 1),
        ]
        for args, expect in cases:
            rc, _, err = run([korvane] + args)
            check(rc == expect and err.strip() != "", f"{args}: exit {rc}, stderr {err!r}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
