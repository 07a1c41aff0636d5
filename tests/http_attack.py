#!/usr/bin/env python3
"""Attacks on the HTTP face, on loopback, while a probe measures it.

Usage: http_attack.py ATTACK HTTP_PORT NUT_PORT SECONDS

ATTACK is one of
  slow       64 connections from 8 loopback addresses, each sending a request
             a byte every 3 s, opened again as soon as the server closes one;
  many       2,000 connections from 2,000 loopback addresses (127.1.x.y) that
             never send a byte, held until the end;
  reconnect  70 connections from 127.0.3.1 to 127.0.3.7 that never send a
             byte, each opened again as soon as the server closes it;
  history    16 connections asking /api/history for ten years of the input
             voltage, one query in flight on each, again and again.
For SECONDS the attack runs while the probe asks /metrics from 127.0.0.1 on
a new connection every 50 ms (every fourth time the status page, /), and NUT's upsc asks ups.status on NUT_PORT
every second (0: no upsc); the probe runs 2 s before (unloaded) and 2 s after
(the attacker's sockets closed). A probe whose whole reply has not come
within 2 s counts as a failure. One line per phase:
  PHASE probes=N failures=N median_ms=X p99_ms=X max_ms=X first_ms=X page_max_ms=X upsc=N upsc_failures=N
(the times of /metrics; first_ms the first probe's, page_max_ms the page's worst)
and for the history attack the replies it got by status (history 200=N 503=N;
None for a query that got no whole reply within 30 s).
Every socket is on loopback and everything ends by itself.
"""
import collections
import multiprocessing
import resource
import selectors
import socket
import subprocess
import sys
import threading
import time

attack, http_port, nut_port, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
PROBE_LIMIT_S = 2.0
PROBE_EVERY_S = 0.05
# The attack runs in a process of its own, so that its threads do not hold
# up the probe's (Python runs one thread at a time).
stop = multiprocessing.Event()
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))


def connect(source, blocking=True):
    """A connection from `source`, or None (out of descriptors, or no answer within 1 s)."""
    try:
        s = socket.socket()
    except OSError:
        return None
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.settimeout(1.0)
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", http_port))
    except OSError:
        s.close()
        return None
    s.setblocking(blocking)
    return s


def get(path, source="127.0.0.1", limit=PROBE_LIMIT_S):
    """The status of one GET on a new connection, or None when no whole reply came in time."""
    end = time.monotonic() + limit
    s = socket.socket()
    try:
        s.bind((source, 0))
        s.settimeout(limit)
        s.connect(("127.0.0.1", http_port))
        s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path.encode())
        reply = b""
        while time.monotonic() < end:
            s.settimeout(max(end - time.monotonic(), 0.001))
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
        if not reply.startswith(b"HTTP/1.1 ") or b"\r\n\r\n" not in reply:
            return None
        head, body = reply.split(b"\r\n\r\n", 1)
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:") and len(body) < int(line.split(b":")[1]):
                return None
        return int(reply[9:12])
    except OSError:
        return None
    finally:
        s.close()


class Probe:
    def __init__(self):
        self.times, self.failures, self.upsc, self.upsc_failures = [], 0, 0, 0
        self.page_times = []

    def run(self, until):
        threads = [threading.Thread(target=self.metrics, args=(until,))]
        if nut_port:
            threads.append(threading.Thread(target=self.nut, args=(until,)))
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def metrics(self, until):
        asked = 0
        while time.monotonic() < until:
            # Every fourth probe asks the status page instead.
            page = asked % 4 == 3
            asked += 1
            start = time.monotonic()
            status = get("/" if page else "/metrics")
            took = time.monotonic() - start
            if status == 200 and took <= PROBE_LIMIT_S:
                (self.page_times if page else self.times).append(took * 1000)
            else:
                self.failures += 1
            time.sleep(max(PROBE_EVERY_S - took, 0))

    def nut(self, until):
        while time.monotonic() < until:
            start = time.monotonic()
            try:
                r = subprocess.run(["upsc", "ups@127.0.0.1:%d" % nut_port, "ups.status"],
                                   capture_output=True, timeout=5)
                ok = r.returncode == 0 and r.stdout.strip()
            except subprocess.TimeoutExpired:
                ok = False
            self.upsc += 1
            self.upsc_failures += 0 if ok else 1
            time.sleep(max(1 - (time.monotonic() - start), 0))

    def line(self, phase):
        t = sorted(self.times) or [0]
        pick = lambda q: t[min(int(q * len(t)), len(t) - 1)]
        page = max(self.page_times or [0])
        return ("%s probes=%d failures=%d median_ms=%.1f p99_ms=%.1f max_ms=%.1f first_ms=%.1f "
                "page_max_ms=%.1f upsc=%d upsc_failures=%d" % (
                    phase, len(self.times) + len(self.page_times) + self.failures, self.failures,
                    pick(0.5), pick(0.99), t[-1], self.times[0] if self.times else 0, page,
                    self.upsc, self.upsc_failures))


# ------------------------------------------------------------ the attacks

def held(make, count, again, every=None):
    """Keeps `count` sockets made by make(i) open until stop, each one the
    server closes made again when `again`; every(sockets) about every 0.1 s."""
    sel = selectors.DefaultSelector()
    def add(i):
        s = make(i)
        if s is not None:
            sel.register(s, selectors.EVENT_READ, i)
    for i in range(count):
        if stop.is_set():
            break
        add(i)
    while not stop.is_set():
        for key, _ in sel.select(0.1):
            try:
                data = key.fileobj.recv(4096)
            except OSError:
                data = b""
            if not data:
                sel.unregister(key.fileobj)
                key.fileobj.close()
                if again and not stop.is_set():
                    add(key.data)
        if every:
            every([key.fileobj for key in sel.get_map().values()])
    for key in list(sel.get_map().values()):
        key.fileobj.close()


REQUEST = b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * 200 + b"\r\n\r\n"


def slow():
    sent = {}
    def make(i):
        s = connect("127.0.2.%d" % (1 + i % 8), blocking=False)
        if s is not None:
            sent[s] = [0, time.monotonic()]
        return s
    def drip(sockets):
        now = time.monotonic()
        for s in sockets:
            state = sent.get(s)
            if state and now - state[1] >= 3:
                try:
                    s.send(REQUEST[state[0] % len(REQUEST):][:1])
                except OSError:
                    pass
                state[0] += 1
                state[1] = now
    held(make, 64, again=True, every=drip)


def many():
    held(lambda i: connect("127.1.%d.%d" % (1 + i // 250, 1 + i % 250), blocking=False), 2000,
         again=False)


def reconnect():
    held(lambda i: connect("127.0.3.%d" % (1 + i % 7), blocking=False), 70, again=True)


statuses = collections.Counter()


def history():
    ten_years_ms = 10 * 366 * 24 * 3600 * 1000
    def ask(i):
        while not stop.is_set():
            now_ms = int(time.time() * 1000)
            status = get("/api/history?name=L&from=%d&to=%d" % (now_ms - ten_years_ms, now_ms),
                         source="127.0.4.%d" % (1 + i), limit=30)
            statuses[status] += 1
    threads = [threading.Thread(target=ask, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("history " + " ".join("%s=%d" % (k, v) for k, v in sorted(statuses.items(), key=str)),
          flush=True)


attacks = {"slow": slow, "many": many, "reconnect": reconnect, "history": history}
if attack not in attacks:
    sys.exit(__doc__)

p = Probe()
p.run(time.monotonic() + 2)
print(p.line("unloaded"), flush=True)
attacker = multiprocessing.Process(target=attacks[attack])
attacker.start()
p = Probe()
p.run(time.monotonic() + seconds)
stop.set()
attacker.join()
print(p.line("attack"), flush=True)
p = Probe()
p.run(time.monotonic() + 2)
print(p.line("after"), flush=True)
