#!/usr/bin/env python3
"""An installed machine as an administrator meets it, from a fresh sample machine.

usage: installed_machine_test.py KORVANE

The sample starts with its drives mounted (C: on its folder, D: and E: as volume files) and is
protected, so protection is switched off and the machine restarted first. Then, with a manager
listening on loopback: `korvane install --server 127.0.0.1 --port P --drives C:,D:,E:` (no
desktop: the drives and sizes answer the dialogs, which list C:, D: and E: with their free
space); the service, started by the installation with its settings already written, connects at
once; `machine mount C:` says C: is mounted; reboots of the installed machine are timed against
those without it; `korvane uninstall` takes everything back: C: holds what it held before, the
drive folders hold nothing of the machine's, and C: still mounts. Prints the timings.
"""
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return cond


def free_port():
    ports = list(range(25010, 25793))
    random.shuffle(ports)
    for port in ports:
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    raise RuntimeError("no free port between 25010 and 25792")


def main():
    korvane = os.path.abspath(sys.argv[1])
    for tool in ("nbdkit", "nbdfuse", "ntfs-3g", "mkntfs", "mkfs.fat", "sfdisk", "mcopy"):
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} is not installed")
            return 77
    if not os.access(os.path.join(os.path.dirname(korvane), "kvtserv"), os.X_OK):
        print("SKIP: kvtserv is not built beside korvane")
        return 77
    work = tempfile.mkdtemp(prefix="korvane-installed-")
    machine = os.path.join(work, "m")
    env = dict(os.environ, KORVANE_MACHINE=machine)
    env.pop("DISPLAY", None)
    manager = None

    def cli(*args, timeout=300):
        p = subprocess.run([korvane, *args], capture_output=True, text=True, timeout=timeout,
                           env=env)
        return p.returncode, p.stdout, p.stderr

    def must(*args):
        rc, out, err = cli(*args)
        check(rc == 0, f"{' '.join(args)}: exit {rc}: {out}{err}")
        return out + err

    def timed(*args):
        start = time.monotonic()
        must(*args)
        return time.monotonic() - start

    drive_c = os.path.join(machine, "drives", "C")

    def c_tree():
        return sorted(os.path.relpath(os.path.join(root, n), drive_c)
                      for root, dirs, files in os.walk(drive_c) for n in dirs + files)

    try:
        must("machine", "init", "--sample", "--storage-mb", "8")
        out = must("machine", "start")
        check("C: is disk0p1, mounted on" in out and "D: is disk0p2, mounted as" in out,
              f"the start mounts the drives: {out}")
        must("disable", "korvane")
        plain = [timed("machine", "reboot") for _ in range(2)]
        before = c_tree()
        check("WINDOWS/win.ini" in before, f"C: through its mount: {before}")

        port = free_port()
        manager = subprocess.Popen([korvane, "manager", "listen", "--port", str(port),
                                    "--control", os.path.join(work, "manager.sock"), "--json"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        time.sleep(0.5)
        password = os.path.join(work, "password")
        with open(password, "w") as f:
            f.write("installed1\n")
        # A size below the Windows drive's floor is refused before anything is done.
        rc, out, err = cli("install", "--password-file", password, "--storage", "C:=100")
        check(rc == 2 and "350 MB" in err, f"a storage size too small: {rc} {err}")
        started = time.monotonic()
        rc, out, err = cli("install", "--password-file", password, "--server", "127.0.0.1",
                           "--port", str(port), "--drives", "C:,D:,E:")
        install_seconds = time.monotonic() - started
        check(rc == 0 and "installed: protected from the next start" in out, f"install: {rc} {out}{err}")
        check("storage files: the drive list: C:, D:, E:" in err, f"the drive list: {err}")
        for letter in "CDE":
            check(f"storage files: {letter}: " in err and " MB free" in err,
                  f"{letter}: with its free space: {err}")
        # The service started by the installation connects at once (its settings came first).
        deadline, info = time.time() + 20, None
        while time.time() < deadline and info is None:
            line = manager.stdout.readline()
            if not line:
                break
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if event.get("event") == "client-info":
                info = event
        connected = time.monotonic() - started
        check(info is not None, "the service did not connect to the manager")
        rc, out, err = cli("machine", "mount", "C:")
        check(rc == 0 and "C: is mounted on" in out, f"mount C: once installed: {rc} {out}{err}")
        check(os.path.exists(os.path.join(drive_c, "WINDOWS", "KVTServ.exe")) and
              os.path.exists(os.path.join(drive_c, "WINDOWS", "VEDivura.ini")),
              "the service and its settings are on the C: volume")
        for letter in "DE":
            check(os.listdir(os.path.join(machine, "drives", letter)) == [],
                  f"written into the bare folder of {letter}:")
        storage = os.stat(os.path.join(drive_c, next(n for n in os.listdir(drive_c)
                                                     if n.lower() == "storage.kor")))
        check(storage.st_size > 0 and storage.st_blocks * 512 >= storage.st_size,
              f"C:'s storage file has holes: {storage.st_blocks * 512} of {storage.st_size} bytes")

        # Reboots of the installed machine (protected now) against the plain ones.
        installed = [timed("machine", "reboot") for _ in range(2)]
        check(min(installed) < min(plain) + 1.0,
              f"an installed machine's reboot takes {min(installed):.2f} s, a plain one's "
              f"{min(plain):.2f} s")

        must("disable", "installed1")
        must("machine", "reboot")
        rc, out, err = cli("uninstall")
        check(rc == 0 and "uninstalled" in out, f"uninstall: {rc} {out}{err}")
        after = c_tree()
        left = sorted(set(after) - set(before))
        gone = sorted(set(before) - set(after))
        # The storage files go with the installation; nothing else changes.
        check(left == [] and all(p.lower() == "storage.kor" for p in gone),
              f"C: after uninstall: left {left}, gone {gone}")
        rc, out, err = cli("machine", "mount", "C:")
        check(rc == 0, f"mount C: after uninstall: {rc} {out}{err}")
        must("machine", "stop")
        check(os.listdir(drive_c) == [], f"the bare folder of C: after the stop: {os.listdir(drive_c)}")
        print(f"reboot without the installation: {', '.join(f'{t:.2f}' for t in plain)} s; "
              f"installed: {', '.join(f'{t:.2f}' for t in installed)} s; install "
              f"{install_seconds:.1f} s; service connected {connected:.1f} s after the install began")
    finally:
        if manager is not None:
            manager.kill()
            manager.wait()
        cli("machine", "stop", timeout=120)
        shutil.rmtree(work, ignore_errors=True)
    print("FAILURES:" if failures else "PASS", *failures, sep="\n")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
