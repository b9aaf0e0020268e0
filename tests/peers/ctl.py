#!/usr/bin/env python3
"""Talks to a baresip peer through its ctrl_tcp module.

ctrl_tcp serves one connection at a time, so one bridge holds it: it logs
every event and response as a JSON line and sends the commands that are
written to its FIFO.

  ctl.py bridge HOST:PORT --events FILE --fifo FIFO [--lifetime S]
  ctl.py send FIFO COMMAND [PARAMS...]      e.g. send FIFO hangup
  ctl.py wait FILE TYPE [--count N] [--timeout S] [--since T]
      waits until FILE holds N events of TYPE (e.g. CALL_ESTABLISHED),
      prints the last one; exit 1 on time-out
"""
import argparse
import json
import os
import select
import socket
import sys
import time


def netstrings(buf):
    """Splits complete netstrings off buf; returns (messages, rest)."""
    out = []
    while True:
        colon = buf.find(b":")
        if colon < 0 or not buf[:colon].isdigit():
            return out, buf
        n = int(buf[:colon])
        if len(buf) < colon + 1 + n + 1:
            return out, buf
        out.append(buf[colon + 1:colon + 1 + n])
        buf = buf[colon + 1 + n + 1:]


def connect(addr, seconds):
    host, port = addr.rsplit(":", 1)
    deadline = time.monotonic() + seconds
    while True:
        try:
            return socket.create_connection((host, int(port)), timeout=2)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def cmd_bridge(a):
    if not os.path.exists(a.fifo):
        os.mkfifo(a.fifo)
    # Opened read-write so it never reports end of file between writers.
    fifo = os.open(a.fifo, os.O_RDWR | os.O_NONBLOCK)
    sock = connect(a.addr, 10)
    sock.setblocking(False)
    out = open(a.events, "a", encoding="utf-8")
    deadline = time.monotonic() + a.lifetime
    rx, cmds, token = b"", b"", 0
    while time.monotonic() < deadline:
        ready, _, _ = select.select([sock, fifo], [], [], 0.5)
        if sock in ready:
            data = sock.recv(65536)
            if not data:
                out.write(json.dumps({"t": round(time.time(), 3), "closed": True}) + "\n")
                out.flush()
                return 0
            msgs, rx = netstrings(rx + data)
            for m in msgs:
                try:
                    obj = json.loads(m)
                except ValueError:
                    obj = {"raw": m.decode("utf-8", "replace")}
                obj["t"] = round(time.time(), 3)
                out.write(json.dumps(obj) + "\n")
                out.flush()
        if fifo in ready:
            cmds += os.read(fifo, 4096)
            while b"\n" in cmds:
                line, cmds = cmds.split(b"\n", 1)
                parts = line.decode().strip().split(" ", 1)
                if not parts[0]:
                    continue
                token += 1
                msg = json.dumps({"command": parts[0], "params": parts[1] if len(parts) > 1 else "",
                                  "token": str(token)}).encode()
                sock.setblocking(True)
                sock.sendall(b"%d:%s," % (len(msg), msg))
                sock.setblocking(False)
    return 0


def cmd_send(a):
    try:
        fd = os.open(a.fifo, os.O_WRONLY | os.O_NONBLOCK)
    except OSError as e:
        print("ctl: no bridge on %s: %s" % (a.fifo, e), file=sys.stderr)
        return 1
    os.write(fd, (" ".join([a.command] + a.params) + "\n").encode())
    os.close(fd)
    return 0


def cmd_wait(a):
    deadline = time.monotonic() + a.timeout
    while True:
        hits = []
        try:
            with open(a.file, encoding="utf-8") as f:
                for line in f:
                    try:
                        ev = json.loads(line)
                    except ValueError:
                        continue
                    if ev.get("type") == a.type and ev.get("t", 0) >= a.since:
                        hits.append(ev)
        except OSError:
            pass
        if len(hits) >= a.count:
            print(json.dumps(hits[a.count - 1]))
            return 0
        if time.monotonic() > deadline:
            print("ctl: %d of %d %s events in %s after %.0f s" % (len(hits), a.count, a.type, a.file,
                                                                  a.timeout), file=sys.stderr)
            return 1
        time.sleep(0.1)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="cmd", required=True)
    b = sub.add_parser("bridge")
    b.add_argument("addr")
    b.add_argument("--events", required=True)
    b.add_argument("--fifo", required=True)
    b.add_argument("--lifetime", type=float, default=900)
    s = sub.add_parser("send")
    s.add_argument("fifo")
    s.add_argument("command")
    s.add_argument("params", nargs="*")
    w = sub.add_parser("wait")
    w.add_argument("file")
    w.add_argument("type")
    w.add_argument("--count", type=int, default=1)
    w.add_argument("--timeout", type=float, default=10)
    w.add_argument("--since", type=float, default=0)
    a = p.parse_args()
    return {"bridge": cmd_bridge, "send": cmd_send, "wait": cmd_wait}[a.cmd](a)


if __name__ == "__main__":
    sys.exit(main())
