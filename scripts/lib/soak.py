#!/usr/bin/env python3
"""The soak's load and its watch over the servers (scripts/soak).

Starts the chat server and the arena on free loopback ports and drives both at once with a mixed
hostile load, every part bounded in count and rate. The chat server gets:
  chatters      20 clients that send a line every 100 ms with /echo on and check that every line
                comes back; a chatter that gets nothing for 15 s is a stall and fails the run
  non-readers   2 clients every 10 s that spam /who and never read, dropped after 8 s
  churners      connect/close cycles, about 15 a second (a third send first, a third reset, a
                third half-close)
  idlers        100 connections that never send, renewed every 30 s
  garbage       random bytes, NULs and lines over the server's limit
The arena gets:
  players       50 bots (the bots program in arena mode) for the whole run, each checking that its
                updates show in the snapshots; any error of theirs fails the run
  non-readers   2 players every 10 s that send updates and never read, dropped after 8 s
  churners, 40 idlers (dropped by the arena's 5 s idle time-out) and garbage (kicked), as above
Every 10 s it samples each server (/proc/PID: resident memory, descriptors; established
connections on its port; the server's own stats line), and every minute prints a row per server.
The bounds, per server: resident memory may grow at most RSS_BOUND_KB and descriptors at most
FD_BOUND over the first sample after warm-up; each server must still be running and answering at
the end.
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
        self.counts = {"churn": 0, "nonreaders": 0, "garbage": 0, "chat_lines": 0,
                       "arena_nonreaders": 0}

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


def arena_update(seq):
    """One framed position update: 2-byte length, sequence number, x, y (little-endian)."""
    return struct.pack("<HIff", 12, seq, float(seq % 100), 0.0)


def non_reader(run, port, message, counter):
    """A client with a 4 KiB receive buffer that sends message(n) for 8 s and never reads."""
    try:
        s = connect(port)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setblocking(False)
        end = time.time() + 8
        n = 0
        while time.time() < end and not run.stop.is_set():
            try:
                s.send(message(n))
                n += 1
            except (BlockingIOError, InterruptedError):
                time.sleep(0.05)
            except OSError:
                break
            time.sleep(0.01)
        s.close()
        run.add(counter)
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


def idlers(run, port, count):
    held = []
    while not run.stop.is_set():
        for s in held:
            s.close()
        held = []
        for _ in range(count):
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


class Server:
    """One server under the soak: its process, its log and the figures read from them."""

    def __init__(self, name, command, out, ready):
        self.name = name
        self.log_path = os.path.join(out, name + ".log")
        self.log = open(self.log_path, "w+")
        self.process = subprocess.Popen(command, stdout=self.log, stderr=subprocess.STDOUT)
        self.port = 0
        self.ready = ready
        self.reasons = {}
        self.offset = 0
        self.stats = {"overruns": 0, "frames": 0}
        self.baseline = None
        self.peak = {"rss": 0, "fds": 0}
        self.rows = []

    def wait_port(self, deadline):
        while self.port == 0 and time.time() < deadline:
            time.sleep(0.1)
            with open(self.log_path) as f:
                m = re.search(self.ready, f.read())
                if m:
                    self.port = int(m.group(1))
        return self.port

    def read_log(self):
        with open(self.log_path) as f:
            f.seek(self.offset)
            text = f.read()
            self.offset = f.tell()
        for m in re.finditer(r"(?:disconnect .*|player \d+ gone): reason (\d+)", text):
            r = int(m.group(1))
            self.reasons[r] = self.reasons.get(r, 0) + 1
        for m in re.finditer(r"(\d+) frames, (\d+) overruns", text):
            self.stats["frames"] = int(m.group(1))
            self.stats["overruns"] = int(m.group(2))

    def sample(self, run, since_start):
        pid = self.process.pid
        rss = rss_kb(pid)
        fds = len(os.listdir("/proc/%d/fd" % pid))
        self.peak["rss"] = max(self.peak["rss"], rss)
        self.peak["fds"] = max(self.peak["fds"], fds)
        if self.baseline is None and since_start >= WARMUP_S:
            self.baseline = (rss, fds)
        if self.baseline is not None:
            if rss - self.baseline[0] > RSS_BOUND_KB:
                run.fail("%s: resident memory grew %d KiB over the bound"
                         % (self.name, rss - self.baseline[0]))
            if fds - self.baseline[1] > FD_BOUND:
                run.fail("%s: descriptors grew by %d over the bound"
                         % (self.name, fds - self.baseline[1]))
        return rss, fds

    def row(self, minute):
        pid = self.process.pid
        self.read_log()
        reasons = " ".join("%d:%d" % (k, v) for k, v in sorted(self.reasons.items()))
        rss = rss_kb(pid)
        fds = len(os.listdir("/proc/%d/fd" % pid))
        self.peak["rss"] = max(self.peak["rss"], rss)
        self.peak["fds"] = max(self.peak["fds"], fds)
        row = "%-6s %6.0f %11d %9.1f %11d %10d  %s" % (
            self.name, minute, established(pid, self.port), rss / 1024.0, fds,
            self.stats["overruns"], reasons)
        self.rows.append(row)
        self.reasons.clear()
        return row

    def stop(self, run):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                code = self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                code = "killed after 30 s"
            if code != 0:
                run.fail("%s: the server's stop ended with %s" % (self.name, code))
        self.read_log()


def chat_answers(port):
    s = connect(port)
    s.settimeout(5)
    s.sendall(b"/echo on\nstill-there\n")
    data = b""
    while b"still-there" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    s.close()
    return b"still-there" in data


def arena_answers(port):
    """A new player gets its welcome (type 1) after an update."""
    s = connect(port)
    s.settimeout(5)
    s.sendall(arena_update(1))
    data = b""
    while len(data) < 5:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    s.close()
    return len(data) >= 5 and data[4] == 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True, help="the chat server")
    parser.add_argument("--arena", required=True)
    parser.add_argument("--bots", required=True)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--out", default="build/soak")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    chat = Server("chat", [args.server, "--port", "0"], args.out,
                  r"listening on [0-9.]+:(\d+)")
    arena = Server("arena", [args.arena, "--port", "0", "--idle-ms", "5000"], args.out,
                   r"arena listening on [0-9.]+:(\d+)")
    servers = [chat, arena]
    deadline = time.time() + 20
    for server in servers:
        if server.wait_port(deadline) == 0:
            print("soak: the %s server did not start" % server.name)
            for other in servers:
                other.process.kill()
            return 1

    run = Run()
    # The chatters are the chat server's established clients: the hostile parts start once each
    # of them has had a line back.
    threads = [threading.Thread(target=chatter, args=(run, chat.port, i)) for i in range(20)]
    for t in threads:
        t.daemon = True
        t.start()
    # The arena's players for the whole run; their own check of every snapshot decides.
    play_s = max(10, int(args.minutes * 60) - 5)
    bots_log = open(os.path.join(args.out, "arena-bots.log"), "w")
    bots = subprocess.Popen([args.bots, "--mode", "arena", "--port", str(arena.port),
                             "--clients", "50", "--rate", "10", "--duration", str(play_s),
                             "--drain", "3", "--progress", "lines"],
                            stdout=bots_log, stderr=subprocess.STDOUT)
    settle = time.time() + 20
    while run.counts["chat_lines"] < 20 and time.time() < settle and not run.stop.is_set():
        time.sleep(0.1)
    hostile = []
    # The arena drops its idlers after 5 s, so they come and go between samples: 40 of them stay
    # inside the descriptor bound, 100 could not.
    for server, idle in ((chat, 100), (arena, 40)):
        hostile += [threading.Thread(target=churner, args=(run, server.port)),
                    threading.Thread(target=idlers, args=(run, server.port, idle)),
                    threading.Thread(target=garbage, args=(run, server.port))]
    for t in hostile:
        t.daemon = True
        t.start()

    start = time.time()
    end = start + args.minutes * 60
    last_row = start
    next_nonreader = start + 5
    print("soak: chat server pid %d on port %d, arena pid %d on port %d (50 bots), for %g min; "
          "bounds per server: RSS +%d MiB, descriptors +%d"
          % (chat.process.pid, chat.port, arena.process.pid, arena.port, args.minutes,
             RSS_BOUND_KB // 1024, FD_BOUND))
    print("%-6s %6s %11s %9s %11s %10s  %s" % ("server", "minute", "connections", "rss_mib",
                                                "descriptors", "overruns", "closes by reason"))
    next_sample = start + SAMPLE_S
    for part, what in AWAITED.items():
        print("soak: %s skipped: waits for %s" % (part, what))
    while time.time() < end and not run.stop.is_set():
        now = time.time()
        if now >= next_nonreader and "non-readers" not in AWAITED:
            for _ in range(2):
                threading.Thread(target=non_reader, daemon=True,
                                 args=(run, chat.port, lambda n: b"/who\n" * 200,
                                       "nonreaders")).start()
                threading.Thread(target=non_reader, daemon=True,
                                 args=(run, arena.port, arena_update, "arena_nonreaders")).start()
            next_nonreader = now + 10
        time.sleep(1)
        for server in servers:
            if server.process.poll() is not None:
                run.fail("%s: the server exited with %s" % (server.name,
                                                           server.process.returncode))
        if bots.poll() is not None and bots.returncode != 0:
            run.fail("arena: the bots failed (exit %s, see %s)" % (bots.returncode,
                                                                   bots_log.name))
        if run.stop.is_set() or time.time() < next_sample:
            continue
        next_sample += SAMPLE_S
        for server in servers:
            server.sample(run, time.time() - start)
        if time.time() - last_row >= 59:
            last_row = time.time()
            for server in servers:
                print(server.row((time.time() - start) / 60), flush=True)
    if time.time() - last_row > SAMPLE_S and not run.stop.is_set():
        for server in servers:
            print(server.row((time.time() - start) / 60), flush=True)

    run.stop.set()
    try:
        code = bots.wait(60)
        if code != 0:
            run.fail("arena: the bots failed (exit %s, see %s)" % (code, bots_log.name))
    except subprocess.TimeoutExpired:
        bots.kill()
        run.fail("arena: the bots did not finish")
    # Still answering at the end.
    for server, answers in ((chat, chat_answers), (arena, arena_answers)):
        if server.process.poll() is not None:
            continue
        try:
            if not answers(server.port):
                run.fail("%s: the server did not answer at the end" % server.name)
        except OSError as e:
            run.fail("%s: the server did not answer at the end: %s" % (server.name, e))
    for server in servers:
        server.stop(run)
    with run.lock:
        counts = dict(run.counts)
    print("soak: load: %s" % ", ".join("%s %d" % kv for kv in sorted(counts.items())))
    for server in servers:
        print("soak: %s: peak RSS %.1f MiB, peak descriptors %d, frames %d, overruns %d"
              % (server.name, server.peak["rss"] / 1024.0, server.peak["fds"],
                 server.stats["frames"], server.stats["overruns"]))
    with open(os.path.join(args.out, "arena-bots.log")) as f:
        lines = [line.rstrip() for line in f]
    # The bots' summary: what follows the blank line after their progress lines.
    summary = lines[len(lines) - lines[::-1].index(""):] if "" in lines else lines[-2:]
    for line in summary:
        print("soak: arena bots: %s" % line.strip())
    with open(os.path.join(args.out, "figures.txt"), "w") as f:
        f.write("\n".join(chat.rows + arena.rows) + "\n")
    if run.failures:
        for text in run.failures:
            print("soak: FAIL: " + text)
        return 1
    print("soak: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
