"""A station as the manager sees it: a hand-made client of the wire protocol on loopback.

It announces its name and statuses, answers keep-alive requests, answers enable and disable as
the service does (a disable with the right password makes the next start unprotected; a wrong one
is KOR_BAD_PASSWORD), and keeps every command it was sent. `mute` stations never answer.
"""
import socket
import struct
import threading

PROTECTED, NOT_PROTECTED, BAD_PASSWORD = 0x1F, 0x23, 0xFFE1


def message(code, station, value, count, blocks=(), tail=b""):
    payload = struct.pack("<HI", value, count)
    for b in blocks:
        payload += struct.pack("<I", len(b)) + b
    payload += tail
    return bytes([0x7E]) + struct.pack("<HBH", 6 + len(payload), code, station) + payload


def status(now, nxt):
    return struct.pack("<6H", now, nxt, 0xFF01, 0xFF01, 0xFF01, 0xFF01)


def client_info(name, now, nxt):
    return message(1, 127, 0xFF01, 4, [name.encode() + b"\0", b"", b"", status(now, nxt)],
                   b"\0\0\0\0")


class Station:
    def __init__(self, port, name, password="secret1", now=PROTECTED, nxt=PROTECTED,
                 mute=False):
        self.name, self.password, self.now, self.next, self.mute = name, password, now, nxt, mute
        self.station = 0
        self.commands = []  # (code, detail)
        self.lock = threading.Lock()
        self.identified = threading.Event()
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.s.sendall(client_info(name, now, nxt))
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        self.identified.wait(10)

    def _run(self):
        buffer = b""
        self.s.settimeout(None)
        while True:
            try:
                chunk = self.s.recv(4096)
            except OSError:
                return
            if not chunk:
                return
            buffer += chunk
            while len(buffer) >= 6:
                total = struct.unpack("<H", buffer[1:3])[0]
                if len(buffer) < total:
                    break
                m, buffer = buffer[:total], buffer[total:]
                self._handle(m)

    def _handle(self, m):
        code, station = m[3], struct.unpack("<H", m[4:6])[0]
        detail = None
        if code == 10 and len(m) >= 16:
            n = struct.unpack("<I", m[12:16])[0]
            detail = m[16:16 + n].rstrip(b"\0").decode(errors="replace")
        elif code in (12, 26) and len(m) >= 20:
            detail = struct.unpack("<I", m[16:20])[0]
        with self.lock:
            self.commands.append((code, detail))
        if code == 1:
            self.station = station
            self.identified.set()
            return
        if self.mute:
            return
        if code == 5:
            self.send(message(6, self.station, 0x20, 1, [status(self.now, self.next)]))
        elif code == 9:
            self.next = PROTECTED
            self.send(message(11, self.station, PROTECTED, 0))
        elif code == 10:
            if detail == self.password:
                self.next = NOT_PROTECTED
                self.send(message(11, self.station, NOT_PROTECTED, 0))
            else:
                self.send(message(11, self.station, BAD_PASSWORD, 0))

    def send(self, data):
        try:
            self.s.sendall(data)
        except OSError:
            pass

    def received(self, code):
        with self.lock:
            return [d for c, d in self.commands if c == code]

    def close(self):
        try:
            self.s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.s.close()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
