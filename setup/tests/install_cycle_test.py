#!/usr/bin/env python3
"""Installing and removing the protection on a running machine with `korvane install` and
`korvane uninstall`, which load the setup library as an installer does.

usage: install_cycle_test.py KORVANE TEST_SERVICE LIBRARY

A sample machine is made and its disk set to no driver (an unprotected workstation). TEST_SERVICE
(a small service of the machine's service manager) stands in for the network control service.
Install, restart: C:, D: and E: protected with the chosen password, the filter loaded because the
registry registers it. Removal is refused while protected; after disabling and a restart it goes,
and the next start has no filter and no storage file.
"""
import ctypes
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

failures = []
PROTECTED = 0x1F
NOT_PROTECTED = 0x23
DISK_CLASS = r"HKLM\SYSTEM\CurrentControlSet\Control\Class\{4D36E967-E325-11CE-BFC1-08002BE10318}"


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def ended(pid, seconds=5.0):
    """Whether process `pid` is gone (or a zombie its parent has yet to reap) within `seconds`."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().split(")")[-1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.1)
    return False


def main():
    korvane, test_service, library = sys.argv[1:4]
    for tool in ("nbdkit", "nbdfuse", "ntfs-3g", "mkntfs", "mkfs.fat", "sfdisk", "mcopy"):
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} is not installed")
            return 77
    work = tempfile.mkdtemp(prefix="korvane-install-")
    machine = os.path.join(work, "m")
    env = dict(os.environ, KORVANE_MACHINE=machine)
    env.pop("DISPLAY", None)

    def cli(*args, timeout=300):
        p = subprocess.run([korvane, *args], capture_output=True, text=True, timeout=timeout, env=env)
        return p.returncode, p.stdout, p.stderr

    def must(*args):
        rc, out, err = cli(*args)
        check(rc == 0, f"{' '.join(args)}: exit {rc}: {out}{err}")
        return out

    def status(drive):
        rc, out, _ = cli("status", "--drive", drive, "--json")
        try:
            return [c["result"] for c in json.loads(out)]
        except (ValueError, KeyError, TypeError):
            return out

    def upper_filters():
        rc, out, _ = cli("machine", "reg", "query", DISK_CLASS, "/v", "UpperFilters", "--json")
        return json.loads(out)["values"][0]["data"] if rc == 0 else None

    def dword(key, name):
        rc, out, _ = cli("machine", "reg", "query", key, "/v", name, "--json")
        return json.loads(out)["values"][0]["data"] if rc == 0 else None

    try:
        must("machine", "init", machine, "--sample", "--storage-mb", "8")
        toml = os.path.join(machine, "machine.toml")
        with open(toml) as f:
            text = f.read()
        with open(toml, "w") as f:
            f.write(text.replace("driver = 'pnp'", "driver = 'none'"))
        service = os.path.join(work, "kvtserv-standin")
        with open(service, "w") as f:
            f.write(f"#!/bin/sh\nexec {test_service} serve kvtserv\n")
        os.chmod(service, 0o755)
        password_file = os.path.join(work, "password")
        with open(password_file, "w") as f:
            f.write("install-pw\n")
        # Refusals before anything is done.
        for args, code, expected in ((["install"], 2, "--password-file"),
                                 (["install", "--password-file", password_file, "--dialogs"], 2, "excludes"),
                                 (["install", "--password-file", os.path.join(work, "none")], 2, "cannot read"),
                                 (["install", "--hot-key", "F10", "--dialogs"], 2, "not a hot key"),
                                 (["install", "--password-file", password_file], 1, "not running"),
                                 (["uninstall"], 1, "not running")):
            rc, out, err = cli(*args)
            check(rc == code and expected in err, f"{args}: {rc} {err}")
        must("machine", "start")
        check(status("C:") != [PROTECTED, PROTECTED], "the fresh machine is unprotected")
        drive_c = os.path.join(machine, "drives", "C")
        check(os.path.ismount(drive_c), "C: is mounted by the start")

        def c_tree():
            # What the C: volume holds (storage files aside: the installation replaces them).
            return sorted(os.path.relpath(os.path.join(root, n), drive_c)
                          for root, dirs, files in os.walk(drive_c) for n in dirs + files
                          if n.lower() != "storage.kor")
        fresh_tree = c_tree()

        # The status program itself when it is built, else a stand-in.
        status_program = os.path.join(os.path.dirname(korvane), "korstat")
        real_status_program = os.access(status_program, os.X_OK)
        if not real_status_program:
            status_program = os.path.join(work, "korstat-standin")
            with open(status_program, "w") as f:
                f.write("#!/bin/sh\nexec sleep 60\n")
            os.chmod(status_program, 0o755)
        install = ["install", "--password-file", password_file, "--hot-key", "Windows+Alt+F10",
                   "--service-program", service,
                   "--status-program", status_program, "--server", "manager.lab", "--port", "25010"]
        # A port without a server: the settings file is refused, and the installation ends there,
        # before the registration (which starts the service) and any storage file.
        rc, out, err = cli(*install[:-4], "--port", "25010", "--json")
        steps = json.loads(out) if rc == 1 else []
        check(rc == 1 and [s.get("export") for s in steps][-1:] == ["SetupDLL_CreateNCLMSettingsFile"]
              and not steps[-1]["ok"] and "IP NULL" in err, f"a refused settings file: {rc} {out}{err}")
        check(not os.path.exists(os.path.join(machine, "drives", "C", "WINDOWS", "VEDivura.ini")),
              "no settings file")
        check("Kor2kDrv" not in upper_filters() and "SetupDLL_RegistryAndFileMods" not in out,
              f"registered before the refused settings file: {upper_filters()} {out}")
        # Nothing was installed before: what the installation placed is taken back.
        placed = sorted(set(c_tree()) - set(fresh_tree))
        check(placed == [] and "the machine is as it was" in err,
              f"left by the failed installation: {placed} {err}")
        rc, out, err = cli(*install, "--json")
        check(rc == 0, f"install: exit {rc}: {out}{err}")
        steps = json.loads(out) if rc == 0 else []
        calls = [s.get("export") for s in steps if "export" in s]
        check(calls == ["SetupDLL_GetInstallAndProtectStatus", "SetupDLL_StopKorstat",
                        "SetupDLL_CreateNCLMSettingsFile", "SetupDLL_RegistryAndFileMods",
                        "SetupDLL_Hotkey", "SetupDLL_ChangeAutoDaylightTimeInRegistry",
                        "SetupDLL_NovellNotify", "SetupDLL_InstallKorstat_Dat",
                        "SetupDLL_DriveListDialog"], f"the calls in order: {calls}")
        check(all(s["ok"] for s in steps), f"every step ok: {steps}")
        # Nothing runs from C: here, so its storage file was allocated on the volume at once:
        # whole, no holes, reading as zeros past its first two sectors.
        storage = os.path.join(drive_c, next(n for n in os.listdir(drive_c) if n.lower() == "storage.kor"))
        st = os.stat(storage)
        check(st.st_size > 8 << 20 and st.st_blocks * 512 >= st.st_size,
              f"C:'s storage file: {st.st_blocks * 512} of {st.st_size} bytes allocated")
        with open(storage, "rb") as f:
            f.seek(1024)
            check(f.read(1 << 20) == bytes(1 << 20), "C:'s storage file reads as zeros")
        with open(os.path.join(machine, "drives", "C", "WINDOWS", "VEDivura.ini"), "rb") as f:
            check(f.read() == b'SERVER:  "manager.lab"\r\nPORT:  "25010"\r\nTRANSPORT:  "TCP" \r\n'
                  b'NETWORKCONTROL:  "YES" \r\nRECONNECTTIME:  "5" \r\n', "VEDivura.ini bytes")
        check(os.path.exists(os.path.join(machine, "drives", "C", "WINDOWS", "system32", "drivers",
                                          "Kor2kDrv.sys")), "the driver file is placed")
        startup = os.path.join(machine, "drives", "C", "Documents and Settings", "All Users", "Start Menu",
                               "Programs", "Startup", "korstat.exe")
        check(os.access(startup, os.X_OK), "the status program is in the common Startup folder")
        if os.path.exists(os.path.join(os.path.dirname(korvane), "korstat.dat")):
            check(os.path.exists(os.path.join(machine, "drives", "C", "Program Files", "Korvane Technologies",
                                              "korstat.dat")), "the text table is in the product folder")
        # Logged on, the status program runs from the Startup folder; a second installation ends it
        # and leaves one filter entry.
        rc, out, err = cli("machine", "logon")
        check(rc == 0 and "korstat.exe: started" in out, f"logon: {rc} {out}{err}")
        pid = int(out.split("korstat.exe: started (pid ")[1].split(")")[0]) if "(pid " in out else 0
        # Up once its window is on the machine's message bus.
        deadline = time.time() + 20
        while real_status_program and pid and time.time() < deadline and \
                not os.path.exists(os.path.join(machine, "run", "bus", f"{pid}.windows")):
            time.sleep(0.1)
        rc, out, err = cli(*install)
        check("SetupDLL_StopKorstat() = 0 ok" in out, f"the status program stopped: {out}{err}")
        if real_status_program and pid:
            check(ended(pid), "the status program ended with StopKorstat")
        check(rc == 0 and "SetupDLL_UndoReg" not in out and "protected from the next start" in out,
              f"install again: {rc} {out}{err}")
        check(upper_filters() == ["PartMgr", "Kor2kDrv"], f"one filter entry: {upper_filters()}")

        # The settings command, refusing what the service could not use.
        rc, _, err = cli("machine", "netcontrol", "manager.lab", "25009")
        check(rc == 2 and "25010" in err, f"port 25009 refused: {rc} {err}")
        rc, out, _ = cli("machine", "netcontrol", "manager.lab", "25100abc")
        check(rc == 0 and 'PORT:  "25100"\n' in out, f"25100abc: {rc} {out!r}")

        # Powered off: the partition scan of the next start finds the three files, each with its
        # status record (code 21), and the password works on them.
        must("machine", "stop")
        image = os.path.join(machine, "disks", "disk0.img")
        rc, out, _ = cli("disk", "scan", image, "--no-repair", "--json")
        scan = json.loads(out) if rc == 0 else {}
        codes = [r["next_boot_code"] for r in scan.get("status_records", [])]
        check(codes == [21, 21, 21], f"three status records protecting: {codes}")
        check(scan.get("current_status") == PROTECTED, f"the scan protects: {scan.get('current_status')}")
        rc, out, _ = cli("disk", "control", image, "disable", "install-pw", "enable", "--json")
        check(rc == 0 and [c["result"] for c in json.loads(out)] == [0x20, 0x20], f"disable/enable: {out}")
        # The library itself while protected: the status query answers 0 and storage changes are refused.
        must("machine", "start")
        lib = ctypes.CDLL(library)
        os.environ["KORVANE_MACHINE"] = machine
        os.environ.pop("DISPLAY", None)
        os.environ.pop("QT_QPA_PLATFORM", None)
        check(lib.SetupDLL_GetInstallAndProtectStatus() == 0, "status 0 while protected")
        check(lib.SetupDLL_DriveListDialog(b"other-pw", b"1", 0) == 0, "no storage change while protected")
        for drive in ("C:", "D:", "E:"):
            check(status(drive) == [PROTECTED, PROTECTED], f"{drive} protected: {status(drive)}")
        with open(os.path.join(machine, "log", "boot.log")) as f:
            check("registry: disk class filter Kor2kDrv" in f.read(), "the boot names the registered filter")

        rc, out, err = cli("uninstall")
        check(rc == 1 and "protection is on: disable it and restart first" in out + err,
              f"uninstall while protected: {rc} {out}{err}")
        for drive in ("C:", "D:", "E:"):
            must("disable", "install-pw", "--drive", drive)
        must("machine", "reboot")
        rc, out, err = cli("uninstall", "--reboot")
        check(rc == 0 and "SetupDLL_UndoReg(0) = 1 ok" in out, f"uninstall: {rc} {out}{err}")
        check(status("C:") != [PROTECTED, PROTECTED], "unprotected after removal")
        check(upper_filters() == ["PartMgr"], f"the filter entry is gone: {upper_filters()}")
        check(not os.path.exists(startup), "the status program is gone from the Startup folder")
        # Nothing of the installation is left on C:, and the drives mount as before.
        left = sorted(set(c_tree()) - set(fresh_tree))
        check(left == [], f"left on C: after removal: {left}")
        for folder in ("D", "E"):
            check(os.listdir(os.path.join(machine, "drives", folder)) == [],
                  f"written into the bare folder of {folder}:")
        rc, out, err = cli("machine", "mount", "C:")
        check(rc == 0 and "C: is mounted on" in out, f"mount C: after removal: {rc} {out}{err}")
        check(dword(r"HKLM\SYSTEM\CurrentControlSet\Services\Netlogon\Parameters",
                    "DisablePasswordChange") == 0, "DisablePasswordChange 0")
        check(dword(r"HKLM\SYSTEM\CurrentControlSet\Services\Fdc", "Start") == 3, "Fdc Start 3")
        check((dword(r"HKLM\Software\Korvane", "KeyModifier"),
               dword(r"HKLM\Software\Korvane", "VirtualKey")) == (9, 121), "the hot key of --hot-key")
        with open(os.path.join(machine, "log", "boot.log")) as f:
            check(f.read().rstrip().count("no protection filter registered") >= 1, "no filter at the last start")
        must("machine", "stop")
        rc, out, _ = cli("disk", "scan", os.path.join(machine, "disks", "disk0.img"), "--no-repair", "--json")
        check(rc == 0 and json.loads(out)["storage_total"] == 0, f"no storage file left: {out}")
        # A filter without a storage file answers neither protected nor not: status 2.
        with open(toml, "w") as f:
            f.write(text)
        must("machine", "start")
        rc, out, err = cli("uninstall")
        check("SetupDLL_GetInstallAndProtectStatus() = 2 ok" in out, f"filter without storage: {rc} {out}{err}")

        # The second edition, left unprotected: its own filter and driver file, status records
        # saying "not protected" (code 22), and a next start that comes up unprotected under it.
        rc, out, err = cli(*install, "--edition", "ravelin", "--unprotected", "--json")
        check(rc == 0 and all(s["ok"] for s in json.loads(out)), f"second edition: {rc} {out}{err}")
        check(upper_filters() == ["PartMgr", "Rv2kDrv"], f"the second edition's filter: {upper_filters()}")
        check(os.path.exists(os.path.join(machine, "drives", "C", "WINDOWS", "system32", "drivers",
                                          "Rv2kDrv.sys")), "the second edition's driver file")
        must("machine", "reboot")
        for drive in ("C:", "D:", "E:"):
            check(status(drive) == [NOT_PROTECTED, NOT_PROTECTED], f"{drive} unprotected: {status(drive)}")
        with open(os.path.join(machine, "log", "boot.log")) as f:
            check("registry: disk class filter Rv2kDrv" in f.read(), "the boot names the second edition's filter")
        must("machine", "stop")
        rc, out, _ = cli("disk", "scan", image, "--no-repair", "--json")
        codes = [r["next_boot_code"] for r in json.loads(out).get("status_records", [])] if rc == 0 else out
        check(codes == [22, 22, 22], f"three status records not protecting: {codes}")
    finally:
        cli("machine", "stop", timeout=120)
        shutil.rmtree(work, ignore_errors=True)
    print("FAILURES:" if failures else "PASS", *failures, sep="\n")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
