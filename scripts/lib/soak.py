#!/usr/bin/env python3
"""The soak's load and its watch over the server (scripts/soak).

Starts the chat server on a free loopback port and drives it with a mixed hostile load, every part
bounded in count and rate:
  chatters      20 clients that send a line every 100 ms with /echo on and check that every line
                comes back; a chatter that gets nothing for 15 s is a stall and fails the run
  non-readers   2 clients every 10 s that spam /who and never read, dropped after 8 s
  churners      connect/close cycles, about 15 a second (a third send first, a third reset, a
                third half-close)
  idlers        100 connections that never send, renewed every 30 s
  garbage       random bytes, NULs and lines over the server's limit
Every 10 s it samples the server (/proc/PID: resident memory, descriptors; established
connections on its port; the server's own stats line), and every minute prints a row. The bounds:
resident memory may grow at most RSS_BOUND_KB and descriptors at most FD_BOUND over the first
sample after warm-up; the server must still be running and answering at the end.
"""
import argparse
import os
import random
import re
import selectors
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

# Load parts that wait for a mend of the engine: named here, skipped with a message, and turned on
# once the mend is on main.
AWAITED = {}
RSS_BOUND_KB = 64 * 1024
FD_BOUND = 64
WARMUP_S = 10
SAMPLE_S = 10


class Run:
    def __init__(self):
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.failures = []
        self.counts = {"churn": 0, "nonreaders": 0, "garbage": 0, "chat_lines": 0}

    def fail(self, text):
        with self.lock:
            self.failures.append(text)
        self.stop.set()

    def add(self, key, n=1):
        with self.lock:
            self.counts[key] += n


def connect(port, timeout=5.0):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return s


def chatter(run, port, index):
    try:
        s = connect(port)
        s.settimeout(0.2)
        s.sendall(b"/echo on\n")
        pending = []
        buffer = b""
        last = time.time()
        n = 0
        while not run.stop.is_set():
            line = ("c%d-%d-%s" % (index, n, "x" * random.randint(0, 200))).encode()
            n += 1
            s.sendall(line + b"\n")
            pending.append(line)
            try:
                data = s.recv(65536)
                if not data:
                    run.fail("chatter %d: the server closed its connection" % index)
                    return
                buffer += data
                last = time.time()
            except socket.timeout:
                pass
            while b"\n" in buffer:
                got, buffer = buffer.split(b"\n", 1)
                if pending and got.endswith(pending[0]):
                    pending.pop(0)
                    run.add("chat_lines")
            if time.time() - last > 15:
                run.fail("chatter %d: no bytes for 15 s (%d lines unanswered)" % (index, len(pending)))
                return
            if len(pending) > 2000:
                run.fail("chatter %d: %d of its lines never came back" % (index, len(pending)))
                return
            time.sleep(0.1)
        s.close()
    except OSError as e:
        if not run.stop.is_set():
            run.fail("chatter %d: %s" % (index, e))


def non_reader(run, port):
    try:
        s = connect(port)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setblocking(False)
        end = time.time() + 8
        while time.time() < end and not run.stop.is_set():
            try:
                s.send(b"/who\n" * 200)
            except (BlockingIOError, InterruptedError):
                time.sleep(0.05)
            except OSError:
                break
            time.sleep(0.01)
        s.close()
        run.add("nonreaders")
    except OSError:
        pass


def churner(run, port):
    while not run.stop.is_set():
        try:
            s = connect(port)
            kind = random.randint(0, 2)
            if random.random() < 0.25:
                time.sleep(random.random() * 0.003)
            if kind == 0:
                s.sendall(b"hello\n")
            elif kind == 1:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                s.shutdown(socket.SHUT_WR)
                s.settimeout(5)
                try:
                    while s.recv(4096):
                        pass
                except OSError:
                    pass
            s.close()
            run.add("churn")
        except OSError:
            time.sleep(0.05)
        time.sleep(0.06)


def idlers(run, port):
    held = []
    while not run.stop.is_set():
        for s in held:
            s.close()
        held = []
        for _ in range(100):
            try:
                held.append(connect(port))
            except OSError:
                break
        run.stop.wait(30)
    for s in held:
        s.close()


def garbage(run, port):
    while not run.stop.is_set():
        try:
            s = connect(port)
            kind = random.randint(0, 2)
            if kind == 0:
                s.sendall(os.urandom(random.randint(1, 8192)))
            elif kind == 1:
                s.sendall(b"\0" * 1000 + b"\n")
            else:
                s.sendall(b"y" * 10000 + b"\n")
            time.sleep(0.2)
            s.close()
            run.add("garbage")
        except OSError:
            pass
        run.stop.wait(0.5)


def established(pid, port):
    """Established TCP connections whose local port is the server's (from /proc/PID/net/tcp)."""
    count = 0
    try:
        with open("/proc/%d/net/tcp" % pid) as f:
            next(f)
            for line in f:
                fields = line.split()
                if int(fields[1].split(":")[1], 16) == port and fields[3] == "01":
                    count += 1
    except OSError:
        return -1
    return count


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--out", default="build/soak")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    log_path = os.path.join(args.out, "server.log")
    log = open(log_path, "w+")
    server = subprocess.Popen([args.server, "--port", "0"], stdout=log,
                              stderr=subprocess.STDOUT)
    port = 0
    deadline = time.time() + 20
    while port == 0 and time.time() < deadline:
        time.sleep(0.1)
        with open(log_path) as f:
            m = re.search(r"listening on [0-9.]+:(\d+)", f.read())
            if m:
                port = int(m.group(1))
    if port == 0:
        print("soak: the server did not start")
        server.kill()
        return 1

    run = Run()
    # The chatters are the established clients: the hostile parts start once each of them has
    # had a line back.
    threads = [threading.Thread(target=chatter, args=(run, port, i)) for i in range(20)]
    for t in threads:
        t.daemon = True
        t.start()
    settle = time.time() + 20
    while run.counts["chat_lines"] < 20 and time.time() < settle and not run.stop.is_set():
        time.sleep(0.1)
    hostile = [threading.Thread(target=churner, args=(run, port)),
               threading.Thread(target=idlers, args=(run, port)),
               threading.Thread(target=garbage, args=(run, port))]
    for t in hostile:
        t.daemon = True
        t.start()

    reasons_seen = {}
    log_offset = 0
    stats = {"overruns": 0, "frames": 0}

    def read_log():
        nonlocal log_offset
        with open(log_path) as f:
            f.seek(log_offset)
            text = f.read()
            log_offset = f.tell()
        for m in re.finditer(r"disconnect .*: reason (\d+)", text):
            r = int(m.group(1))
            reasons_seen[r] = reasons_seen.get(r, 0) + 1
        for m in re.finditer(r"(\d+) frames, (\d+) overruns", text):
            stats["frames"] = int(m.group(1))
            stats["overruns"] = int(m.group(2))

    start = time.time()
    end = start + args.minutes * 60
    baseline = None
    last_row = start
    next_nonreader = start + 5
    rows = []
    print("soak: chat server pid %d on port %d for %g min; bounds: RSS +%d MiB, descriptors +%d"
          % (server.pid, port, args.minutes, RSS_BOUND_KB // 1024, FD_BOUND))
    print("%6s %11s %9s %11s %10s  %s" % ("minute", "connections", "rss_mib", "descriptors",
                                           "overruns", "closes by reason"))
    peak = {"rss": 0, "fds": 0}

    def print_row(rss, fds):
        read_log()
        reasons = " ".join("%d:%d" % (k, v) for k, v in sorted(reasons_seen.items()))
        row = "%6.0f %11d %9.1f %11d %10d  %s" % (
            (time.time() - start) / 60, established(server.pid, port), rss / 1024.0, fds,
            stats["overruns"], reasons)
        rows.append(row)
        print(row, flush=True)
        reasons_seen.clear()
    next_sample = start + SAMPLE_S
    for part, what in AWAITED.items():
        print("soak: %s skipped: waits for %s" % (part, what))
    while time.time() < end and not run.stop.is_set():
        now = time.time()
        if now >= next_nonreader and "non-readers" not in AWAITED:
            for _ in range(2):
                threading.Thread(target=non_reader, args=(run, port), daemon=True).start()
            next_nonreader = now + 10
        time.sleep(1)
        if server.poll() is not None:
            run.fail("the server exited with %s" % server.returncode)
            break
        if time.time() < next_sample:
            continue
        next_sample += SAMPLE_S
        rss = rss_kb(server.pid)
        fds = len(os.listdir("/proc/%d/fd" % server.pid))
        peak["rss"] = max(peak["rss"], rss)
        peak["fds"] = max(peak["fds"], fds)
        if baseline is None and time.time() - start >= WARMUP_S:
            baseline = (rss, fds)
        if baseline is not None:
            if rss - baseline[0] > RSS_BOUND_KB:
                run.fail("resident memory grew %d KiB over the bound" % (rss - baseline[0]))
            if fds - baseline[1] > FD_BOUND:
                run.fail("descriptors grew by %d over the bound" % (fds - baseline[1]))
        if time.time() - last_row >= 59:
            last_row = time.time()
            print_row(rss, fds)
    if time.time() - last_row > SAMPLE_S and server.poll() is None:
        print_row(rss_kb(server.pid), len(os.listdir("/proc/%d/fd" % server.pid)))

    run.stop.set()
    # Still answering at the end.
    if server.poll() is None:
        try:
            s = connect(port)
            s.settimeout(5)
            s.sendall(b"/echo on\nstill-there\n")
            data = b""
            while b"still-there" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            if b"still-there" not in data:
                run.fail("the server did not answer at the end")
            s.close()
        except OSError as e:
            run.fail("the server did not answer at the end: %s" % e)
    if server.poll() is None:
        server.send_signal(signal.SIGTERM)
        try:
            code = server.wait(30)
        except subprocess.TimeoutExpired:
            server.kill()
            code = "killed after 30 s"
        if code != 0:
            run.fail("the server's stop ended with %s" % code)
    read_log()
    with run.lock:
        counts = dict(run.counts)
    print("soak: load: %s; peak RSS %.1f MiB, peak descriptors %d, frames %d, overruns %d"
          % (", ".join("%s %d" % kv for kv in sorted(counts.items())), peak["rss"] / 1024.0,
             peak["fds"], stats["frames"], stats["overruns"]))
    with open(os.path.join(args.out, "figures.txt"), "w") as f:
        f.write("\n".join(rows) + "\n")
    if run.failures:
        for text in run.failures:
            print("soak: FAIL: " + text)
        return 1
    print("soak: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
