#!/usr/bin/env python3
"""KvtServ on a booted sample machine, driven by `korvane manager` over loopback TCP.

usage: kvtserv_machine_test.py KORVANE KVTSERV

The program is placed on the running machine's C: (protection off meanwhile) as
C:\\WINDOWS\\KVTServ.exe beside its VEDivura.ini (written by `korvane machine netcontrol` with a
port the setup library accepts), installed with its -I option, and started at the next start,
protected again, as an automatic service. Then:
announce and keep-alive; the console options; stop refused while protected; the driver's
answers to enable, disable (three wrong tries, then none left), change and set password, and
without a driver; a reboot at once gives a new boot whose service reconnects, with the status at start following
the disable; stop and start through the service manager once not protected; a shutdown after a
2 s warning (with a session logged on) powers the machine off; the log (on C:, so only what the
unprotected boots wrote) holds the start-up and shutdown steps in order; the console options from
the host's drive with the machine off.
"""
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def run(args, timeout=120, env=None):
    p = subprocess.run(args, capture_output=True, timeout=timeout, env=env)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def free_port():
    """A free loopback port among those the setup library accepts (25010 to 25792)."""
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
    raise RuntimeError("no free port in 25010..25792")


class Manager:
    """`korvane manager listen --json` in the background; its events collected."""

    def __init__(self, korvane, port, control):
        self.korvane, self.port, self.control = korvane, port, control
        self.proc = subprocess.Popen(
            [korvane, "manager", "listen", "--port", str(port), "--control", control,
             "--keepalive", "2", "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.events = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                e = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                self.events.append(e)

    def count(self, name):
        with self.lock:
            return len([e for e in self.events if e.get("event") == name])

    def last(self, name):
        with self.lock:
            found = [e for e in self.events if e.get("event") == name]
        return found[-1] if found else {}

    def wait(self, name, n, seconds):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if self.count(name) >= n:
                return True
            time.sleep(0.1)
        check(False, f"timed out waiting for {n} '{name}' events: {self.events[-5:]}")
        return False

    def send(self, *words, timeout=30):
        rc, out, err = run([self.korvane, "manager", "send", "--port", str(self.port),
                            "--control", self.control, "--json"] + list(words), timeout=timeout)
        try:
            reply = json.loads(out)
        except ValueError:
            reply = {"error": err}
        return rc, reply

    def result(self, *words):
        rc, reply = self.send(*words)
        replies = reply.get("replies", [{}])
        return rc, replies[0].get("result"), replies[0]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def main():
    korvane, kvtserv = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    for tool in ("nbdkit", "mkntfs", "ntfs-3g", "mkfs.fat"):
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} is not installed")
            return 77
    plugin = os.environ.get("KORVANE_NBD_PLUGIN")
    if plugin and not os.path.exists(plugin):
        print(f"SKIP: no nbdkit plugin at {plugin} (build the plain tree first)")
        return 77
    work = tempfile.mkdtemp(prefix="korvane-kvt-")
    machine = os.path.join(work, "m1")
    port = free_port()
    manager = None
    try:
        rc, out, err = run([korvane, "machine", "init", "--machine", machine, "--sample",
                            "--storage-mb", "4", "--password", "secret1"], timeout=300)
        if rc != 0:
            raise RuntimeError("sample machine: " + err)
        toml = os.path.join(machine, "machine.toml")
        text = open(toml).read()
        open(toml, "w").write(re.sub(r"computer_name = '.*'", "computer_name = 'M1'", text))
        windows = os.path.join(machine, "drives", "C", "WINDOWS")
        quick = dict(os.environ, KORVANE_TIME_SCALE="0.01")

        def korvane_ok(*args):
            rc, out, err = run([korvane, *args, "--machine", machine])
            if rc != 0:
                raise RuntimeError(f"{' '.join(args)}: {out} {err}")
            return out

        # Installed as an administrator does: on the running machine with protection off (what is
        # written to a protected C: is gone at the next start), then protection on again.
        korvane_ok("machine", "start")
        korvane_ok("disable", "secret1")
        korvane_ok("machine", "reboot")
        program = os.path.join(windows, "KVTServ.exe")
        shutil.copy(kvtserv, program)
        korvane_ok("machine", "netcontrol", "127.0.0.1", str(port))

        def option(flag):
            return run([korvane, "machine", "run", "--machine", machine,
                        "C:\\WINDOWS\\KVTServ.exe", flag], env=quick)[1]

        check(option("-v") == "KvtServ Version 1.0\nThe service is not installed\n", "-v before")
        check(option("-I") == "KvtServ installed\n", "-I installs")
        check(option("-i") == "KvtServ is already installed\n", "-i again")
        check(option("-v") == "KvtServ Version 1.0\nThe service is currently installed\n",
              "-v after")
        korvane_ok("enable")

        control = os.path.join(work, "manager.sock")
        manager = Manager(korvane, port, control)
        rc, out, err = run([korvane, "machine", "reboot", "--machine", machine])
        check(rc == 0 and "service KvtServ" in out, f"start: {out} {err}")
        if manager.wait("client-info", 1, 30):
            info = manager.last("client-info")
            check(info.get("name") == "M1" and info.get("station") == 1 and
                  info.get("status_at_start") == 0x1F and info.get("next_boot") == 0x1F,
                  f"client info: {info}")
        manager.wait("keepalive", 1, 10)

        # Protected: the service manager cannot stop it.
        rc, out, _ = run([korvane, "machine", "run", "--machine", machine,
                          "C:\\WINDOWS\\KVTServ.exe", "-stop"], env=quick)
        check(out == "Unable to Stop Service: KvtServ\n", f"-stop while protected: {out!r}")

        # A second instance finds the running one's mutex and ends quietly.
        rc, out, _ = run([korvane, "machine", "run", "--machine", machine,
                          "C:\\WINDOWS\\KVTServ.exe"], timeout=60)
        log = open(os.path.join(windows, "KVTServ.log"), encoding="latin-1", newline="").read()
        check(rc == 0 and ") - MyApp->Init returned FALSE!\r\n" in log,
              f"second instance: {rc} {log[-200:]!r}")

        # The driver's answers through the service.
        check(manager.result("--to", "M1", "enable")[1] == 0x1F, "enable")
        check(manager.result("--to", "m1", "set-password", "newpass1")[1] == 0xFFCD,
              "set-password refused")
        check(manager.result("--to", "1", "passwd", "secret1", "abcde")[1] == 0xFFD7,
              "5-byte new password")
        for i in range(3):
            check(manager.result("--to", "M1", "disable", "wrong!!")[1] == 0xFFE1,
                  f"wrong password {i + 1}")
        rc, result, reply = manager.result("--to", "M1", "--envelope", "disable", "secret1")
        check(rc == 1 and result == 0xFFD8, f"no tries left (a refusal exits 1): {reply}")
        rc, reply = manager.send("--to", "NOBODY", "nop")
        check(rc == 1 and "no such client" in reply.get("error", ""), f"unknown client: {reply}")

        # Reboot at once: a new boot; the service comes back still protected (the disable
        # failed); this time the disable goes through and the next boot starts unprotected.
        boot_pid = open(os.path.join(machine, "run", "boot.pid")).read()
        rc, reply = manager.send("--to", "M1", "reboot")
        check(rc == 0 and reply["replies"][0].get("sent"), f"reboot: {reply}")
        manager.wait("closed", 1, 30)
        if manager.wait("client-info", 2, 90):
            check(manager.last("client-info").get("status_at_start") == 0x1F, "after reboot 1")
        check(open(os.path.join(machine, "run", "boot.pid")).read() != boot_pid, "a new boot")
        check(manager.result("--to", "M1", "disable", "secret1")[1] == 0x23, "disable")
        manager.send("--to", "M1", "reboot")
        if manager.wait("client-info", 3, 90):
            info = manager.last("client-info")
            check(info.get("status_at_start") == 0x23 and info.get("station") == 1,
                  f"after reboot 2: {info}")

        # Not protected now: the service manager may stop it (the connection ends), and start it.
        check(option("-stop") == "KvtServ Stopped\n", "-stop while not protected")
        manager.wait("closed", 3, 10)
        check(option("-start") == "KvtServ Started\n", "-start")
        manager.wait("client-info", 4, 30)

        # A shutdown after a 2 s warning shown to the logged-on session powers the machine off.
        rc, out, err = run([korvane, "machine", "logon", "--machine", machine, "--offscreen"])
        check(rc == 0, f"logon: {out} {err}")
        rc, reply = manager.send("--to", "M1", "shutdown", "--warn", "2")
        check(rc == 0, f"shutdown --warn 2: {reply}")
        deadline = time.time() + 60
        while time.time() < deadline and os.path.exists(os.path.join(machine, "run", "boot.pid")):
            time.sleep(0.2)
        check(not os.path.exists(os.path.join(machine, "run", "boot.pid")), "machine off")
        manager.wait("closed", 4, 10)

        # Without a driver under the disk every request fails alike (the control endpoint
        # refuses the device-control call), and stop stays refused.
        text = open(toml).read()
        open(toml, "w").write(text.replace("driver = 'pnp'", "driver = 'none'"))
        rc, out, err = run([korvane, "machine", "start", "--machine", machine])
        check(rc == 0, f"start without a driver: {err}")
        if manager.wait("client-info", 5, 30):
            info = manager.last("client-info")
            check(info.get("status_at_start") == 0xFFE2 and info.get("next_boot") == 0xFFE2,
                  f"client info without a driver: {info}")
        check(manager.result("--to", "M1", "enable")[1] == 0xFFE2, "enable without a driver")
        rc, out, _ = run([korvane, "machine", "run", "--machine", machine,
                          "C:\\WINDOWS\\KVTServ.exe", "-stop"], env=quick)
        check(out == "Unable to Stop Service: KvtServ\n", f"-stop without a driver: {out!r}")
        # The service's log, on C: (what the protected boots wrote there is gone with them).
        log = open(os.path.join(windows, "KVTServ.log"), encoding="latin-1", newline="").read()
        run([korvane, "machine", "stop", "--machine", machine])

        # The remaining console options, with the machine off: its drives are no more, so the
        # program runs from the host's drive.
        def host_option(program, flag):
            return run([korvane, "machine", "run", "--machine", machine, program, flag],
                       env=quick)[1]

        check(host_option(kvtserv, "-start") == "Unable to Start Service: KvtServ\n",
              "-start, machine off")
        removed = host_option(kvtserv, "-u")
        check(removed.startswith("KvtServ removed. (You must delete the file (Z:\\") and
              removed.endswith("kvtserv) yourself.)\n"), f"-u: {removed!r}")
        check(host_option(kvtserv, "-stop") == "KvtServ is not installed\n", "-stop after -u")
        # A program path long enough to pass the console text's 256-byte buffer: the text is
        # cut there, nothing overruns.
        folders = ["A" * 120, "B" * 110]
        os.makedirs(os.path.join(work, *folders))
        shutil.copy(kvtserv, os.path.join(work, *folders, "KVTServ.exe"))
        deep = os.path.join(work, *folders, "KVTServ.exe")
        out = host_option(deep, "-i")
        check(out == "KvtServ installed\n", f"-i from a long path: {out!r}")
        out = host_option(deep, "-u")
        check(out.startswith("KvtServ removed. (You must delete the file (Z:\\") and
              len(out) == 255 and "\n" not in out, f"-u from a long path: {out!r}")

        # The log: start-up and connection steps in order, the shutdown's steps.
        check(re.match(r"^\(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d:\d{3}\) - Main Entered\r\n", log),
              "time stamp format")
        # Each line also goes to the debugger: the thread, then the line without its CR LF.
        debug = open(os.path.join(machine, "log", "debug.log"), encoding="latin-1").read()
        first = log.split("\r\n")[0]
        check(re.search(r"\[\d+ KVTServ\.exe\] \[Ravelin\]\(\d+\): " + re.escape(first) + "\n",
                        debug), f"debugger copy of {first!r}")
        lines = [re.sub(r"^\(.*?\) - ", "", l) for l in log.split("\r\n")]
        start = ["Main Entered", "AppInfo created", "NT: Starting Service Thread",
                 "Starting window thread", "Waiting for window thread to initialize",
                 "Finished waiting for window thread to initialize",
                 "CSiteCl::StartConnectProcess", "Setting Keep Alive Timer for 60 seconds",
                 "CSiteCl::Connect", "CSiteCl::Connected"]
        at = [i for i, l in enumerate(lines) if l == "NT: Starting Service Thread"]
        check(at and lines[at[0] - 2:at[0] - 2 + len(start)] == start,
              f"start-up lines: {lines[:14]}")
        for step in ("Calling InitiateSystemShutdown", "Ok - got to the shutdown code",
                     "CSiteCl::HandleRebooting", "Leaving reboot code",
                     "CReboot::WarningThread countdown expired"):
            check(step in lines, f"log lacks {step!r}")
        rc, out, _ = run([korvane, "machine", "events", "--machine", machine, "--source",
                          "KvtServ", "--json"])
        check(len([e for e in json.loads(out) if e["id"] == 105]) == 5, "event 105 per start")
    finally:
        if manager is not None:
            manager.stop()
        run([korvane, "machine", "stop", "--machine", machine, "--timeout", "30"])
        # Under ThreadSanitizer the service's own threads (Qt's loop, the window, service and
        # warning threads, the end) report into the log the services write to.
        path = os.path.join(machine, "log", "services.log")
        services = open(path, errors="replace").read() if os.path.exists(path) else ""
        report = services.find("ThreadSanitizer")
        check(report < 0, "services.log holds a ThreadSanitizer report:\n" +
              services[max(0, report - 20):report + 6000])
        if failures:
            for name in ("services.log", "boot.log"):
                path = os.path.join(machine, "log", name)
                if os.path.exists(path):
                    print(f"--- {name}\n" + open(path).read()[-3000:])
            path = os.path.join(machine, "drives", "C", "WINDOWS", "KVTServ.log")
            if os.path.exists(path):
                print("--- KVTServ.log\n" + open(path, encoding="latin-1").read()[-3000:])
        shutil.rmtree(work, ignore_errors=True)
    print("FAIL" if failures else "PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
