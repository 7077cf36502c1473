#!/usr/bin/env python3
"""`korvane manager` from outside, with hand-made clients on loopback.

usage: manager_cli_test.py KORVANE

Station ids by name, identify and keep-alive requests on the wire, strict checks of client
messages, commands to a client (plain, envelope, raw bytes), replies awaited and timed out, the
exit codes and messages of send and clients, the clients table and the plain event lines.
"""
import json
import os
import re
import signal
import socket
import struct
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


def message(code, station, value, count, blocks=(), tail=b""):
    payload = struct.pack("<HI", value, count)
    for b in blocks:
        payload += struct.pack("<I", len(b)) + b
    payload += tail
    return bytes([0x7E]) + struct.pack("<HBH", 6 + len(payload), code, station) + payload


def status(now, nxt):
    return struct.pack("<6H", now, nxt, 0xFF01, 0xFF01, 0xFF01, 0xFF01)


def client_info(name, now=0x1F, nxt=0x1F):
    return message(1, 127, 0xFF01, 4, [name.encode() + b"\0", b"", b"", status(now, nxt)],
                   b"\0\0\0\0")


class Client:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buffer = b""

    def send(self, data):
        self.s.sendall(data)

    def read(self, timeout=10):
        """The next whole message, or None."""
        self.s.settimeout(timeout)
        while True:
            if len(self.buffer) >= 6:
                total = struct.unpack("<H", self.buffer[1:3])[0]
                if len(self.buffer) >= total:
                    m, self.buffer = self.buffer[:total], self.buffer[total:]
                    return m
            try:
                chunk = self.s.recv(4096)
            except socket.timeout:
                return None
            if not chunk:
                return None
            self.buffer += chunk

    def close(self):
        self.s.close()


def main():
    korvane = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="korvane-mgr-")
    control = os.path.join(work, "control.sock")
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    listen = subprocess.Popen([korvane, "manager", "listen", "--port", str(port), "--control",
                               control, "--keepalive", "1", "--json"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    events = []
    lock = threading.Lock()

    def reader():
        for line in listen.stdout:
            with lock:
                events.append(json.loads(line))
    threading.Thread(target=reader, daemon=True).start()

    def wait_event(name, n=1, seconds=10):
        deadline = time.time() + seconds
        while time.time() < deadline:
            with lock:
                found = [e for e in events if e["event"] == name]
            if len(found) >= n:
                return found[-1]
            time.sleep(0.05)
        check(False, f"no {n} {name} event: {events[-4:]}")
        return {}

    def korv(*args, timeout=30):
        p = subprocess.run([korvane, "manager"] + list(args), capture_output=True,
                           timeout=timeout)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def send(*args):
        return korv("send", "--port", str(port), "--control", control, *args)

    try:
        wait_event("listening")
        rc, out, err = send("--to", "NOBODY", "nop")
        check(rc == 1 and "no such client: NOBODY" in err, f"no such client: {rc} {err}")
        rc, out, err = send("--to", "X", "disable")
        check(rc == 2 and "disable takes 1 argument" in err, f"bad input: {rc} {err}")
        rc, out, err = send("--to", "X", "enable", "--warn", "3")
        check(rc == 2, f"--warn with enable: {rc}")
        rc, out, err = korv("send", "--port", "1", "--to", "X", "nop")
        check(rc == 1 and "no manager answers" in err, f"no manager: {rc} {err}")

        # Station ids by name; identify on the wire.
        a = Client(port)
        a.send(client_info("LAB1"))
        check(a.read() == message(1, 1, 0, 0), "identify of station 1")
        e = wait_event("client-info")
        check(e.get("name") == "LAB1" and e.get("station") == 1, f"client-info: {e}")
        b = Client(port)
        b.send(client_info("LAB2", 0x23, 0xFF01))
        check(b.read() == message(1, 2, 0, 0), "identify of station 2")
        a.close()
        wait_event("closed")
        a = Client(port)
        a.send(client_info("lab1"))
        check(a.read() == message(1, 1, 0, 0), "the same name keeps its station")

        # Keep-alive requests every second; a reply updates the client's statuses.
        check(a.read(3) == message(5, 1, 0, 0), "keep-alive request")
        a.send(message(6, 1, 0x20, 1, [status(0x1F, 0x23)]))
        e = wait_event("keepalive")
        check(e.get("next_boot") == 0x23, f"keepalive event: {e}")
        rc, out, _ = korv("clients", "--port", str(port), "--control", control, "--json")
        listed = json.loads(out)
        check(rc == 0 and [c["name"] for c in listed] == ["lab1", "LAB2"] and
              listed[0]["next_boot"] == 0x23 and listed[0]["keepalive_age"] is not None,
              f"clients: {listed}")
        rc, out, _ = korv("clients", "--port", str(port), "--control", control)
        rows = out.splitlines()
        check(rc == 0 and len(rows) == 3 and
              rows[0].split() == ["STATION", "NAME", "PEER", "NOW", "NEXT", "START", "KEEPALIVE"]
              and re.fullmatch(r"1 +lab1 +127\.0\.0\.1:\d+ +KOR_PROTECTED \(0x001F\) +"
                               r"KOR_NOT_PROTECTED \(0x0023\) +\d+ s ago", rows[1])
              and re.fullmatch(r"2 +LAB2 +127\.0\.0\.1:\d+ +KOR_NOT_PROTECTED \(0x0023\) +"
                               r"KOR_UNKNOWN \(0xFF01\) +never", rows[2]),
              f"clients table: {out!r}")

        # A command that awaits a reply: answered, then one left unanswered times out.
        result = {}

        def run_send(*args):
            result["value"] = send(*args)
        t = threading.Thread(target=run_send, args=("--to", "LAB1", "disable", "pw1"))
        t.start()
        m = a.read()
        while m is not None and m[3] == 5:
            m = a.read()
        check(m == message(10, 1, 0, 1, [b"pw1\0"]), f"disable on the wire: {m}")
        a.send(message(11, 1, 0xFFE1, 0))
        t.join()
        rc, out, _ = result["value"]
        # A refusal (a wrong password) is a failure, in words beside the code.
        check(rc == 1 and out == "lab1 disable: KOR_BAD_PASSWORD (0xFFE1): wrong password; three "
              "in a row lock the password until the next start; refused\n", f"disable: {rc} {out}")
        # No answer at all: the time-out says the client may still carry it out, then the
        # follow-up finds nothing either.
        rc, out, _ = send("--to", "2", "--timeout", "1", "enable")
        check(rc == 1 and out == "LAB2 enable: no answer within 1 s; the client may still carry "
              "it out\nLAB2 enable: still no answer\n", f"time-out: {rc} {out!r}")

        # A late answer: the time-out is followed by the real outcome; the password goes out in
        # code page 1252 whatever the terminal's encoding.
        t = threading.Thread(target=run_send,
                             args=("--to", "lab1", "--timeout", "1", "disable", "p\u00e4ssw\u00f6rd1"))
        t.start()
        m = a.read()
        while m is not None and m[3] == 5:
            m = a.read()
        check(m == message(10, 1, 0, 1, [b"p\xe4ssw\xf6rd1\0"]), f"1252 on the wire: {m}")
        time.sleep(1.6)
        a.send(message(11, 1, 0x23, 0))
        t.join()
        rc, out, _ = result["value"]
        check(rc == 0 and out == "lab1 disable: no answer within 1 s; the client may still carry "
              "it out\nlab1 disable: answered later: KOR_NOT_PROTECTED (0x0023): not protected; "
              "carried out\n", f"late answer: {rc} {out!r}")
        # `clients` shows the new next start at once, not at the next keep-alive.
        rc, out, _ = korv("clients", "--port", str(port), "--control", control, "--json")
        check(json.loads(out)[0]["next_boot"] == 0x23, f"fresh next start: {out}")
        rc, out, err = send("--to", "lab1", "disable", "pass\u2713word")
        check(rc == 2 and "which code page 1252 lacks" in err, f"outside 1252: {rc} {err}")

        # Envelope and raw bytes arrive as sent; a warning carries its seconds.
        rc, out, _ = send("--to", "LAB2", "--envelope", "keepalive")
        m = b.read()
        while m is not None and m[0] == 0x7E and m[3] in (1, 5, 9):
            m = b.read()
        check(rc == 0 and m is not None and m[0] == 0x7F and len(m) == 22, f"envelope: {m}")
        rc, out, _ = send("--to", "LAB2", "--raw", "7e 07 00 63 02 00 ff")
        m = b.read()
        while m is not None and m[3] == 5:
            m = b.read()
        check(m == bytes.fromhex("7e0700630200ff"), f"raw: {m}")
        rc, out, _ = send("--to", "LAB2", "reboot", "--warn", "30")
        check(out == "LAB2 reboot-warn 30: sent\n", f"reboot-warn: {out}")
        m = b.read()
        while m is not None and m[3] == 5:
            m = b.read()
        check(m == message(12, 2, 0, 1, [struct.pack("<I", 30)]), f"warning on the wire: {m}")

        # Every client: --to all (any case) or --all.
        for args in (["--to", "all"], ["--to", "ALL"], ["--all"]):
            rc, out, err = send(*args, "nop")
            check(rc == 0 and sorted(out.splitlines()) == ["LAB2 nop: sent", "lab1 nop: sent"],
                  f"{args}: {rc} {out!r} {err!r}")
        rc, out, err = send("nop")
        check(rc == 2 and "--all" in err, f"no --to: {rc} {err}")

        # The table's columns fit their values: long status texts (27 characters) do not push the
        # rest out of line.
        long_client = Client(port)
        long_client.send(client_info("LONG-NAME-15-CH", 0xFFDD, 0xFFDC))
        check(long_client.read() == message(1, 3, 0, 0), "identify of station 3")
        wait_event("client-info", 3)
        rc, out, _ = korv("clients", "--port", str(port), "--control", control)
        rows = out.splitlines()
        for header in ("NAME", "PEER", "NOW", "NEXT START", "KEEPALIVE"):
            at = rows[0].index(header)
            check(all(r[at - 2:at] == "  " and r[at] != " " for r in rows[1:]),
                  f"column {header} out of line: {out!r}")
        long_client.close()
        wait_event("closed", 2)

        # Strict checks: a keep-alive with a wrong station, and a header below 6, are dropped.
        b.send(message(6, 9, 0x20, 1, [status(0x1F, 0x1F)]))
        e = wait_event("protocol-error")
        check("station" in e.get("error", ""), f"wrong station: {e}")
        c = Client(port)
        c.send(bytes([0x7E, 5, 0, 1, 0, 0]))
        check(c.read() is None, "short header dropped")
        e = wait_event("protocol-error", 2)
        check("below 6" in e.get("error", ""), f"short header: {e}")

        # Without --json: one line of text per event.
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port2 = s.getsockname()[1]
        s.close()
        control2 = os.path.join(work, "plain.sock")
        plain = subprocess.Popen([korvane, "manager", "listen", "--port", str(port2), "--control",
                                  control2, "--keepalive", "0"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            deadline = time.time() + 10
            while not os.path.exists(control2) and time.time() < deadline:
                time.sleep(0.05)
            a = Client(port2)
            a.send(client_info("LAB3", 0x1F, 0x23))
            check(a.read() == message(1, 1, 0, 0), "identify from the plain manager")
            local = a.s.getsockname()[1]
            a.close()
            time.sleep(0.5)
        finally:
            plain.send_signal(signal.SIGTERM)
            out, _ = plain.communicate(timeout=10)
        check(out.decode() == f"listening on 127.0.0.1:{port2}\n"
              f"LAB3 station 1 connected from 127.0.0.1:{local}: now KOR_PROTECTED (0x001F), "
              "next start KOR_NOT_PROTECTED (0x0023)\nLAB3 closed\n", f"plain listen: {out!r}")
    finally:
        listen.send_signal(signal.SIGTERM)
        try:
            listen.wait(timeout=10)
        except subprocess.TimeoutExpired:
            listen.kill()
            listen.wait()
        check(listen.returncode == 0, f"listen exit {listen.returncode}")
        check(not os.path.exists(control), "control socket left behind")
        for f in os.listdir(work):
            os.remove(os.path.join(work, f))
        os.rmdir(work)
    print("FAIL" if failures else "PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
