#!/usr/bin/env python3
"""The chat server's frame with many idle members.

  python3 bench/chat_idle.py --server build/release/examples/chat_server/chat_server \
      --members 10000 [--windows 3] [--cpus 0-12]

Starts the chat server on a free port (pinned with taskset to --cpus), opens --members idle
connections from client processes of at most 5,000 connections each (the descriptor limit is
per process), reads each welcome line and every notice that follows, and, once every member has
joined and the room's join notices have been delivered, quotes the room's "stats:" lines of
--windows five-second windows with no traffic at all, and the engine's own frame figures. The
members send nothing, so the figures are the frame's cost of idle connections: the tick is the
room's measure (its OnUpdate to its last callback of the frame), the engine's frame work is
everything the logic thread runs in the frame. Prints one JSON line at the end.

A member silent for a minute is closed by the server's profile: the quiet windows must end
within that minute, so --windows is at most 8.
"""
import argparse
import json
import os
import re
import selectors
import socket
import subprocess
import sys
import threading
import time

PER_PROCESS = 5000


def member_process(port, count, ready_fd):
    """Client side: opens `count` connections, reads everything, reports readiness."""
    sel = selectors.DefaultSelector()
    socks = []
    welcomed = 0
    pending = {}
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        socks.append(s)
        pending[s.fileno()] = b""
        sel.register(s, selectors.EVENT_READ)
        # Let the accepts keep up so that the listen backlog never overflows.
        if len(socks) % 200 == 0:
            welcomed += drain(sel, pending, 0.01)
    out = os.fdopen(ready_fd, "w", buffering=1)
    deadline = time.time() + 120
    while time.time() < deadline:
        welcomed += drain(sel, pending, 0.05)
        if welcomed >= count:
            break
    out.write(f"{welcomed}\n")
    # Keep reading (join notices of the other processes' members) until told to go.
    while True:
        drain(sel, pending, 0.2)
        if os.getppid() == 1:
            return


def drain(sel, pending, timeout):
    welcomed = 0
    for key, _ in sel.select(timeout):
        s = key.fileobj
        try:
            data = s.recv(65536)
        except (BlockingIOError, InterruptedError):
            continue
        except OSError:
            data = b""
        if not data:
            sel.unregister(s)
            continue
        fd = s.fileno()
        before = pending.get(fd)
        if before is not None:
            if b"\n" in before + data:
                welcomed += 1
                del pending[fd]
            else:
                pending[fd] = before + data
    return welcomed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--members", type=int, default=10000)
    ap.add_argument("--windows", type=int, default=3)
    ap.add_argument("--cpus", default="0-12")
    ap.add_argument("--bots", help="after the quiet windows, run this bots program (examples/"
                    "bots) with --bot-clients chatting players for one more window, and quote "
                    "that window and the bots' round-trip line")
    ap.add_argument("--bot-clients", type=int, default=50)
    ap.add_argument("--perf", help="also record the server with perf during the first quiet "
                    "window, into this file")
    a = ap.parse_args()
    if a.windows < 1 or a.windows > 8:
        sys.exit("--windows: 1 to 8")

    server = subprocess.Popen(["taskset", "-c", a.cpus, a.server, "--port", "0"],
                              stdout=subprocess.PIPE, text=True, bufsize=1)
    port = 0
    for line in server.stdout:
        m = re.search(r"listening on [^:]+:(\d+)", line)
        if m:
            port = int(m.group(1))
            break
    if port == 0:
        sys.exit("the server did not say where it listens")

    # The server prints a line per join and leave: read it on a thread of its own, so that a full
    # pipe never stops the server's logic thread.
    lines = []
    cond = threading.Condition()

    def reader():
        for text in server.stdout:
            with cond:
                lines.append(text)
                cond.notify_all()
        with cond:
            lines.append(None)
            cond.notify_all()

    children = []
    left = a.members
    while left > 0:
        n = min(left, PER_PROCESS)
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            server.stdout.close()
            try:
                member_process(port, n, w)
            finally:
                os._exit(0)
        os.close(w)
        children.append((pid, os.fdopen(r)))
        left -= n

    threading.Thread(target=reader, daemon=True).start()
    welcomed = sum(int(f.readline() or 0) for _, f in children)
    # Read the server until the join storm is over: a window whose line count is zero and whose
    # client count is every member; then the quiet windows.
    quiet = []
    engine = []
    started = time.time()
    seen = 0
    while time.time() - started < 300:
        with cond:
            while seen >= len(lines):
                cond.wait(1.0)
            line = lines[seen]
            seen += 1
        if line is None:
            break
        if line.startswith("engine:"):
            if quiet:
                engine.append(line.strip())
            continue
        m = re.match(r"stats: (\d+) clients, ([\d.]+) lines/s, in ([\d.]+) KB/s, out ([\d.]+) "
                     r"KB/s, tick ([\d.]+) ms avg ([\d.]+) ms max, frame ([\d.]+) ms avg "
                     r"([\d.]+) ms max", line)
        if not m:
            continue
        clients, out_kbs = int(m.group(1)), float(m.group(4))
        if quiet or (clients == a.members and out_kbs == 0.0):
            quiet.append({"clients": clients, "tick_avg_ms": float(m.group(5)),
                          "tick_max_ms": float(m.group(6)), "frame_avg_ms": float(m.group(7)),
                          "frame_max_ms": float(m.group(8))})
            if len(quiet) == 1 and a.perf:
                subprocess.run(["perf", "record", "-g", "-o", a.perf, "-p", str(server.pid),
                                "--", "sleep", "4"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
            if len(quiet) >= a.windows:
                break

    busy = []
    bots_out = ""
    if a.bots and quiet:
        bots = subprocess.Popen(["taskset", "-c", a.cpus, a.bots, "--port", str(port),
                                 "--clients", str(a.bot_clients), "--duration", "12",
                                 "--progress", "lines"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        # The windows that end while the bots send (ramp 2 s, 12 s of lines).
        deadline = time.time() + 16
        while time.time() < deadline:
            with cond:
                while seen >= len(lines) and time.time() < deadline:
                    cond.wait(0.5)
                if seen >= len(lines):
                    break
                line = lines[seen]
                seen += 1
            if line is None:
                break
            m = re.match(r"stats: (\d+) clients, ([\d.]+) lines/s.*tick ([\d.]+) ms avg "
                         r"([\d.]+) ms max", line)
            if m and float(m.group(2)) > 0:
                busy.append({"clients": int(m.group(1)), "lines_per_s": float(m.group(2)),
                             "tick_avg_ms": float(m.group(3)), "tick_max_ms": float(m.group(4))})
        bots_out = bots.communicate(timeout=60)[0]
    server.terminate()
    server.wait(timeout=60)
    for pid, f in children:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    avg = sum(q["tick_avg_ms"] for q in quiet) / len(quiet) if quiet else None
    print(json.dumps({"members": a.members, "welcomed": welcomed, "quiet_windows": quiet,
                      "tick_avg_ms": avg,
                      "us_per_idle_member": avg * 1000.0 / a.members if avg else None,
                      "engine": engine, "busy_windows": busy,
                      "bots": [l.strip() for l in bots_out.splitlines()
                               if "round trip" in l or "PASS" in l or "FAIL" in l]}))


if __name__ == "__main__":
    main()
