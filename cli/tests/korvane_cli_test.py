#!/usr/bin/env python3
"""Checks the korvane command line from outside: exit codes, messages, and what the images hold.

usage: korvane_cli_test.py KORVANE GROUP   (GROUP: usage, trial, refusals, trials)

The image checks are independent of the tool's own verdict: after a run, the protected sectors
outside the storage runs of the image file must hold exactly what they held before.
"""
import hashlib
import json
import os
import random
import re
import struct
import subprocess
import sys
import tempfile

SECTOR = 512
failures = []


def run(korvane, args):
    p = subprocess.run([korvane] + args, capture_output=True, text=True, timeout=300)
    return p.returncode, p.stdout, p.stderr


def check(cond, what):
    if not cond:
        failures.append(what)


def make_image(path, sectors, seed):
    with open(path, "wb") as f:
        f.write(random.Random(seed).randbytes(sectors * SECTOR))


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def protected_sectors(areas, runs):
    """Sectors of the areas outside the runs: (first, last) inclusive pairs in, sector list out."""
    in_runs = set()
    for start, length in runs:
        in_runs.update(range(start, start + length))
    for first, last in areas:
        for s in range(first, last + 1):
            if s not in in_runs:
                yield s


def changed_protected(before, after, areas, runs):
    """How many protected sectors outside the runs differ between two images' bytes."""
    return sum(1 for s in protected_sectors(areas, runs)
               if before[s * SECTOR:(s + 1) * SECTOR] != after[s * SECTOR:(s + 1) * SECTOR])


def group_usage(korvane, tmp):
    cases = [
        # args, exit code, stream that must name it, text it must hold
        (["--help"], 0, "out", "protect"),
        (["trial", "--help"], 0, "out", "Usage: korvane trial"),
        # Every command, however deep, in --help-all; what `machine run` takes in its help.
        (["--help-all"], 0, "out", "korvane disk scan"),
        (["--help-all"], 0, "out", "korvane machine reg query"),
        (["--help-all"], 0, "out", "korvane manager send"),
        (["machine", "run", "--help"], 0, "out", "PROGRAM [ARGUMENTS...]"),
        (["protect", "-h"], 0, "out", "Usage: korvane protect"),
        (["help", "protect"], 0, "out", "scratch"),
        ([], 2, "err", "Usage: korvane"),
        (["frobnicate"], 2, "err", "unknown command 'frobnicate'"),
        (["trial", "--sectors", "100"], 2, "err", "--sectors"),
        (["trial", "--sectors"], 2, "err", "required"),
        (["trial", "extra"], 2, "err", "not expected: extra"),
    ]
    existing = os.path.join(tmp, "exists.img")
    make_image(existing, 16, 1)
    cases.append((["trial", "--keep", existing], 2, "err", "does not exist yet"))
    for args, code, stream, text in cases:
        rc, out, err = run(korvane, args)
        where = out if stream == "out" else err
        check(rc == code, f"korvane {args}: exit {rc}, expected {code}\n{err}")
        check(text in where, f"korvane {args}: '{text}' missing from std{stream}:\n{where}")
    check(digest(existing) == hashlib.sha256(random.Random(1).randbytes(16 * SECTOR)).hexdigest(),
          "trial --keep on an existing file changed it")


def group_trial(korvane, tmp):
    image = os.path.join(tmp, "trial.img")
    rc, out, err = run(korvane, ["trial", "--sectors", "32768", "--keep", image])
    check(rc == 0, f"trial: exit {rc}\n{out}\n{err}")
    check(re.search(r"^PASS: ", out, re.M) is not None, f"trial: no PASS line\n{out}")
    m = re.search(r"--areas (\S+) --runs (\S+)", out)
    check(m is not None, f"trial: no layout line\n{out}")
    if m is None:
        return
    areas = [tuple(int(x) for x in a.split("-")) for a in m.group(1).split(",")]
    runs = [tuple(int(x) for x in r.split("+")) for r in m.group(2).split(",")]
    # The sample disk is stamped: sector s starts with {0x4B565354, s, 0, version 0}. After the
    # trial every protected sector outside the runs must still hold its stamp of version 0.
    with open(image, "rb") as f:
        data = f.read()
    wrong = [s for s in protected_sectors(areas, runs)
             if data[s * SECTOR:s * SECTOR + 16] != struct.pack("<IIII", 0x4B565354, s, 0, 0)]
    check(not wrong,
          f"trial: {len(wrong)} protected sectors changed on the image, first {wrong[:5]}")


def group_refusals(korvane, tmp):
    image = os.path.join(tmp, "disk.img")
    make_image(image, 20000, 2)
    before = digest(image)
    ok = ["--areas", "100-9999", "--runs", "200+10"]
    cases = [
        # the words after "protect IMAGE", and what the message must say
        (["--areas", "100-9999", "--runs", "15000+10"], "does not lie inside one protected area"),
        (["--areas", "100-9999", "--runs", "9990+20"], "does not lie inside one protected area"),
        (["--areas", "100-30000", "--runs", "500+10"], "reaches past the end of the disk"),
        (["--areas", "100-19999", "--runs", "19990+20"], "reaches past the end of the disk"),
        (["--areas", "100-5000,4000-9000", "--runs", "200+10"], "protected areas overlap"),
        (["--areas", "100-9999", "--runs", "5000+100,5050+10"], "storage runs overlap"),
        (["--areas", "100", "--runs", "200+10"], "bad area '100'"),
        (["--areas", "9999-100", "--runs", "200+10"], "bad area"),
        (["--areas", "100-9999:256", "--runs", "200+10"], "bad partition type"),
        (["--areas", "", "--runs", "200+10"], "no protected area given"),
        (["--areas", "100-9999", "--runs", "200+0"], "bad storage run"),
        (["--areas", "100-9999", "--runs", "4294967295+2"], "bad storage run"),
        (["--areas", "100-9999"], "--runs is required"),
        (ok + ["--workload", "0"], "--workload: Value 0 not in range"),
        (ok + ["--workload", "12x"], "--workload: Value 12x not in range"),
        (ok + ["--threads", "65", "--workload", "10"], "--threads"),
        (ok + ["--seed", "5"], "need --workload"),
        (ok + ["--frobnicate"], "not expected: --frobnicate"),
        (ok + ["--runs", "300+10"], "At Most 1"),
        (ok + ["--json=yes"], "disallowed flag override"),
    ]
    for words, text in cases:
        rc, out, err = run(korvane, ["protect", image] + words)
        check(rc == 2, f"protect {words}: exit {rc}, expected 2\n{err}")
        check(text in err, f"protect {words}: '{text}' missing from stderr:\n{err}")
        check(out == "", f"protect {words}: printed a report for a refused layout:\n{out}")
    for args, text in [(["protect"] + ok, "no image given"),
                       (["protect", os.path.join(tmp, "missing.img")] + ok, "cannot open")]:
        rc, out, err = run(korvane, args)
        check(rc == 2 and text in err, f"{args}: exit {rc}, stderr:\n{err}")
    check(digest(image) == before, "a refused layout changed the image")

    # A machine folder that does not exist is named as such by every command that takes one,
    # with exit status 1; a folder without a machine is said to hold none.
    empty = os.path.join(tmp, "empty")
    os.makedirs(empty)
    password = os.path.join(tmp, "password")
    open(password, "w").write("korvane\n")
    # (the command's words, what follows --machine DIR)
    commands = [(["status"], []), (["storage"], ["--drive", "D:"]), (["disable"], ["pw"]),
                (["machine", "status"], []), (["machine", "start"], []), (["machine", "stop"], []),
                (["machine", "reboot"], []), (["machine", "mount"], ["C:"]),
                (["machine", "unmount"], ["C:"]), (["machine", "services"], []),
                (["machine", "events"], []), (["machine", "logon"], []),
                (["machine", "logoff"], []), (["machine", "reg", "query"], ["HKLM\\SOFTWARE"]),
                (["machine", "netcontrol"], ["127.0.0.1", "25010"]), (["machine", "run"], ["true"]),
                (["install"], ["--password-file", password]), (["uninstall"], [])]
    for folder, text in [(os.path.join(tmp, "nope"), "the folder does not exist"),
                         (empty, "it holds no machine.toml")]:
        for words, rest in commands:
            rc, out, err = run(korvane, words + ["--machine", folder] + rest)
            check(rc == 1 and f"no machine at {folder}: {text}" in err,
                  f"{words} on {folder}: exit {rc}, stderr:\n{err}")
            check("start it with" not in err, f"{words} on {folder} says to start it: {err}")
    check(not os.path.exists(os.path.join(tmp, "nope")), "a command made the missing folder")


def group_trials(korvane, tmp):
    image = os.path.join(tmp, "disk.img")
    areas = [(1000, 15999), (17000, 18999)]
    area_words = ["--areas", "1000-15999,17000-18999:6"]
    cases = [
        # storage runs, requests, whether writes must be refused for want of storage
        ([(4000, 4000), (12000, 3000), (17500, 1000)], 300, False),
        ([(6000, 64)], 3000, True),
    ]
    for runs, requests, exhausted in cases:
        make_image(image, 20000, 3)
        with open(image, "rb") as f:
            original = f.read()
        run_words = ["--runs", ",".join(f"{s}+{n}" for s, n in runs)]

        rc, out, err = run(korvane, ["protect", image] + area_words + run_words + ["--json"])
        check(rc == 0, f"dry boot {runs}: exit {rc}\n{err}")
        report = json.loads(out) if rc == 0 else {}
        check(report.get("result") == "booted", f"dry boot {runs}: {out}")
        check(report.get("storage_sectors") == sum(n for _, n in runs), f"dry boot {runs}: {out}")
        check(digest(image) == hashlib.sha256(original).hexdigest(), "a dry boot wrote the image")

        rc, out, err = run(korvane, ["protect", image] + area_words + run_words +
                           ["--workload", str(requests), "--seed", "7", "--json"])
        check(rc == 0, f"trial {runs}: exit {rc}\n{out}\n{err}")
        report = json.loads(out) if out.startswith("{") else {}
        check(report.get("result") == "PASS", f"trial {runs}: {out}")
        refused = report.get("workload", {}).get("refused_writes", -1)
        check((refused > 0) == exhausted, f"trial {runs}: {refused} writes refused")
        check(report.get("extents", 0) > 0, f"trial {runs}: no map extents")
        with open(image, "rb") as f:
            after = f.read()
        n = changed_protected(original, after, areas, runs)
        check(n == 0, f"trial {runs}: {n} protected sectors changed on the image")

    # --host-tables sizes the tables from the layout: on a 32 GiB disk with 7 GiB of storage, a
    # bitmap cell of 8 sectors and buckets of 128 (the designed limits: 32 and 2048).
    big = os.path.join(tmp, "big.img")
    with open(big, "wb") as f:
        f.truncate(32 << 30)
    for words, shifts in [([], (5, 11)), (["--host-tables"], (3, 7))]:
        rc, out, err = run(korvane, ["protect", big, "--areas", "2048-67108863",
                                     "--runs", "52428800+14680064", "--json"] + words)
        tables = json.loads(out).get("tables", {}) if rc == 0 else {}
        check((tables.get("bitmap_shift"), tables.get("table_shift")) == shifts,
              f"protect {words}: exit {rc}, tables {tables}\n{err}")


def main():
    korvane, group = sys.argv[1], sys.argv[2]
    groups = {"usage": group_usage, "trial": group_trial, "refusals": group_refusals,
              "trials": group_trials}
    with tempfile.TemporaryDirectory(prefix="korvane-cli-") as tmp:
        groups[group](korvane, tmp)
    for f in failures:
        print("FAILED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
