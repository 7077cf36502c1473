#!/usr/bin/env python3
"""The machine's service manager, event log and supervisor, driven from outside.

usage: machine_services_test.py KORVANE TEST_SERVICE FIXTURE_SCRIPT GROUP

TEST_SERVICE is supervisor/tests/test_service.cpp. Groups:
  manager  a manager run on its own (no boot): services installed through the client calls
           while the machine is off, started automatically, queried, stopped; an automatic one
           whose program is missing (error 2, event 7000); a refused stop (1052); a crash seen
           as stopped (1067, event 7034); a state outside the service states ignored; 1063 for
           a dispatcher the manager did not start; a running service deleted (marked, 1072,
           gone when it stops); events and debugger output recorded; the shutdown privilege
           (1300 outside, 1314 without it); log off ends programs, one that ignores SIGTERM
           after 3 s (1 s with force); a power-off requested inside ends every service and
           program (one that takes no shutdown control too, without a crash record)
  boot     a booted machine (FIXTURE_SCRIPT): a start whose service manager fails leaves
           nothing running; start brings the automatic service up; a logon starts the common
           Startup folder's programs (once; what is no program is skipped); a reboot requested
           by a program inside gives a new boot with the protected write gone, the service back
           and the session's programs started again; log off ends them and leaves the service;
           a logon on an X display gives its programs that display; machine stop ends the
           services; start --desktop logs on, reboot --desktop --display logs on again on that
           display; power off ends the boot and everything and leaves no session behind; the
           power button pressed during a reboot ends the new boot too
  deep     a machine whose folder is so deep that its socket paths pass the 107 bytes a socket
           address holds: it starts, serves NBD, answers the driver link, runs its automatic
           service, takes a program's requests, and stops
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def run(args, timeout=120, env=None):
    p = subprocess.run(args, capture_output=True, timeout=timeout, env=env)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def fields(out):
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


def wait_for(cond, seconds, what):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if cond():
            return True
        time.sleep(0.1)
    check(False, f"timed out waiting for {what}")
    return False


def machine_processes(machine):
    """Live processes whose environment names the machine (services and programs)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            env = open(f"/proc/{pid}/environ", "rb").read().split(b"\0")
            state = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if ("KORVANE_MACHINE=" + machine).encode() in env and state != "Z":
            found.append(int(pid))
    return found


class Tools:
    def __init__(self, korvane, service, machine):
        self.korvane, self.service, self.machine = korvane, service, machine

    def inside(self, *args, timeout=120):
        """The test program run inside the machine (`korvane machine run`)."""
        rc, out, err = run([self.korvane, "machine", "run", "--machine", self.machine,
                            self.service] + list(args), timeout=timeout)
        return rc, fields(out), err

    def outside(self, *args):
        """The test program run as a process of the host that names the machine."""
        env = dict(os.environ, KORVANE_MACHINE=self.machine)
        rc, out, err = run([self.service] + list(args), env=env)
        return rc, fields(out), err

    def state(self, name):
        return self.inside("ctl", name, "query")[1]

    def events(self):
        rc, out, err = run([self.korvane, "machine", "events", "--machine", self.machine, "--json"])
        check(rc == 0, f"machine events: {err}")
        return json.loads(out) if rc == 0 else []


def manager(korvane, service, fixture, work):
    machine = os.path.join(work, "m")
    os.makedirs(machine)
    open(os.path.join(machine, "machine.toml"), "w").write(
        'computer_name = "LAB1"\n[[disk]]\npath = "d.img"\n')
    t = Tools(korvane, service, machine)

    # Installed while the machine is off: the registrations go straight to the registry.
    for args in (("T1", "--auto"), ("T2", "--auto", "--refuse-stop"), ("T3",),
                 ("T4", "--auto", "--refuse-stop", "--refuse-shutdown"), ("T5", "--by-hand"),
                 ("T6", "--auto")):
        rc, f, err = t.inside("install", *args)
        check(rc == 0 and f.get("error") == "0", f"install {args}: {rc} {f} {err}")
    # T6's program is not there: it does not start, with event 7000.
    t6 = r"HKLM\SYSTEM\CurrentControlSet\Services\T6"
    rc, out, err = run([korvane, "machine", "reg", "query", t6, "/v", "ImagePath", "--json",
                        "--machine", machine])
    image = json.loads(out)["values"][0]["data"] if rc == 0 else ""
    missing = image.replace(os.path.basename(service), "no_such_service")
    rc, out, err = run([korvane, "machine", "reg", "add", t6, "/v", "ImagePath", "/t",
                        "REG_EXPAND_SZ", "/d", missing, "/f", "--machine", machine])
    check(rc == 0 and missing != image, f"T6's image path {missing!r}: {err}")
    rc, f, _ = t.inside("install", "t1")
    check(f.get("error") == "1073", f"second install of t1: {f}")
    check(t.state("T1").get("state") == "1", "T1 not stopped while the machine is off")
    rc, f, _ = t.inside("ctl", "T3", "start")
    check(f.get("error") == "1722", f"start with the machine off: {f}")
    rc, f, _ = t.inside("serve", "T1")
    check(rc == 3 and f.get("dispatcher") == "1063", f"dispatcher with the machine off: {rc} {f}")

    log = open(os.path.join(work, "services.log"), "w")
    proc = subprocess.Popen([korvane, "machine", "services", "--machine", machine],
                            stdout=log, stderr=subprocess.STDOUT)
    try:
        ready = os.path.join(machine, "run", "services.ready")
        wait_for(lambda: os.path.exists(ready), 30, "the automatic services")
        started = {s["name"]: s for s in json.load(open(ready))} if os.path.exists(ready) else {}
        check(set(started) == {"T1", "T2", "T4", "T6"} and
              all(s["error"] == 0 for n, s in started.items() if n != "T6") and
              started["T6"]["error"] == 2 and started["T6"]["state"] == 1,
              f"automatic services: {started}")
        for name, accepted in (("T1", "5"), ("T2", "4")):
            wait_for(lambda: t.state(name).get("state") == "4", 20, f"{name} running")
            check(t.state(name).get("accepted") == accepted, f"{name} accepts {t.state(name)}")

        cases = [  # (arguments, error wanted)
            (("ctl", "T2", "stop"), "1052"),        # the service does not accept stop
            (("ctl", "T1", "control", "2"), "1052"),  # nor pause
            (("ctl", "T1", "control", "5"), "87"),  # shutdown is the system's own
            (("ctl", "T1", "start"), "1056"),
            (("ctl", "T3", "stop"), "1062"),
            (("ctl", "NONE", "query"), "1060"),
            (("serve", "T1"), None),                # a program the manager did not start as T1
        ]
        for args, wanted in cases:
            rc, f, err = t.inside(*args)
            if wanted is None:
                check(f.get("dispatcher") == "1063", f"{args}: {f} {err}")
            else:
                check(f.get("error") == wanted, f"{args}: wanted {wanted}, got {f} {err}")
        check(t.state("T2").get("state") == "4", "T2 stopped by a refused stop")

        # A crash is a stop with 1067; the manager records it.
        rc, f, _ = t.inside("ctl", "T3", "start")
        check(f.get("error") == "0", f"start T3: {f}")
        wait_for(lambda: t.state("T3").get("state") == "4", 20, "T3 running")
        t.inside("ctl", "T3", "control", "200")
        wait_for(lambda: t.state("T3").get("state") == "1", 20, "the crashed T3 stopped")
        check(t.state("T3").get("exit_code") == "1067", f"crashed T3: {t.state('T3')}")

        # A state outside the service states (9) is ignored: the service still runs.
        check(t.inside("ctl", "T5", "start")[1].get("error") == "0", "start T5")
        rc, f, _ = t.inside("ctl", "T5", "control", "202")
        check(f.get("error") == "0", f"control 202 of T5: {f}")
        check(t.state("T5").get("state") == "4", f"T5 after reporting state 9: {t.state('T5')}")
        t.inside("ctl", "T5", "stop")
        wait_for(lambda: t.state("T5").get("state") == "1", 20, "T5 stopped")

        # A stop that is accepted; a user control the service reports in the event log.
        t.inside("ctl", "T1", "control", "201")
        rc, f, _ = t.inside("ctl", "T1", "stop")
        check(f.get("error") == "0", f"stop T1: {f}")
        wait_for(lambda: t.state("T1").get("state") == "1", 20, "T1 stopped")
        check(t.state("T1").get("exit_code") == "0", f"T1 after its stop: {t.state('T1')}")

        # Deleting a running service marks it; it goes when it stops.
        t.inside("ctl", "T3", "start")
        wait_for(lambda: t.state("T3").get("state") == "4", 20, "T3 running again")
        check(t.inside("ctl", "T3", "delete")[1].get("error") == "0", "delete running T3")
        check(t.inside("ctl", "T3", "delete")[1].get("error") == "1072", "second delete of T3")
        check(t.inside("install", "T3")[1].get("error") == "1072", "install over marked T3")
        check(t.state("T3").get("state") == "4", "marked T3 still runs")
        t.inside("ctl", "T3", "stop")
        wait_for(lambda: t.state("T3").get("error") == "1060", 20, "T3 gone after its stop")

        # Events: the services' own (registered source), and the manager's for the crash.
        ev = t.events()
        t1 = [(e["id"], e["registered"], e["log"]) for e in ev if e["source"] == "T1"]
        check((105, True, "Application") in t1 and (201, True, "Application") in t1 and
              (106, True, "Application") in t1, f"T1's events: {t1}")
        crash = [e for e in ev if e["id"] == 7034 and e["strings"][:1] == ["T3"]]
        check(len(crash) == 1 and crash[0]["type"] == 1, f"crash event: {crash}")
        not_started = [(e["type"], e["strings"]) for e in ev if e["id"] == 7000]
        check(not_started == [(1, ["T6", "2"])], f"events of services not started: {not_started}")
        rc, text, _ = run([korvane, "machine", "events", "--machine", machine, "--source", "T1"])
        check(rc == 0 and "information" in text and "105" in text, f"events as text: {text}")
        # As text: a header, and the records of the machine's own ids in words.
        rc, text, _ = run([korvane, "machine", "events", "--machine", machine])
        check(rc == 0 and text.split("\n")[0].split() == ["TIME", "TYPE", "LOG", "SOURCE", "ID", "TEXT"]
              and "The T3 service ended unexpectedly." in text
              and "The T6 service failed to start: error 2." in text, f"events in words: {text}")

        # Debugger output of programs, in one file.
        t.inside("debug", "hello from inside")
        debug = open(os.path.join(machine, "log", "debug.log")).read()
        check("hello from inside" in debug and "test service control 201" in debug,
              f"debug log: {debug[-500:]}")

        # The shutdown privilege: programs the manager started hold it, others do not.
        rc, f, _ = t.outside("shutdown", "poweroff")
        check(f.get("privilege") == "1300" and f.get("error") == "1314", f"outside: {f}")
        rc, f, _ = t.inside("shutdown", "poweroff", "--skip-privilege")
        check(f.get("error") == "1314", f"without enabling the privilege: {f}")

        # Log off ends programs only; a program's exit status comes back through machine run.
        sleeper = subprocess.Popen([korvane, "machine", "run", "--machine", machine, service,
                                    "sleep", "300"])
        wait_for(lambda: len(machine_processes(machine)) >= 3, 10, "the sleeping program")
        rc, f, _ = t.outside("shutdown", "logoff", "--skip-privilege")
        check(f.get("error") == "0", f"log off: {f}")
        try:
            code = sleeper.wait(timeout=20)
        except subprocess.TimeoutExpired:
            sleeper.kill()
            code = None
        check(code == 128 + signal.SIGTERM, f"the program at log off: {code}")
        check(t.state("T2").get("state") == "4", "log off stopped a service")
        # A program that ignores SIGTERM is killed after the grace: 3 s, or 1 s with force.
        for force in ([], ["--force"]):
            stubborn = subprocess.Popen([korvane, "machine", "run", "--machine", machine, service,
                                         "sleep", "300", "--ignore-term"], stdout=subprocess.PIPE)
            ready = stubborn.stdout.readline()
            for _ in range(50):  # (until the last log off is done with)
                asked = time.time()
                rc, f, _ = t.outside("shutdown", "logoff", "--skip-privilege", *force)
                if f.get("error") == "0":
                    break
                time.sleep(0.1)
            try:
                code, took = stubborn.wait(timeout=20), time.time() - asked
            except subprocess.TimeoutExpired:
                stubborn.kill()
                code, took = stubborn.wait(), None
            check(ready == b"ignoring=1\n" and code == 128 + signal.SIGKILL and took is not None
                  and (took < 2.5 if force else took >= 3), f"log off {force}: {code} in {took} s")

        # Power off from a program inside ends everything, the manager too.
        wait_for(lambda: len(machine_processes(machine)) == 2, 10, "the programs ended")
        # (the requester is a program too: it may be ended before it prints the answer)
        rc, f, err = t.inside("shutdown", "poweroff")
        check(f.get("privilege") == "0" and f.get("error") in ("0", None), f"power off: {f} {err}")
        try:
            check(proc.wait(timeout=60) == 0, "manager exit status after power off")
        except subprocess.TimeoutExpired:
            check(False, "the manager did not end after power off")
        check(machine_processes(machine) == [], f"left running: {machine_processes(machine)}")
        left = sorted(os.listdir(os.path.join(machine, "run")))
        check("services.sock" not in left and "services.pid" not in left, f"run/ after: {left}")
        check(t.state("T2").get("state") == "1", "T2 after the power off")
        # T4 takes no shutdown control: the power-off ends its process, which is no crash.
        crashes = [e["strings"] for e in t.events() if e["id"] == 7034]
        check(crashes == [["T3"]], f"crash events after the power off: {crashes}")
    finally:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
        for pid in machine_processes(machine):
            os.kill(pid, signal.SIGKILL)
        log.close()
        if failures:
            print(open(os.path.join(work, "services.log")).read()[-3000:])


def boot(korvane, service, fixture, work):
    for tool in ("nbdkit", "qemu-io", "mkntfs", "ntfs-3g"):
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} is not installed")
            sys.exit(77)
    machine = os.path.join(work, "booted")
    rc, _, err = run(["bash", fixture, korvane, machine, "pnp"], timeout=300)
    if rc != 0:
        raise RuntimeError("fixture failed: " + err)
    t = Tools(korvane, service, machine)
    sock = os.path.join(machine, "run", "nbd.sock")
    uri = f"nbd+unix:///disk0p1?socket={sock}"

    def boot_pid():
        try:
            return int(open(os.path.join(machine, "run", "boot.pid")).read())
        except (OSError, ValueError):
            return 0

    def service_pid():
        return [p for p in machine_processes(machine)
                if b"serve" in open(f"/proc/{p}/cmdline", "rb").read()]

    # The common Startup folder of a new machine's registry (Windows XP), on the C: volume
    # itself (written into the image before the first start: C: is protected, so a program
    # placed while it runs would be gone after the reboot).
    started_log = os.path.join(work, "startup.log")
    volume, mnt = os.path.join(work, "c.ntfs"), os.path.join(work, "c-mnt")
    image = os.path.join(machine, "disks", "disk0.img")
    os.makedirs(mnt)
    run(["dd", f"if={image}", f"of={volume}", "bs=512", "skip=2048", "count=81920", "status=none"])
    run(["ntfs-3g", volume, mnt])
    startup = os.path.join(mnt, "Documents and Settings", "All Users", "Start Menu", "Programs",
                           "Startup")
    os.makedirs(startup)
    with open(os.path.join(startup, "greeter"), "w") as f:
        f.write("#!/bin/sh\necho \"$$ ${DISPLAY:-none} ${QT_QPA_PLATFORM:-none}\" >> "
                f"'{started_log}'\nexec sleep 300\n")
    os.chmod(os.path.join(startup, "greeter"), 0o755)
    open(os.path.join(startup, "readme.txt"), "w").write("not a program\n")
    run(["umount", mnt])
    run(["dd", f"if={volume}", f"of={image}", "bs=512", "seek=2048", "conv=notrunc", "status=none"])
    console = os.path.join(machine, "run", "console")

    def session_lines():
        return open(started_log).read().split("\n")[:-1] if os.path.exists(started_log) else []

    def alive(pid):
        try:
            state = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0]
            return state != "Z"
        except OSError:
            return False

    try:
        check(t.inside("install", "T1", "--auto")[1].get("error") == "0", "install T1")
        # A start whose service manager fails (its socket's place is taken) leaves nothing
        # running: the boot it started ends too.
        in_the_way = os.path.join(machine, "run", "services.sock")
        os.makedirs(os.path.join(in_the_way, "in the way"))
        rc, out, err = run([korvane, "machine", "start", "--machine", machine])
        check(rc == 1 and "service manager" in err, f"start with the manager failing: {rc} {err}")
        rc, out, _ = run([korvane, "machine", "stop", "--machine", machine])
        check("not running" in out and machine_processes(machine) == [],
              f"after the failed start: {out} {machine_processes(machine)}")
        shutil.rmtree(in_the_way)

        rc, out, err = run([korvane, "machine", "start", "--machine", machine])
        check(rc == 0 and "service T1:" in out, f"start: {rc} {out} {err}")
        wait_for(lambda: t.state("T1").get("state") == "4", 20, "T1 running after start")
        check(session_lines() == [] and not os.path.exists(console), "a session before logon")
        first_boot, first_service = boot_pid(), service_pid()
        rc, out, err = run(["qemu-io", "-f", "raw", "-c", "write -P 0x5c 0 64k", uri])
        check(rc == 0, f"protected write: {out} {err}")

        rc, out, err = run([korvane, "machine", "logon", "--machine", machine, "--offscreen",
                            "--json"])
        programs = {p["name"]: p for p in json.loads(out)["programs"]} if rc == 0 else {}
        check(rc == 0 and programs.get("greeter", {}).get("error") == 0 and
              "skipped" in programs.get("readme.txt", {}), f"logon: {rc} {out} {err}")
        wait_for(lambda: len(session_lines()) == 1, 10, "the Startup program")
        first_greeter = session_lines()[0].split() if session_lines() else ["0"]
        check(first_greeter[1:] == ["none", "offscreen"], f"the program's session: {first_greeter}")
        check(os.path.exists(console), "no console mark after logon")
        rc, out, err = run([korvane, "machine", "logon", "--machine", machine, "--offscreen"])
        check(rc == 1 and "already logged on" in err, f"second logon: {rc} {out} {err}")

        rc, f, err = t.inside("shutdown", "reboot")
        check(f.get("privilege") == "0" and f.get("error") in ("0", None),
              f"reboot request: {f} {err}")
        wait_for(lambda: boot_pid() not in (0, first_boot) and
                 os.path.exists(os.path.join(machine, "run", "services.ready")), 90,
                 "the next boot")
        wait_for(lambda: t.state("T1").get("state") == "4", 30, "T1 back after the reboot")
        check(service_pid() and service_pid() != first_service, "T1 is the same process")
        rc, out, err = run(["qemu-io", "-f", "raw", "-c", "read -P 0x5c 0 64k", uri])
        check("Pattern verification failed" in out + err, f"the protected write survived: {out}")

        # The session came back with the new boot; its program is a new process.
        wait_for(lambda: len(session_lines()) == 2, 20, "the Startup program after the reboot")
        check(not alive(int(first_greeter[0])), "the first boot's Startup program still runs")
        check(os.path.exists(console), "no console mark after the reboot")
        second_greeter = int(session_lines()[-1].split()[0]) if session_lines() else 0
        rc, out, err = run([korvane, "machine", "logoff", "--machine", machine])
        check(rc == 0 and "logged off" in out, f"logoff: {rc} {out} {err}")
        check(not alive(second_greeter), "the Startup program outlived the log off")
        check(not os.path.exists(console), "the console mark outlived the log off")
        check(t.state("T1").get("state") == "4", "the log off stopped the service")

        # A logon on an X display: its programs get the display and Qt's platform for it.
        rc, out, err = run([korvane, "machine", "logon", "--machine", machine, "--display", ":99"])
        check(rc == 0 and "on display :99" in out, f"logon on :99: {rc} {out} {err}")
        wait_for(lambda: len(session_lines()) == 3, 10, "the Startup program on :99")
        check(session_lines()[-1].split()[1:] == [":99", "xcb"], f"on :99: {session_lines()}")
        rc, out, err = run([korvane, "machine", "logoff", "--machine", machine])
        check(rc == 0 and "logged off" in out, f"logoff from :99: {rc} {out} {err}")

        # machine stop ends the services, then the boot.
        rc, out, err = run([korvane, "machine", "stop", "--machine", machine])
        check(rc == 0 and "stopped" in out, f"stop: {rc} {out} {err}")
        check(machine_processes(machine) == [], f"left after stop: {machine_processes(machine)}")

        # start --desktop logs on (offscreen here).
        rc, out, err = run([korvane, "machine", "start", "--machine", machine, "--desktop",
                            "--offscreen"])
        check(rc == 0 and "greeter: started" in out, f"second start, with the desktop: {out} {err}")
        wait_for(lambda: len(session_lines()) == 4, 10, "the Startup program at start --desktop")
        # reboot --desktop: a new boot whose session is on the display it names.
        offscreen_greeter, pid = int(session_lines()[-1].split()[0]), boot_pid()
        rc, out, err = run([korvane, "machine", "reboot", "--machine", machine, "--desktop",
                            "--display", ":98"])
        check(rc == 0 and "greeter: started" in out, f"reboot --desktop: {rc} {out} {err}")
        wait_for(lambda: len(session_lines()) == 5, 10, "the Startup program at reboot --desktop")
        check(session_lines()[-1].split()[1:] == [":98", "xcb"] and boot_pid() != pid and
              not alive(offscreen_greeter), f"after reboot --desktop: {session_lines()}")

        # Power off from inside ends the boot too.
        pid = boot_pid()
        rc, f, err = t.inside("shutdown", "poweroff", "--force")
        check(f.get("privilege") == "0" and f.get("error") in ("0", None),
              f"power off request: {f} {err}")
        wait_for(lambda: not os.path.exists(f"/proc/{pid}") and not machine_processes(machine)
                 and not os.path.exists(os.path.join(machine, "run", "services.pid")), 60,
                 "the machine off")
        rc, out, _ = run([korvane, "machine", "stop", "--machine", machine])
        check("not running" in out, f"stop after power off: {out}")
        check(sorted(os.listdir(os.path.join(machine, "run"))) == ["boot.lock"],
              f"run/ after power off: {os.listdir(os.path.join(machine, 'run'))}")

        # A service that takes no shutdown control is ended at once: a reboot with one running
        # takes well under a second more than one without.
        check(t.inside("install", "T2", "--refuse-shutdown")[1].get("error") == "0", "install T2")
        rc, out, err = run([korvane, "machine", "start", "--machine", machine])
        check(rc == 0, f"start before the timed reboots: {out} {err}")

        def timed_reboot():
            began = time.monotonic()
            rc, out, err = run([korvane, "machine", "reboot", "--machine", machine])
            check(rc == 0, f"timed reboot: {out} {err}")
            return time.monotonic() - began
        without = timed_reboot()
        check(t.inside("ctl", "T2", "start")[1].get("error") == "0", "start T2")
        with_service = timed_reboot()
        print(f"reboot: {without:.2f} s without the service, {with_service:.2f} s with one that "
              "takes no shutdown control")
        check(with_service - without < 1.0, f"reboot with T2: {with_service:.2f} s, "
              f"without: {without:.2f} s")

        # The power button pressed while the machine reboots ends the new boot as well. T6 takes
        # the shutdown control and goes on running, so the reboot waits 10 s for it: the button
        # comes in that time.
        check(t.inside("install", "T6", "--ignore-shutdown")[1].get("error") == "0", "install T6")
        check(t.inside("ctl", "T6", "start")[1].get("error") == "0", "start T6")
        rc, f, err = t.inside("shutdown", "reboot")
        check(f.get("error") in ("0", None), f"reboot request: {f} {err}")
        manager_pid = int(open(os.path.join(machine, "run", "services.pid")).read())
        os.kill(manager_pid, signal.SIGTERM)
        wait_for(lambda: not alive(manager_pid) and not machine_processes(machine) and
                 not os.path.exists(os.path.join(machine, "run", "boot.pid")), 60,
                 "the machine off after the power button during the reboot")
        rc, out, _ = run([korvane, "machine", "stop", "--machine", machine])
        check("not running" in out, f"stop after the power button during the reboot: {out}")
    finally:
        run([korvane, "machine", "stop", "--machine", machine, "--timeout", "30"])
        for p in machine_processes(machine):
            os.kill(p, signal.SIGKILL)
        if failures:
            for name in ("services.log", "boot.log"):
                path = os.path.join(machine, "log", name)
                if os.path.exists(path):
                    print(f"--- {name}\n" + open(path).read()[-3000:])


def deep(korvane, service, fixture, work):
    for tool in ("nbdkit", "qemu-io", "mkntfs", "ntfs-3g"):
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} is not installed")
            sys.exit(77)
    machine = os.path.join(work, "d" * 60, "e" * 60, "deep")
    check(len(os.path.join(machine, "run", "control-C.sock")) > 107, "the folder is not deep")
    rc, _, err = run(["bash", fixture, korvane, machine, "pnp"], timeout=300)
    if rc != 0:
        raise RuntimeError("fixture failed: " + err)
    t = Tools(korvane, service, machine)
    try:
        check(t.inside("install", "T1", "--auto")[1].get("error") == "0", "install T1")
        rc, out, err = run([korvane, "machine", "start", "--machine", machine])
        check(rc == 0 and "service T1:" in out, f"start: {rc} {out} {err}")
        wait_for(lambda: t.state("T1").get("state") == "4", 20, "T1 running after start")
        rc, out, err = run([korvane, "machine", "status", "--machine", machine, "--json"])
        status = json.loads(out) if rc == 0 else {}
        check(rc == 0 and status.get("running"), f"machine status: {rc} {out} {err}")
        uri = next((e["uri"] for d in status.get("disks", []) for e in d["exports"]
                    if e["name"] == "disk0p1"), "")
        rc, out, err = run(["qemu-io", "-f", "raw", "-c", "write -P 0x5c 0 64k", uri])
        check(rc == 0, f"a write over NBD to {uri}: {out} {err}")
        # The driver link reaches the control endpoint of C: through its deep socket.
        rc, out, err = run([korvane, "status", "--machine", machine, "--json"])
        check(rc == 0, f"korvane status: {rc} {out} {err}")
        def boot_pid():
            try:
                return int(open(os.path.join(machine, "run", "boot.pid")).read())
            except (OSError, ValueError):
                return 0

        first_boot = boot_pid()
        rc, f, err = t.inside("shutdown", "reboot")
        check(f.get("privilege") == "0", f"a program's request: {f} {err}")
        wait_for(lambda: boot_pid() not in (0, first_boot) and
                 os.path.exists(os.path.join(machine, "run", "services.ready")), 90,
                 "the next boot")
        wait_for(lambda: t.state("T1").get("state") == "4", 30, "T1 back after the reboot")
        rc, out, err = run(["qemu-io", "-f", "raw", "-c", "read -P 0x5c 0 64k", uri])
        check("Pattern verification failed" in out + err, f"the protected write survived: {out}")
    finally:
        rc, out, err = run([korvane, "machine", "stop", "--machine", machine], timeout=120)
        check(rc == 0, f"stop: {rc} {out} {err}")
    check(machine_processes(machine) == [], f"left running: {machine_processes(machine)}")


def main():
    korvane, service = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    fixture, group = sys.argv[3], sys.argv[4]
    work = tempfile.mkdtemp(prefix="korvane-svc-")
    try:
        {"manager": manager, "boot": boot, "deep": deep}[group](korvane, service, fixture, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{group}: {'FAIL' if failures else 'PASS'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
