#!/usr/bin/env python3
"""`korvane manager serve`: the console's JSON API and event stream, with simulated stations.

usage: manager_console_test.py KORVANE

Who may ask (loopback host names, the token, JSON-only POSTs, foreign origins), the stations'
records, commands to one and several stations with their per-station errors, bounded inputs,
the live event stream, and that a password never leaves the request.
"""
import http.client
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simulated_station import (NOT_PROTECTED, PROTECTED, Station,  # noqa: E402
                               free_port)

failures = []
PASSWORD = "lab-pass-77"
TOKEN = "t0ken-for-the-console"


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


class Console:
    """One `korvane manager serve` with its output gathered."""

    def __init__(self, korvane, work, *extra):
        self.port, self.http = free_port(), free_port()
        self.lines = []
        self.proc = subprocess.Popen(
            [korvane, "manager", "serve", "--listen", f"127.0.0.1:{self.port}",
             "--control", os.path.join(work, f"c{self.port}.sock"), "--keepalive", "1",
             "--timeout", "1", "--json", *extra]
            + ([] if "--http" in extra else ["--http", f"127.0.0.1:{self.http}"]),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        self.ready.wait(15)

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.decode(errors="replace"))
            if json.loads(line).get("event") == "console":
                self.ready.set()

    def request(self, method, path, body=None, headers=None, raw=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.http, timeout=20)
        h = {"Content-Type": "application/json"} if method == "POST" else {}
        h.update(headers or {})
        data = raw if raw is not None else (json.dumps(body) if body is not None else None)
        conn.request(method, path, data, h)
        r = conn.getresponse()
        text = r.read().decode()
        conn.close()
        try:
            value = json.loads(text)
        except ValueError:
            value = text
        return r.status, dict((k.lower(), v) for k, v in r.getheaders()), value

    def stations(self, headers=None):
        return {s["name"]: s for s in self.request("GET", "/api/stations", headers=headers)[2]
                ["stations"]}

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            _, err = self.proc.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
        return self.proc.returncode, err.decode(errors="replace")


def wait_for(what, fn, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        value = fn()
        if value:
            return value
        time.sleep(0.05)
    check(False, f"waited in vain for {what}")
    return None


def test_refusals(korvane):
    """Addresses and tokens the command refuses before serving."""
    cases = [
        (["--http", "0.0.0.0:8080"], 2, "not a loopback address"),
        (["--http", "127.0.0.1"], 2, "ADDRESS:PORT"),
        (["--http-token", "short", "--http", "127.0.0.1:0"], 1, "a token is 12"),
        (["--http-token", TOKEN, "--http-token-file", "/x"], 2, "excludes"),
    ]
    for args, code, words in cases:
        p = subprocess.run([korvane, "manager", "serve", "--listen", f"127.0.0.1:{free_port()}",
                            *args], capture_output=True, timeout=20)
        err = p.stderr.decode()
        check(p.returncode == code and words in err, f"serve {args}: {p.returncode} {err!r}")


def test_access(korvane, work):
    """Loopback without a token: Host names, JSON-only POSTs, foreign origins, no CORS."""
    c = Console(korvane, work)
    try:
        station = Station(c.port, "ACC1", PASSWORD)
        wait_for("ACC1", lambda: "ACC1" in c.stations())
        status, headers, page = c.request("GET", "/")
        check(status == 200 and "<title>Korvane console</title>" in page and
              "frame-ancestors 'none'" in headers.get("content-security-policy", ""),
              f"page: {status} {headers}")
        refusals = [
            ("GET", "/api/stations", {"Host": "evil.example:80"}, None, 403),
            ("GET", "/api/stations", {"Host": "127.evil.example"}, None, 403),
            ("GET", "/", {"Host": ""}, None, 403),
            ("POST", "/api/stations/ACC1/enable", {"Content-Type": "text/plain"}, "{}", 415),
            ("POST", "/api/stations/ACC1/enable",
             {"Content-Type": "application/x-www-form-urlencoded"}, "a=b", 415),
            ("POST", "/api/stations/ACC1/enable", {"Origin": "http://evil.example"}, "{}", 403),
        ]
        for method, path, headers, raw, want in refusals:
            status, got, _ = c.request(method, path, headers=headers, raw=raw)
            check(status == want and "access-control-allow-origin" not in got,
                  f"{method} {path} {headers}: {status}")
        status, got, _ = c.request("OPTIONS", "/api/stations/ACC1/enable",
                                   headers={"Origin": "http://evil.example",
                                            "Access-Control-Request-Method": "POST"})
        check("access-control-allow-origin" not in got, f"preflight granted: {status} {got}")
        check(station.received(9) == [], "a refused request reached the station")
        station.close()
    finally:
        rc, _ = c.stop()
        check(rc == 0, f"serve exit {rc}")

    token_file = os.path.join(work, "token")
    with open(token_file, "w") as f:
        f.write(TOKEN + "\n")
    c = Console(korvane, work, "--http-token-file", token_file)
    try:
        cases = [({}, 401), ({"Authorization": "Bearer wrong-token-value"}, 401),
                 ({"Authorization": f"Bearer {TOKEN}"}, 200),
                 ({"Cookie": f"korvane_console={TOKEN}"}, 200),
                 ({"Cookie": "korvane_console=x"}, 401)]
        for headers, want in cases:
            status, _, _ = c.request("GET", "/api/stations", headers=headers)
            check(status == want, f"token {headers}: {status}")
        status, _, _ = c.request("POST", "/api/stations/X/enable", {})
        check(status == 401, f"POST without the token: {status}")
        status, headers, _ = c.request("GET", f"/?token={TOKEN}")
        cookie = headers.get("set-cookie", "")
        check(status == 303 and headers.get("location") == "/" and
              f"korvane_console={TOKEN}" in cookie and "HttpOnly" in cookie and
              "SameSite=Strict" in cookie, f"token in the address: {status} {headers}")
        status, _, _ = c.request("GET", "/?token=nope-nope-nope")
        check(status == 401, f"a wrong token in the address: {status}")
    finally:
        rc, _ = c.stop()
        check(rc == 0, f"serve exit {rc}")


def test_commands(korvane, work):
    """Records, commands to one and several stations, errors per station, bounded input."""
    c = Console(korvane, work)
    try:
        a = Station(c.port, "LAB1", PASSWORD)
        b = Station(c.port, "LAB2", PASSWORD, now=NOT_PROTECTED, nxt=NOT_PROTECTED)
        mute = Station(c.port, "MUTE", PASSWORD, mute=True)
        listed = wait_for("three stations", lambda: (lambda s: len(s) == 3 and s)(c.stations()))
        r = listed["LAB1"]
        check(r["station"] == a.station and r["online"] and r["protected_now"] and
              r["protected_next"] and r["status_at_start_name"] == "KOR_PROTECTED" and
              r["address"].startswith("127.0.0.1:") and r["connected_since"].endswith("Z") and
              r["storage"] is None and r["pending"] is None, f"record: {r}")
        check(not listed["LAB2"]["protected_now"], f"LAB2: {listed['LAB2']}")

        def post(name, command, body):
            status, _, value = c.request("POST", f"/api/stations/{name}/{command}", body)
            return status, value["results"][0] if isinstance(value, dict) and "results" in value \
                else value

        status, r = post("LAB1", "disable", {"password": "wrong-one"})
        check(status == 409 and r["error"].startswith("refused: KOR_BAD_PASSWORD (0xFFE1)") and
              not r["ok"], f"wrong password: {status} {r}")
        status, r = post("lab1", "disable", {"password": PASSWORD})
        check(status == 200 and r["ok"] and r["result_name"] == "KOR_NOT_PROTECTED",
              f"disable: {status} {r}")
        check(a.received(10) == ["wrong-one", PASSWORD], f"on the wire: {a.received(10)}")
        r = c.stations()["LAB1"]
        check(r["next_boot"] == NOT_PROTECTED and not r["protected_next"] and r["pending"] is None,
              f"after disable: {r}")
        status, r = post("MUTE", "enable", {})
        check(status == 504 and r["error"].startswith("no answer within 1.0 s"),
              f"mute: {status} {r}")
        check(c.stations()["MUTE"]["pending"] is None, "a timed-out command stays pending")
        status, r = post("NOBODY", "enable", {})
        check(status == 404 and r["error"] == "no such station", f"unknown: {status} {r}")

        status, r = post("LAB2", "reboot", {"warn": 30})
        check(status == 200 and r.get("sent"), f"reboot: {status} {r}")
        wait_for("the warning", lambda: b.received(12) == [30])
        pending = c.stations()["LAB2"]["pending"]
        check(pending and pending["command"] == "reboot" and pending["until"].endswith("Z"),
              f"pending: {pending}")
        status, r = post("LAB2", "cancel", {})
        check(status == 200 and c.stations()["LAB2"]["pending"] is None and
              wait_for("cancel", lambda: len(b.received(13)) == 1), f"cancel: {status} {r}")

        bad = [
            ("disable", "{}", 400), ("disable", '{"password": ""}', 400),
            ("disable", json.dumps({"password": "x" * 257}), 400),
            ("disable", '{"password": 5}', 400), ("enable", '{"warn": 5}', 400),
            ("reboot", '{"warn": -1}', 400), ("reboot", '{"warn": 86401}', 400),
            ("shutdown", '{"warn": "5"}', 400), ("enable", "not json", 400),
            ("enable", "[1]", 400), ("enable", '{"x": "' + "y" * 600000 + '"}', 413),
        ]
        for command, raw, want in bad:
            status, _, value = c.request("POST", f"/api/stations/LAB1/{command}", raw=raw)
            check(status == want and "error" in value, f"{command} {raw[:40]}: {status} {value}")
        status, _, _ = c.request("POST", "/api/stations/LAB1/format", raw="{}")
        check(status == 404, f"unknown command: {status}")
        status, _, _ = c.request("POST", "/api/stations/" + "N" * 65 + "/enable", raw="{}")
        check(status == 404, f"a long name: {status}")

        # Several at once: one result each, in the order asked, errors beside successes.
        status, _, value = c.request("POST", "/api/actions/disable",
                                     {"stations": ["LAB2", "NOBODY", "MUTE"],
                                      "password": PASSWORD})
        results = value.get("results", []) if isinstance(value, dict) else []
        check(status == 200 and [(x["name"], x["ok"], x.get("error")) for x in results] ==
              [("LAB2", True, None), ("NOBODY", False, "no such station"),
               ("MUTE", False, "no answer within 1.0 s; it may still be carried out")],
              f"batch: {status} {value}")
        for body in ({"stations": []}, {"stations": "LAB1"}, {"stations": [""]}, {}):
            status, _, _ = c.request("POST", "/api/actions/enable", body)
            check(status == 400, f"batch {body}: {status}")

        # A station that leaves stays listed, offline, and refuses commands.
        a.close()
        wait_for("LAB1 offline", lambda: not c.stations()["LAB1"]["online"])
        status, r = post("LAB1", "enable", {})
        check(status == 409 and r["error"] == "offline", f"offline: {status} {r}")
        b.close()
        mute.close()
    finally:
        rc, err = c.stop()
        check(rc == 0, f"serve exit {rc}")
        everything = "".join(c.lines) + err
        check(PASSWORD not in everything and "wrong-one" not in everything,
              "a password was written out")


def test_events(korvane, work):
    """The stream: a snapshot first, then records and feed lines as they happen."""
    c = Console(korvane, work)
    try:
        Station(c.port, "EV1")
        wait_for("EV1", lambda: "EV1" in c.stations())
        conn = http.client.HTTPConnection("127.0.0.1", c.http, timeout=20)
        conn.request("GET", "/api/events", headers={"Accept-Encoding": "gzip, deflate, br"})
        resp = conn.getresponse()
        check(resp.status == 200 and
              resp.getheader("Content-Type", "").startswith("text/event-stream") and
              resp.getheader("Content-Encoding") is None, f"stream: {resp.status}")
        events = []

        def read_events():
            kind = None
            while True:
                try:
                    line = resp.readline()
                except (OSError, AttributeError, ValueError):
                    return  # closed at the end
                if not line:
                    return
                line = line.decode().rstrip("\n")
                if line.startswith("event: "):
                    kind = line[7:]
                elif line.startswith("data: "):
                    events.append((kind, json.loads(line[6:])))
        threading.Thread(target=read_events, daemon=True).start()
        first = wait_for("snapshot", lambda: events and events[0])
        check(first and first[0] == "snapshot" and
              [s["name"] for s in first[1]["stations"]] == ["EV1"] and
              any("EV1 station 1 connected" in f["text"] for f in first[1]["feed"]),
              f"snapshot: {first}")
        ev2 = Station(c.port, "EV2", nxt=NOT_PROTECTED)
        wait_for("EV2's record", lambda: any(k == "station" and d["name"] == "EV2"
                                             and d["online"] for k, d in events))
        wait_for("EV2 in the feed", lambda: any(k == "feed" and "EV2 station" in d["text"]
                                                for k, d in events))
        ev2.close()
        wait_for("EV2 offline", lambda: any(k == "station" and d["name"] == "EV2" and
                                            not d["online"] for k, d in events))
        conn.close()
    finally:
        rc, _ = c.stop()
        check(rc == 0, f"serve exit {rc}")


def main():
    korvane = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="korvane-console-")
    try:
        test_refusals(korvane)
        test_access(korvane, work)
        test_commands(korvane, work)
        test_events(korvane, work)
    finally:
        for f in os.listdir(work):
            os.remove(os.path.join(work, f))
        os.rmdir(work)
    print("FAIL" if failures else "PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
