#!/usr/bin/env python3
"""Checks `korvane machine reg` from outside: what add writes is what query and the hive file
show, in the registry tool's manner (/v, /ve, /t, /d, /f, /s), with its exit codes.

usage: machine_reg_cli_test.py KORVANE
"""
import json
import os
import subprocess
import sys
import tempfile

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def main():
    korvane = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="korvane-reg-") as machine:
        with open(os.path.join(machine, "machine.toml"), "w") as f:
            f.write('windows_version = "nt4"\ncomputer_name = "LAB1"\n[[disk]]\npath = "d.img"\n')
        env = dict(os.environ, KORVANE_MACHINE=machine)

        def reg(*args, code=0, stdin=subprocess.DEVNULL):
            p = subprocess.run([korvane, "machine", "reg"] + list(args), capture_output=True,
                               text=True, timeout=60, env=env, stdin=stdin)
            check(p.returncode == code,
                  f"reg {' '.join(args)}: exit {p.returncode}, wanted {code}: {p.stderr}")
            return p.stdout, p.stderr

        key = r"HKLM\SYSTEM\CurrentControlSet\Control\Class\{4D36E967-E325-11CE-BFC1-08002BE10318}"
        reg("add", key, "/v", "UpperFilters", "/t", "REG_MULTI_SZ", "/d", r"PartMgr\0Kor2kDrv")
        reg("add", key.lower(), "/v", "Start", "/t", "REG_DWORD", "/d", "0x10")
        reg("add", key, "/ve", "/d", "Disk drives \u00e9")
        reg("add", key, "/v", "start", "/t", "REG_DWORD", "/d", "3", code=1)  # exists, no /f
        reg("add", key, "/v", "start", "/t", "REG_DWORD", "/d", "3", "/f")
        reg("add", key, "/v", "Bad", "/t", "REG_DWORD", "/d", "-1", code=2)
        reg("add", key, "/v", "Bad", "/d", "\u2713", code=2)  # outside code page 1252
        reg("add", key, "/v", "Bad", "/t", "REG_QWORD", code=2)

        out, _ = reg("query", key, "--json")
        got = json.loads(out)
        check(got["key"] == key.replace("HKLM", "HKEY_LOCAL_MACHINE"), f"key name {got['key']}")
        values = {v["name"]: v for v in got["values"]}
        check(values["UpperFilters"]["data"] == ["PartMgr", "Kor2kDrv"], f"list {values}")
        check(values["Start"] == {"name": "Start", "type": "REG_DWORD", "data": 3}, f"{values}")
        check(values[""]["data"] == "Disk drives \u00e9", f"default value {values}")

        out, _ = reg("query", key, "/v", "START")
        check("    Start    REG_DWORD    0x3\n" in out, f"text query: {out!r}")
        reg("query", key, "/v", "Missing", code=1)
        reg("query", r"HKLM\Nothing", code=1)
        reg("query", r"HKXX\Software", code=2)

        # The hive file holds the same, and a new machine's defaults are there.
        with open(os.path.join(machine, "registry", "HKLM.json")) as f:
            hive = json.load(f)
        check(hive["format"] == "korvane-registry-hive", "hive file format")
        out, _ = reg("query", r"HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders",
                     "/v", "Common Startup")
        check(r"C:\WINNT\Profiles\All Users\Start Menu\Programs\Startup" in out, out)
        out, _ = reg("query", r"HKLM\SYSTEM\CurrentControlSet\Control\ComputerName", "/s")
        check("ComputerName    REG_SZ    LAB1" in out, out)

        reg("delete", key, "/v", "Start", code=1)  # no /f and no terminal
        reg("delete", key, "/v", "Start", "/f")
        reg("query", key, "/v", "Start", code=1)
        # /va: every value of the key goes, the unnamed one too; its subkeys keep theirs.
        reg("add", key + r"\0000", "/v", "DriverDesc", "/d", "kept")
        reg("delete", key, "/va", code=1)  # no /f and no terminal
        reg("delete", key, "/va", "/f")
        got = json.loads(reg("query", key, "--json")[0])
        check(got["values"] == [] and got["subkeys"] == ["0000"], f"after /va: {got}")
        out, _ = reg("query", key + r"\0000", "/v", "DriverDesc")
        check("kept" in out, f"the subkey's value after /va: {out!r}")
        reg("delete", r"HKLM\SYSTEM\CurrentControlSet\Control\Class", "/f")
        reg("query", key, code=1)
        out, _ = reg("query", "--help")
        check("/s" in out and "--json" in out, "query --help")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
