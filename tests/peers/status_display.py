#!/usr/bin/env python3
"""A SIMRIG status display written from docs/protocol.md alone.

Standard library only: it speaks the NATS text protocol over a socket and
decodes msgpack by hand. It logs on as process type 0x40000 and prints every
message it receives as one JSON line, flushed, until it is killed or has
printed --count messages.

    status_display.py --url nats://127.0.0.1:4222 --instance 0 [--count N]
"""
import argparse
import json
import random
import socket
import struct
import sys

TYPE = 0x40000


def pack(obj):
    """msgpack for the few types a message uses."""
    if isinstance(obj, bool) or obj is None:
        raise TypeError("not used by the protocol")
    if isinstance(obj, int):
        if 0 <= obj < 128:
            return bytes([obj])
        if -32 <= obj < 0:
            return struct.pack("b", obj)
        return b"\xd3" + struct.pack(">q", obj)
    if isinstance(obj, float):
        return b"\xcb" + struct.pack(">d", obj)
    if isinstance(obj, str):
        raw = obj.encode()
        if len(raw) < 32:
            return bytes([0xA0 | len(raw)]) + raw
        return b"\xdb" + struct.pack(">I", len(raw)) + raw
    if isinstance(obj, list):
        head = bytes([0x90 | len(obj)]) if len(obj) < 16 else b"\xdd" + struct.pack(">I", len(obj))
        return head + b"".join(pack(x) for x in obj)
    raise TypeError(type(obj))


def unpack(data, pos=0):
    """Returns (value, next position); floats come back tagged."""
    b = data[pos]
    pos += 1
    if b < 0x80:
        return b, pos
    if b >= 0xE0:
        return b - 256, pos
    if 0xA0 <= b <= 0xBF:
        n = b & 0x1F
        return data[pos:pos + n].decode(), pos + n
    if 0x90 <= b <= 0x9F:
        return unpack_array(data, pos, b & 0x0F)
    fixed = {0xCC: ">B", 0xCD: ">H", 0xCE: ">I", 0xCF: ">Q",
             0xD0: ">b", 0xD1: ">h", 0xD2: ">i", 0xD3: ">q"}
    if b in fixed:
        size = struct.calcsize(fixed[b])
        return struct.unpack(fixed[b], data[pos:pos + size])[0], pos + size
    if b == 0xCA:
        return ("real32", struct.unpack(">f", data[pos:pos + 4])[0]), pos + 4
    if b == 0xCB:
        return ("real", struct.unpack(">d", data[pos:pos + 8])[0]), pos + 8
    if b in (0xD9, 0xDA, 0xDB):
        size = {0xD9: 1, 0xDA: 2, 0xDB: 4}[b]
        n = int.from_bytes(data[pos:pos + size], "big")
        pos += size
        return data[pos:pos + n].decode(), pos + n
    if b in (0xDC, 0xDD):
        size = 2 if b == 0xDC else 4
        n = int.from_bytes(data[pos:pos + size], "big")
        return unpack_array(data, pos + size, n)
    raise ValueError("unexpected msgpack byte 0x%02x" % b)


def unpack_array(data, pos, n):
    out = []
    for _ in range(n):
        v, pos = unpack(data, pos)
        out.append(v)
    return out, pos


def plain(v):
    if isinstance(v, tuple):
        return v[1]
    if isinstance(v, list):
        return [plain(x) for x in v]
    return v


class Nats:
    def __init__(self, url):
        host, port = url.split("//", 1)[-1].rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)))
        self.buf = b""
        self.sid = 0
        self.readline()  # INFO
        self.send(b'CONNECT {"verbose":false,"pedantic":false,"headers":true,'
                  b'"no_responders":true,"name":"status_display.py"}\r\n')

    def send(self, raw):
        self.sock.sendall(raw)

    def subscribe(self, subject, queue=""):
        self.sid += 1
        self.send(("SUB %s %s %d\r\n" % (subject, queue, self.sid)).replace("  ", " ").encode())

    def publish(self, subject, payload):
        self.send(b"PUB %s %d\r\n%s\r\n" % (subject.encode(), len(payload), payload))

    def readline(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def readexact(self, n):
        while len(self.buf) < n + 2:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n + 2:]
        return data

    def next_message(self):
        """(subject, reply or None, payload) of the next MSG or HMSG."""
        while True:
            line = self.readline().decode()
            if line.startswith("PING"):
                self.send(b"PONG\r\n")
                continue
            if line.startswith("MSG "):
                parts = line.split()
                reply = parts[3] if len(parts) == 5 else None
                return parts[1], reply, self.readexact(int(parts[-1]))
            if line.startswith("HMSG "):
                parts = line.split()
                reply = parts[3] if len(parts) == 6 else None
                data = self.readexact(int(parts[-1]))
                return parts[1], reply, data[int(parts[-2]):]
            # +OK, -ERR, INFO: nothing to do


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", default="nats://127.0.0.1:4222")
    ap.add_argument("--instance", default="0")
    ap.add_argument("--count", type=int, default=0)
    args = ap.parse_args()

    address = random.randint(1, 0x7FFFFFFF)
    while address in (0x10000, 0x40000, 0x400000, 0x800000):
        address = random.randint(1, 0x7FFFFFFF)
    nats = Nats(args.url)
    inst = args.instance
    nats.subscribe("simrig.%s.logon.%x" % (inst, TYPE), "logon")
    nats.subscribe("simrig.%s.type.%x" % (inst, TYPE))
    nats.subscribe("simrig.%s.addr.%d" % (inst, address))
    nats.subscribe("simrig.%s.who" % inst)
    nats.send(b"PING\r\n")
    print("ready", flush=True)

    printed = 0
    while args.count == 0 or printed < args.count:
        subject, reply, payload = nats.next_message()
        try:
            msg, end = unpack(payload)
            if end != len(payload) or not isinstance(msg, list) or len(msg) != 5:
                continue
        except (ValueError, IndexError, UnicodeDecodeError, struct.error):
            continue  # a malformed message is dropped
        opcode, tag, sender, stamp, items = msg
        if subject.endswith(".logon.%x" % TYPE) or subject.endswith(".who"):
            if reply:
                body = [] if subject.endswith("logon.%x" % TYPE) else [TYPE, "status_display.py"]
                nats.publish(reply, pack([0, "   ", address, 0.0, body]))
            continue
        print(json.dumps({"opcode": opcode, "tag": tag, "sender": sender,
                          "stamp": plain(stamp), "items": plain(items)}), flush=True)
        printed += 1


if __name__ == "__main__":
    try:
        main()
    except (EOFError, KeyboardInterrupt, BrokenPipeError):
        pass
