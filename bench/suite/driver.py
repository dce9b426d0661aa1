#!/usr/bin/env python3
"""Runs the comparison suite: starts each server pinned to the server CPU set, drives it with the
load client pinned to the client CPU set, reads the server's counters over its control channel
(stdin/stdout) and its CPU time, memory and system calls from /proc and perf, and writes the raw
results as JSON. report.py turns them into REPORT.md and the charts.

Every wait is bounded; a server that fails a step is recorded as failed and the suite goes on."""
import argparse
import json
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
L_PORTS = 64  # listening ports per server (vlt announces one connection per frame per listener)
ECHO_SIZES = [64, 1024, 16384]
ECHO_CONNS = [1, 10, 100, 1000]
LABEL_OF = {"vlt-uring": "vlt (io_uring)", "vlt-epoll": "vlt (epoll)", "asio": "Asio",
            "uv": "libuv", "event": "libevent", "epoll": "raw epoll"}
# vlt runs once per completion backend of its Linux layer: the same binary, the backend forced
# through the environment (the engine falls back to epoll where the kernel refuses io_uring).
VLT_BACKENDS = {"vlt-uring": "uring", "vlt-epoll": "epoll"}


def log(*a):
    print("[bench]", *a, file=sys.stderr, flush=True)


class Cpus:
    """Disjoint server and client CPU sets, sized so that the suite also runs on two cores."""

    def __init__(self):
        allowed = sorted(os.sched_getaffinity(0))
        n = len(allowed)
        if n >= 6:
            self.server = allowed[-2:]
            self.client = allowed[-6:-2]
        elif n >= 3:
            self.server = allowed[-1:]
            self.client = allowed[:-1]
        else:
            self.server = allowed[-1:]
            self.client = allowed[:1] if n > 1 else allowed
        self.server_s = ",".join(map(str, self.server))
        self.client_s = ",".join(map(str, self.client))


class Server:
    def __init__(self, name, binary, port, cpus, env_extra=None):
        self.name = name
        self.port = port
        env = dict(os.environ)
        if name in VLT_BACKENDS:
            env["VLT_PORT_BACKEND"] = VLT_BACKENDS[name]
        env.update(env_extra or {})
        self.proc = subprocess.Popen(
            ["taskset", "-c", cpus.server_s, binary, "--port", str(port), "--ports", str(L_PORTS)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            bufsize=1, env=env)
        self.pid = self.proc.pid
        deadline = time.time() + 10
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{name} exited at start-up ({self.proc.returncode})")
            if listening_ports(port, L_PORTS):
                return
            time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"{name} did not listen within 10 s")

    def ctl(self, cmd, timeout=5.0):
        if self.proc.poll() is not None:
            raise RuntimeError(f"{self.name} died")
        self.proc.stdin.write(cmd + "\n")
        self.proc.stdin.flush()
        # The reply is one line; the server answers from its own control thread.
        import select
        r, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not r:
            raise RuntimeError(f"{self.name}: no answer to {cmd}")
        line = self.proc.stdout.readline()
        line = line.strip()
        if line.startswith("{"):
            return json.loads(line)
        return int(line) if line.isdigit() else line

    def cpu(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime + stime

    def status(self, key):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        return 0

    def pss(self):
        try:
            with open(f"/proc/{self.pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        return int(line.split()[1]) * 1024
        except OSError:
            pass
        return 0

    def threads(self):
        return len(os.listdir(f"/proc/{self.pid}/task"))

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
            except (BrokenPipeError, OSError):
                pass
            try:
                self.proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def listening_ports(base, count):
    want = {base + i for i in range(count)}
    seen = set()
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            parts = line.split()
            if parts[3] == "0A":
                seen.add(int(parts[1].split(":")[1], 16))
    return want <= seen


def tcp_mem_bytes():
    """Kernel memory of TCP sockets, machine-wide (pages from /proc/net/sockstat)."""
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                p = line.split()
                return int(p[p.index("mem") + 1]) * PAGE
    return 0


def socket_kernel_bytes(base, count):
    """Kernel buffer memory of the server-side sockets on ports base..base+count-1 (ss -tm):
    receive allocation + send queue + forward allocation, summed; None when ss is missing."""
    if not shutil.which("ss"):
        return None
    flt = f"( sport >= :{base} and sport <= :{base + count - 1} )"
    try:
        out = subprocess.run(["ss", "-tmnH", "state", "established", flt], capture_output=True,
                             text=True, timeout=30).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    total = 0
    import re
    for m in re.finditer(r"skmem:\(([^)]*)\)", out):
        f = {}
        for item in m.group(1).split(","):
            k = re.match(r"([a-z]+)(\d+)", item)
            if k:
                f[k.group(1)] = int(k.group(2))
        total += f.get("r", 0) + f.get("w", 0) + f.get("f", 0)
    return total


class Perf:
    """Counts a process's system calls and context switches with perf's tracepoints, when perf
    works here. With `seconds`, over a window of perf's own (it counts while a `sleep` of that
    length runs), so that a rate divides by the time counted; without, from the attach to stop().
    """
    ok = None

    def __init__(self, pid, seconds=None):
        self.proc = None
        self.seconds = seconds
        if Perf.ok is None:
            Perf.ok = shutil.which("perf") is not None and subprocess.run(
                ["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "true"],
                capture_output=True).returncode == 0
        if Perf.ok:
            cmd = ["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter,context-switches", "-p",
                   str(pid)]
            if seconds is not None:
                cmd += ["--", "sleep", str(seconds)]
            self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                         text=True)
            if seconds is None:
                time.sleep(0.15)  # attach

    def stop(self):
        if not self.proc:
            return None
        if self.seconds is None:
            self.proc.send_signal(2)
        try:
            _, err = self.proc.communicate(timeout=5 + (self.seconds or 0))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return None
        self.switches = None
        calls = None
        for line in err.splitlines():
            p = line.split(",")
            try:
                if len(p) > 2 and "raw_syscalls" in line:
                    calls = int(p[0])
                elif len(p) > 2 and "context-switches" in line:
                    self.switches = int(p[0])
            except ValueError:
                pass
        return calls


def split(n, parts):
    parts = max(1, min(parts, n))
    base, extra = divmod(n, parts)
    return [base + (1 if i < extra else 0) for i in range(parts)]


def run_clients(cpus, client_bin, mode, port, conns, args, timeout, procs=None, stdin_lines=None):
    """Runs `conns` connections of one mode over several client processes; returns their JSON."""
    nproc = procs or min(len(cpus.client), conns)
    counts = split(conns, nproc)
    ps = []
    for i, c in enumerate(counts):
        cmd = ["taskset", "-c", cpus.client_s, client_bin, mode, "--port", str(port), "--ports",
               str(L_PORTS), "--conns", str(c), "--index", str(i)] + [str(a) for a in args]
        ps.append(subprocess.Popen(cmd, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, text=True))
    out = []
    for p in ps:
        try:
            o, _ = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            o, _ = p.communicate()
        lines = [l for l in o.splitlines() if l.startswith("{")]
        out.append(json.loads(lines[-1]) if lines else {"error": "no output"})
    return out


class Suite:
    def __init__(self, a):
        self.a = a
        self.cpus = Cpus()
        self.bin = a.bindir
        self.client = os.path.join(self.bin, "vb_client")
        self.servers = {}
        for name in ["vlt-uring", "vlt-epoll", "asio", "uv", "event", "epoll"]:
            path = os.path.join(self.bin, f"vb_server_{name.split('-')[0]}")
            if os.path.exists(path):
                self.servers[name] = path
        # Below the ephemeral range (32768 up), where client sockets could take a listening port.
        self.port = 10000 + random.randrange(0, 100) * 100
        self.res = {"machine": machine(), "cpus": {"server": self.cpus.server,
                                                    "client": self.cpus.client},
                    "quick": a.quick, "servers": list(self.servers), "rounds": [],
                    "single": {}, "notes": []}
        q = a.quick
        self.echo_dur = 0.15 if q else 0.2
        self.echo_warm = 0.05
        self.game_dur = 1.2 if q else 1.4
        self.rounds = 1 if q else a.rounds

    def next_port(self):
        self.port += L_PORTS + 6
        if self.port > 32000:
            self.port = 10000
        return self.port

    def start(self, name, env_extra=None):
        return Server(name, self.servers[name], self.next_port(), self.cpus, env_extra)

    # ---- benchmark 1: streaming echo (and the lockstep variant) ----
    def echo_point(self, s, size, conns, with_perf):
        st0 = s.ctl("stats")
        c0 = s.cpu()
        perf = Perf(s.pid) if with_perf else None
        t0 = time.time()
        outs = run_clients(self.cpus, self.client, "echo", s.port, conns,
                           ["--size", size, "--duration", self.echo_dur, "--warmup",
                            self.echo_warm], timeout=40)
        wall = time.time() - t0
        sys_calls = perf.stop() if perf else None
        c1 = s.cpu()
        st1 = s.ctl("stats")
        err = [o for o in outs if "error" in o]
        bytes_in = st1["bytes_in"] - st0["bytes_in"]
        row = {"size": size, "conns": conns, "wall": wall,
               "mbps": sum(o.get("mbps", 0) for o in outs) if not err else None,
               "cpu_s": c1 - c0, "server_bytes": bytes_in,
               "cpu_s_per_gb": (c1 - c0) / (2 * bytes_in / 1e9) if bytes_in else None,
               "errors": err[:1]}
        if sys_calls is not None and bytes_in:
            row["syscalls_per_msg"] = sys_calls / (bytes_in / size)
        if err:
            # A stalled point leaves work queued in the server: let it drain (bounded) so that
            # the next point's CPU time is its own.
            row["drain_s"] = self.settle(s, 3.0)
        return row

    def echo(self, s, with_perf):
        rows = []
        for size in ECHO_SIZES:
            for conns in ECHO_CONNS:
                rows.append(self.echo_point(s, size, conns, with_perf))
        if not with_perf:  # the lockstep variant runs in the first round only
            return {"rows": rows, "pingpong_rt_per_s": None, "peak_rss": s.status("VmHWM")}
        # Lockstep ping-pong: one message in flight.
        outs = run_clients(self.cpus, self.client, "echo", s.port, 1,
                           ["--size", 64, "--duration", 0.5,
                            "--warmup", 0.1, "--lockstep", 1], timeout=30)
        pp = outs[0].get("round_trips_per_s")
        return {"rows": rows, "pingpong_rt_per_s": pp, "peak_rss": s.status("VmHWM")}

    def settle(self, s, limit):
        """Waits until every connection is announced closed and the server's CPU time stops
        growing; returns the seconds waited."""
        t0 = time.time()
        while time.time() - t0 < limit:
            st = s.ctl("stats")
            c0 = s.cpu()
            time.sleep(0.1)
            if st["disconnected"] >= st["connected"] and s.cpu() - c0 < 0.02:
                break
        return time.time() - t0

    # ---- benchmark 2: game tick at N clients ----
    def game(self, s, n, k=1, frag=0, duration=None, with_perf=False):
        duration = duration or self.game_dur
        warm = 0.5 + n / 1500.0
        s.ctl("reset")
        st0 = s.ctl("stats")
        procs = min(len(self.cpus.client), max(1, (n + 499) // 500))
        # Counters are read over the measured part only: the client warms up first.
        clients = [subprocess.Popen(
            ["taskset", "-c", self.cpus.client_s, self.client, "game", "--port", str(s.port),
             "--ports", str(L_PORTS), "--conns", str(c), "--index", str(i), "--duration",
             str(duration), "--warmup", str(warm), "--k", str(k), "--frag", str(frag)],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
            for i, c in enumerate(split(n, procs))]
        time.sleep(warm + 0.3)
        s.ctl("reset")
        c0 = s.cpu()
        stm = s.ctl("stats")
        window = max(0.2, duration - 0.6)
        # perf counts over its own window of the same length: counted from its attach to a stop
        # signal, a window this short came out a tenth to a fifth high.
        perf = Perf(s.pid, window) if with_perf else None
        t0 = time.time()
        time.sleep(window)
        sys_calls = perf.stop() if perf else None
        c1 = s.cpu()
        t1 = time.time()
        st1 = s.ctl("stats")
        outs = []
        for p in clients:
            try:
                o, _ = p.communicate(timeout=duration + warm + 30)
            except subprocess.TimeoutExpired:
                p.kill()
                o, _ = p.communicate()
            lines = [l for l in o.splitlines() if l.startswith("{")]
            outs.append(json.loads(lines[-1]) if lines else {"error": "no output"})
        snaps = sum(o.get("snapshots", 0) for o in outs)
        secs = max((o.get("seconds", 0) for o in outs), default=0) or 1
        per_client_hz = snaps / secs / n
        age_first = max((o.get("age_p99_first_ms", 0) for o in outs), default=0)
        age_second = max((o.get("age_p99_second_ms", 0) for o in outs), default=0)
        frames = st1["periods"] or 1
        r = {"n": n, "k": k, "frag": frag, "cpu_s": c1 - c0, "window_s": t1 - t0,
             "cpu_us_per_client_s": (c1 - c0) * 1e6 / (n * (t1 - t0)),
             "work_p99_ms": st1["work_p99_us"] / 1e3, "work_p50_ms": st1["work_p50_us"] / 1e3,
             "overrun_pct": 100.0 * st1["overruns"] / frames,
             "period_mean_ms": st1["period_mean_us"] / 1e3,
             "period_dev_p99_ms": st1["period_dev_p99_us"] / 1e3,
             "drift_ms_per_min": st1["drift_ms"] * 60 / st1["clock_span_s"]
             if st1["clock_span_s"] else None,
             "per_client_hz": per_client_hz, "age_p99_first_ms": age_first,
             "age_p99_second_ms": age_second, "game_clients": stm["game_clients"],
             "bytes_out": st1["bytes_out"] - stm["bytes_out"],
             "errors": [o for o in outs if "error" in o][:1]}
        if sys_calls is not None:
            ticks = perf.seconds * 30.0
            r["syscalls_per_client_tick"] = sys_calls / (n * ticks)
            if perf.switches is not None:
                r["ctxsw_per_client_tick"] = perf.switches / (n * ticks)
        r["ok"] = (r["work_p99_ms"] < 33.3 and r["overrun_pct"] < 0.1 and
                   per_client_hz > 28.5 and age_second < 100 and
                   age_second <= 1.5 * age_first + 10 and not r["errors"])
        return r

    # ---- benchmark 8: broadcast, one 1 KiB snapshot to every client every frame ----
    def broadcast(self):
        """Every server at N = 1000 and 4000 (quick: vlt and raw epoll at 1000); vlt once with a
        Send per client, once with one shared payload per frame (VB_SEND=payload), when the
        engine makes payloads, and once sending nothing (VB_SEND=none): the same clients and
        inputs, so that the difference is the frame's sending part."""
        ns = [1000] if self.a.quick else [1000, 4000]
        variants = []
        for name in self.servers:
            if self.a.quick and not (name in VLT_BACKENDS or name == "epoll"):
                continue
            variants.append((name, "send", None))
            if name in VLT_BACKENDS:
                variants.append((name, "payload", {"VB_SEND": "payload"}))
                variants.append((name, "none", {"VB_SEND": "none"}))
        out = {}
        for name, how, env in variants:
            def one():
                rows = []
                for n in ns:
                    s = self.start(name, env)
                    try:
                        rows.append(self.game(s, n, k=1, frag=1024))
                    finally:
                        s.stop()
                return rows
            try:
                out[f"{name} {how}"] = one()
            except RuntimeError as e:
                # Status 3 at start-up: the engine makes no payloads yet.
                out[f"{name} {how}"] = {"error": "no payloads in this engine"
                                        if "(3)" in str(e) else str(e)}
                log(f"broadcast {name} {how}: {e}")
        return out

    # ---- benchmark 4: connection storm ----
    def storm(self, s, total=10000, procs=2, ports=L_PORTS):
        # Closes of earlier connections must all be announced before counting starts.
        limit = time.time() + 10
        base = s.ctl("stats")
        while time.time() < limit and base["disconnected"] < base["connected"]:
            time.sleep(0.05)
            base = s.ctl("stats")
        counts = split(total, procs)
        clients = [subprocess.Popen(
            ["taskset", "-c", self.cpus.client_s, self.client, "storm", "--port", str(s.port),
             "--ports", str(ports), "--conns", str(c), "--index", str(i)],
            stdout=subprocess.PIPE, stdin=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            bufsize=1) for i, c in enumerate(counts)]
        firsts = []
        for p in clients:
            line = p.stdout.readline()
            firsts.append(json.loads(line) if line.startswith("{") else {})
        # Wait for the server's connected callbacks (bounded).
        want = base["connected"] + total
        limit = time.time() + (total / 500.0 + 15)
        while time.time() < limit and s.ctl("stats")["connected"] < want:
            time.sleep(0.05)
        got = s.ctl("stats")["connected"] - base["connected"]
        t_first = min((f.get("first_connect_ns", 0) for f in firsts if f), default=0)
        t_nth = s.ctl(f"conn_time {want}") if got >= total else 0
        for p in clients:
            p.stdin.write("close\n")
            p.stdin.flush()
        closes = []
        for p in clients:
            try:
                o, _ = p.communicate(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                o, _ = p.communicate()
            lines = [l for l in o.splitlines() if l.startswith("{")]
            closes.append(json.loads(lines[-1]) if lines else {})
        dwant = base["disconnected"] + total
        limit = time.time() + 20
        while time.time() < limit and s.ctl("stats")["disconnected"] < dwant:
            time.sleep(0.05)
        dgot = s.ctl("stats")["disconnected"] - base["disconnected"]
        t_close = min((c.get("close_start_ns", 0) for c in closes if c), default=0)
        t_dlast = s.ctl(f"disc_time {dwant}") if dgot >= total else 0
        client_done = max((f.get("all_connected_ns", 0) for f in firsts if f), default=0)
        return {"total": total, "connected": got, "disconnected": dgot,
                "connect_s": (t_nth - t_first) / 1e9 if t_nth and t_first else None,
                "client_connect_s": (client_done - t_first) / 1e9 if t_first else None,
                "disconnect_s": (t_dlast - t_close) / 1e9 if t_dlast and t_close else None}

    # ---- benchmark 3: idle connections ----
    def idle(self, s, total=10000, procs=2):
        time.sleep(0.2)
        rss0, pss0 = s.status("VmRSS"), s.pss()
        counts = split(total, procs)
        clients = [subprocess.Popen(
            ["taskset", "-c", self.cpus.client_s, self.client, "idle", "--port", str(s.port),
             "--ports", str(L_PORTS), "--conns", str(c), "--index", str(i)],
            stdout=subprocess.PIPE, stdin=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            bufsize=1) for i, c in enumerate(counts)]
        res = {"total": total}
        ok = True
        for phase in ["hello", "4k"]:
            if phase == "4k":
                for p in clients:
                    p.stdin.write("4k\n")
                    p.stdin.flush()
            for p in clients:
                line = p.stdout.readline()
                ok = ok and line.startswith("{") and json.loads(line).get("ok") == 1
            time.sleep(0.3)
            res[phase] = {"ok": ok,
                          "rss_per_conn": (s.status("VmRSS") - rss0) / total,
                          "pss_per_conn": (s.pss() - pss0) / total,
                          "kernel_tcp_per_conn": (socket_kernel_bytes(s.port, L_PORTS) or 0)
                          / total}
        for p in clients:
            try:
                p.stdin.write("close\n")
                p.stdin.flush()
                p.communicate(timeout=20)
            except Exception:
                p.kill()
        return res

    # ---- benchmark 5: request/response latency under game load ----
    def rr(self, s, n_clients, bg_n, duration):
        bg = [subprocess.Popen(
            ["taskset", "-c", self.cpus.client_s, self.client, "game", "--port", str(s.port),
             "--ports", str(L_PORTS), "--conns", str(c), "--index", str(i), "--duration",
             str(duration + 2), "--warmup", "0.5"],
            stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for i, c in enumerate(split(bg_n, 2))]
        time.sleep(0.5 + bg_n / 1500.0)
        outs = run_clients(self.cpus, self.client, "rr", s.port, n_clients,
                           ["--rate", 10, "--duration", duration, "--warmup",
                            0.3 + n_clients / 1500.0], timeout=duration + 30,
                           procs=min(2, n_clients))
        for p in bg:
            try:
                p.wait(timeout=duration + 20)
            except subprocess.TimeoutExpired:
                p.kill()
        keys = ["p50_us", "p99_us", "p999_us", "max_us"]
        good = [o for o in outs if "error" not in o]
        r = {"clients": n_clients, "bg": bg_n,
             "answers": sum(o.get("answers", 0) for o in good),
             "requests": sum(o.get("requests", 0) for o in good)}
        for k in keys:  # the worst process's figure: histograms are not merged across processes
            r[k] = max((o.get(k, 0) for o in good), default=None)
        return r

    # ---- profiles of the places where servers differ ----
    def profiles(self):
        out = {}
        for name in [n for n in ["vlt-uring", "vlt-epoll", "epoll"] if n in self.servers]:
            for size, conns in ([(1024, 100), (64, 1000)] if name.startswith("vlt") else []):
                s = self.start(name)
                cl = []
                try:
                    cl = [subprocess.Popen(
                        ["taskset", "-c", self.cpus.client_s, self.client, "echo", "--port",
                         str(s.port), "--ports", str(L_PORTS), "--conns", str(c), "--index",
                         str(i), "--size", str(size), "--duration", "3", "--warmup", "0.2"],
                        stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
                        for i, c in enumerate(split(conns, len(self.cpus.client)))]
                    time.sleep(1.5)
                    rec, data = perf_profile(s.pid, 2)
                    out[f"{LABEL_OF[name]}: echo {size} B x {conns} connections"] = \
                        perf_top(rec, data)
                finally:
                    for p in cl:
                        p.kill()
                        p.wait()
                    s.stop()
            s = self.start(name)
            try:
                procs = min(len(self.cpus.client), 2)
                cl = [subprocess.Popen(
                    ["taskset", "-c", self.cpus.client_s, self.client, "game", "--port",
                     str(s.port), "--ports", str(L_PORTS), "--conns", str(c), "--index", str(i),
                     "--duration", "4", "--warmup", "1.2"], stdout=subprocess.DEVNULL,
                    stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    for i, c in enumerate(split(1000, procs))]
                time.sleep(1.5)
                rec, data = perf_profile(s.pid, 1.5)
                out[f"{LABEL_OF[name]}: game tick N = 1000"] = perf_top(rec, data)
                out[f"{LABEL_OF[name]}: game tick N = 1000, system calls by name over 1 s "
                    "(strace -c; strace slows the server, the counts stay)"] = \
                    strace_counts(s.pid, 1)
                for p in cl:
                    p.wait(timeout=30)
            finally:
                s.stop()
        return out

    # ---- the run ----
    def guarded(self, what, fn):
        try:
            return fn()
        except Exception as e:  # one server's failure must not end the suite
            log(f"{what}: {e}")
            return {"error": str(e)}

    def run(self):
        names = list(self.servers)
        t_start = time.time()
        log(f"servers: {names}; server CPUs {self.cpus.server_s}, client CPUs {self.cpus.client_s}")
        # Warm-up: one short echo and game run per server (page cache, CPU frequency).
        for name in names:
            def warm():
                s = self.start(name)
                try:
                    run_clients(self.cpus, self.client, "echo", s.port, 10,
                                ["--size", 1024, "--duration", 0.2, "--warmup", 0.1], timeout=20)
                finally:
                    s.stop()
            self.guarded(f"warm-up {name}", warm)
        for rnd in range(self.rounds):
            order = names[:]
            random.shuffle(order)
            log(f"round {rnd + 1}/{self.rounds}: {order}")
            rr = {}
            for name in order:
                def one():
                    s = self.start(name)
                    try:
                        out = {"threads": s.threads()}
                        out["echo"] = self.echo(s, with_perf=(rnd == 0))
                        out["game1000"] = self.game(s, 1000)
                        # The system calls in a point of their own, every round: perf's cost
                        # stays out of the CPU figures, and the count is a median over rounds
                        # (a single point lands on one of two wake-up patterns, a sixth apart).
                        out["game1000_calls"] = self.game(s, 1000, with_perf=True)
                        out["storm"] = self.storm(s)
                    finally:
                        s.stop()
                    if name in VLT_BACKENDS:
                        # The streaming point again with the receive settings a streaming host
                        # picks: direct delivery on the I/O workers, 16 KiB receive buffers.
                        s = self.start(name, {"VB_RECV_DELIVERY": "1", "VB_RECV_CLASS": "3"})
                        try:
                            out["echo_direct16k"] = self.echo_point(s, 16384, 100, False)
                        finally:
                            s.stop()
                    return out
                rr[name] = self.guarded(f"round {rnd + 1} {name}", one)
            self.res["rounds"].append(rr)
            log(f"  {time.time() - t_start:.0f} s")
        single = self.res["single"]
        # N_max search (one pass): doubling from 250 until a criterion fails.
        steps = [250, 1000] if self.a.quick else [250, 1000, 2000, 4000, 8000, 16000]
        for name in names:
            def search():
                out = []
                for n in steps:
                    s = self.start(name)
                    try:
                        r = self.game(s, n, with_perf=False)
                    finally:
                        s.stop()
                    out.append(r)
                    if not r["ok"]:
                        break
                return out
            single.setdefault("nmax", {})[name] = self.guarded(f"nmax {name}", search)
        log(f"  {time.time() - t_start:.0f} s")
        # Tick accuracy: 0, 50 and 100 % of N_max, and 50 % with a CPU hog on the server CPUs.
        for name in names:
            def ticks():
                srch = single["nmax"].get(name)
                nmax = max([r["n"] for r in srch if r.get("ok")], default=250) \
                    if isinstance(srch, list) else 250
                out = []
                for label, n, hog in [("idle", 0, False), ("50%", nmax // 2, False),
                                      ("100%", nmax, False), ("50% + hog", nmax // 2, True)]:
                    if label == "100%" and isinstance(srch, list):
                        # The search measured this point already, with the same window.
                        r = dict(next(p for p in srch if p["n"] == nmax))
                        r["label"] = label
                        out.append(r)
                        continue
                    s = self.start(name)
                    hogs = []
                    try:
                        if hog:
                            hogs = [subprocess.Popen(["taskset", "-c", self.cpus.server_s,
                                                      sys.executable, "-c",
                                                      "import time\nt=time.time()+30\n"
                                                      "while time.time()<t: pass"])
                                    for _ in self.cpus.server]
                        if n > 0:
                            r = self.game(s, n, duration=self.game_dur)
                        else:
                            s.ctl("reset")
                            c0, t0 = s.cpu(), time.time()
                            # Long enough for the CPU clock's 10 ms ticks to resolve 1 %.
                            time.sleep(self.game_dur if self.a.quick else 5.0)
                            c1, t1 = s.cpu(), time.time()
                            st = s.ctl("stats")
                            r = {"n": 0, "idle_cpu_pct": 100.0 * (c1 - c0) / (t1 - t0),
                                 "period_mean_ms": st["period_mean_us"] / 1e3,
                                 "period_dev_p99_ms": st["period_dev_p99_us"] / 1e3,
                                 "drift_ms_per_min": st["drift_ms"] * 60 / st["clock_span_s"]
                                 if st["clock_span_s"] else None,
                                 "overrun_pct": 100.0 * st["overruns"] / max(1, st["periods"])}
                    finally:
                        for h in hogs:
                            h.kill()
                            h.wait()
                        s.stop()
                    r["label"] = label
                    out.append(r)
                return out
            single.setdefault("ticks", {})[name] = self.guarded(f"ticks {name}", ticks)
        log(f"  {time.time() - t_start:.0f} s")
        # Idle connections, latency under load, gathered send: one server process each.
        for name in names:
            def rest():
                out = {}
                s = self.start(name)
                try:
                    # The cost of one announcement per frame, plainly: one listening port.
                    out["storm1"] = self.storm(s, total=150, procs=1, ports=1)
                    out["idle"] = self.idle(s, total=2000 if self.a.quick else 10000)
                finally:
                    s.stop()
                lat = []
                for n in ([1, 100] if self.a.quick else [1, 100, 1000]):
                    s = self.start(name)
                    try:
                        lat.append(self.rr(s, n, 250 if self.a.quick else 1000, 1.0))
                    finally:
                        s.stop()
                out["rr"] = lat
                gv = []
                for k in [1, 16]:
                    s = self.start(name)
                    try:
                        gv.append(self.game(s, 200, k=k, frag=256, duration=1.0,
                                            with_perf=True))
                    finally:
                        s.stop()
                out["gather"] = gv
                return out
            single.setdefault("rest", {})[name] = self.guarded(f"rest {name}", rest)
        single["broadcast"] = self.guarded("broadcast", self.broadcast)
        log(f"  {time.time() - t_start:.0f} s")
        if not self.a.quick and Perf.ok:
            single["profile"] = self.guarded("profile", self.profiles)
        self.res["elapsed_s"] = time.time() - t_start
        log(f"done in {self.res['elapsed_s']:.0f} s")
        return self.res


def perf_profile(pid, seconds):
    """Samples a process's threads on CPU (software clock) and returns the top symbols."""
    data = f"/tmp/vb_perf_{pid}.data"
    rec = subprocess.Popen(["perf", "record", "-q", "-F", "2000", "-e", "cpu-clock", "-g", "-p",
                            str(pid), "-o", data, "--", "sleep", str(seconds)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return rec, data


def perf_top(rec, data, limit=16):
    """Share of samples per binary, then the top symbols."""
    import re
    try:
        rec.wait(timeout=30)
        text = []
        for sort, lim, pct in [("dso", 8, "0.5"), ("dso,symbol", limit, "1.0")]:
            rep = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "-g",
                                  "none", "--sort", sort, "--percent-limit", pct],
                                 capture_output=True, text=True, timeout=60)
            lines = [re.sub(r"(\s+-)+\s*$", "", l) for l in rep.stdout.splitlines()
                     if l.strip() and not l.startswith("#")]
            text.append(f"-- by {sort} --")
            text.extend(lines[:lim])
        return "\n".join(text)
    except (OSError, subprocess.SubprocessError) as e:
        return f"perf failed: {e}"
    finally:
        if os.path.exists(data):
            os.remove(data)


def strace_counts(pid, seconds, limit=12):
    """System calls by name of every thread of a process over a window (strace -c)."""
    if not shutil.which("strace"):
        return "strace not available"
    tids = os.listdir(f"/proc/{pid}/task")
    out = f"/tmp/vb_strace_{pid}.txt"
    args = ["timeout", "-s", "INT", str(seconds), "strace", "-c", "-f", "-o", out]
    for t in tids:
        args += ["-p", t]
    subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=seconds + 20)
    try:
        with open(out) as f:
            lines = f.read().splitlines()
        os.remove(out)
    except OSError:
        return "strace gave no output"
    return "\n".join(lines[:limit + 2] + [l for l in lines if "total" in l])


def machine():
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"cpu": model, "cores": os.cpu_count(), "kernel": os.uname().release,
            "load": os.getloadavg()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bindir", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()
    res = Suite(a).run()
    with open(a.out, "w") as f:
        json.dump(res, f, indent=1)


if __name__ == "__main__":
    main()
