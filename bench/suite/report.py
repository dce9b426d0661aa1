#!/usr/bin/env python3
"""Turns the driver's JSON into REPORT.md (tables) and PNG charts made with gnuplot."""
import argparse
import json
import os
import statistics
import subprocess
import time

PEERS = ["asio", "uv", "event", "epoll"]
LABEL = {"vlt": "vlt", "vlt-uring": "vlt (io_uring)", "vlt-epoll": "vlt (epoll)", "asio": "Asio",
         "uv": "libuv", "event": "libevent", "epoll": "raw epoll"}


def med(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def fmt(x, nd=2):
    if x is None:
        return "–"
    if isinstance(x, str):
        return x
    if abs(x) >= 1000:
        return f"{x:,.0f}"
    if abs(x) >= 100:
        return f"{x:.0f}"
    return f"{x:.{nd}f}"


def ratio_cell(rs):
    """Median of per-round ratios with min and max."""
    rs = [r for r in rs if r is not None]
    if not rs:
        return "–"
    return f"{statistics.median(rs):.2f} [{min(rs):.2f}–{max(rs):.2f}]"


def value_cell(xs, nd):
    """Median over rounds with min and max (just the value when there is one)."""
    xs = [x for x in xs if x is not None]
    if not xs:
        return "–"
    if len(xs) == 1:
        return fmt(xs[0], nd)
    return f"{fmt(med(xs), nd)} [{fmt(min(xs), nd)}–{fmt(max(xs), nd)}]"


class Report:
    def __init__(self, res, outdir):
        self.r = res
        self.out = outdir
        self.servers = res["servers"]
        self.peers = [p for p in PEERS if p in self.servers]
        # The vlt figure that ratios and comparisons use: its io_uring run where there is one
        # (results of older runs name a single "vlt").
        self.vlt = next((v for v in ["vlt-uring", "vlt", "vlt-epoll"] if v in self.servers), "vlt")
        self.has_vlt = self.vlt in self.servers
        self.lines = []
        self.charts = []

    def w(self, s=""):
        self.lines.append(s)

    def per_round(self, name, fn):
        vals = []
        for rnd in self.r["rounds"]:
            d = rnd.get(name)
            try:
                vals.append(fn(d) if d and "error" not in d else None)
            except (KeyError, TypeError, IndexError, ZeroDivisionError):
                vals.append(None)
        return vals

    def ratios(self, fn, peer):
        a = self.per_round(self.vlt, fn)
        b = self.per_round(peer, fn)
        return [x / y if x is not None and y else None for x, y in zip(a, b)]

    def table(self, head, rows):
        self.w("| " + " | ".join(head) + " |")
        self.w("|" + "---|" * len(head))
        for row in rows:
            self.w("| " + " | ".join(row) + " |")
        self.w()

    # ---- charts ----
    def bar_chart(self, fname, title, ylabel, cats, series, log=False):
        """Clustered bars: cats on x, one bar per series (name -> list of values)."""
        series = {k: v for k, v in series.items() if any(x is not None for x in v)}
        if not series:
            return None
        data = os.path.join(self.out, fname + ".dat")
        with open(data, "w") as f:
            f.write("cat " + " ".join(LABEL.get(s, s).replace(" ", "_") for s in series) + "\n")
            for i, c in enumerate(cats):
                vals = [series[s][i] for s in series]
                f.write(f'"{c}" ' + " ".join("NaN" if v is None else f"{v:.6g}" for v in vals)
                        + "\n")
        png = os.path.join(self.out, fname + ".png")
        n = len(series)
        plot = ", ".join(f"'{data}' using {i + 2}:xtic(1) title columnhead" for i in range(n))
        script = f"""
set terminal pngcairo size 1100,480 font 'sans,10' noenhanced
set output '{png}'
set title '{title}'
set ylabel '{ylabel}'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set xtics rotate by -30
set key outside right top
set grid ytics
{"set logscale y" if log else "set yrange [0:*]"}
plot {plot}
"""
        try:
            subprocess.run(["gnuplot"], input=script, text=True, check=True, timeout=30,
                           capture_output=True)
            os.remove(data)
            self.charts.append(fname + ".png")
            return fname + ".png"
        except (OSError, subprocess.SubprocessError) as e:
            self.w(f"(chart {fname} not drawn: {e})")
            return None

    # ---- sections ----
    def header(self):
        r = self.r
        m = r["machine"]
        self.w("# vlt against its peers: benchmark report")
        self.w()
        self.w(f"Written by `bench/run{' --quick' if r['quick'] else ''}` on "
               f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; the suite ran for "
               f"{r.get('elapsed_s', 0):.0f} s.")
        self.w()
        self.w(f"- Machine: {m['cpu']}, {m['cores']} processors, Linux {m['kernel']}; "
               f"load average at start {m['load'][0]:.1f} (the machine is shared: other jobs ran "
               "beside the suite, so single figures carry noise; the ratios are medians over rounds).")
        self.w(f"- Server CPU set {r['cpus']['server']}, client CPU set {r['cpus']['client']} "
               "(taskset, disjoint). Every peer runs one event loop per processor of its set; vlt "
               "sizes its worker pool from the same affinity mask.")
        self.w(f"- Servers measured: {', '.join(LABEL[s] for s in self.servers)}."
               + ("" if self.has_vlt else " **vlt was not built, so no ratios can be given.**"))
        self.w(f"- Rounds: {len(r['rounds'])} (each runs every server once, in shuffled order, "
               "after one warm-up run per server). Benchmarks 1, 2 (N = 1000) and 4 run in every "
               "round; the N_max search, tick accuracy, idle connections, latency and gathered "
               "send run once per server.")
        self.w("- Every server listens on the same 64 loopback ports and the client spreads its "
               "connections over them: vlt announces one accepted connection per frame per "
               "listener, so one port would cap it at 30 connections per second (benchmark 4 "
               "gives that figure).")
        self.w("- Durations are cut to fit the 10-minute budget: echo points measure "
               f"{'0.15' if r['quick'] else '0.2'} s each, game-tick points "
               f"{'1.2' if r['quick'] else '1.4'} s (not 60 s), so 'stable send queues' means "
               "stable over that window.")
        self.w("- CPU time is user + system of the server process from /proc/<pid>/stat "
               "(10 ms ticks); system calls are counted with `perf stat -e "
               "raw_syscalls:sys_enter -p <pid>`: for the echo in the first round only, so that "
               "perf's cost stays out of the other rounds; for the game tick in a point of its own "
               "after the CPU point of every round (median [min–max] over rounds), over a window "
               "of perf's own (`-- sleep <window>`), the figure's divisor.")
        self.w()

    def headline(self):
        if not self.has_vlt:
            return
        self.w("## Headline: vlt / peer, median over rounds [min–max]")
        self.w()
        self.w("Above 1 means vlt has more of it: better for MB/s, worse for CPU time and "
               "connect time.")
        self.w()
        metrics = [
            ("echo 1 KiB x 100 conns, MB/s", lambda d: row(d, 1024, 100)["mbps"]),
            ("echo 16 KiB x 1000 conns, MB/s", lambda d: row(d, 16384, 1000)["mbps"]),
            ("echo 1 KiB x 100 conns, CPU s/GB", lambda d: row(d, 1024, 100)["cpu_s_per_gb"]),
            ("echo 16 KiB x 1 conn, MB/s", lambda d: row(d, 16384, 1)["mbps"]),
            ("game N=1000, CPU us per client-s", lambda d: d["game1000"]["cpu_us_per_client_s"]),
            ("storm 10,000: first connect to last connected", lambda d: d["storm"]["connect_s"]),
            ("storm 10,000: close to last disconnected", lambda d: d["storm"]["disconnect_s"]),
        ]
        rows = []
        for label, fn in metrics:
            rows.append([label] + [ratio_cell(self.ratios(fn, p)) for p in self.peers])
        self.table(["metric"] + [LABEL[p] for p in self.peers], rows)

    def echo(self):
        self.w("## 1. Streaming echo")
        self.w()
        self.w("Each connection keeps up to 256 KiB in flight; the client writes one message per "
               "send call. Figures are medians over rounds; the ratio column is vlt / the named "
               "peer, median [min–max] of the per-round ratios.")
        self.w()
        cats, mb, cpu = [], {s: [] for s in self.servers}, {s: [] for s in self.servers}
        rows = []
        for size in [64, 1024, 16384]:
            for conns in [1, 10, 100, 1000]:
                cat = f"{size if size < 1024 else str(size // 1024) + 'K'}B x{conns}"
                cats.append(cat)
                cells = [cat]
                for s in self.servers:
                    m = med(self.per_round(s, lambda d: row(d, size, conns)["mbps"]))
                    c = med(self.per_round(s, lambda d: row(d, size, conns)["cpu_s_per_gb"]))
                    stalls = sum(1 for e in self.per_round(
                        s, lambda d: row(d, size, conns)["errors"]) if e)
                    mb[s].append(m)
                    cpu[s].append(c)
                    cell = f"{fmt(m, 1)} / {fmt(c, 2)}"
                    if stalls:
                        cell += f" (stalled in {stalls} of {len(self.r['rounds'])} rounds)"
                    cells.append(cell)
                if self.has_vlt:
                    for p in self.peers:
                        cells.append(ratio_cell(self.ratios(
                            lambda d: row(d, size, conns)["mbps"], p)))
                rows.append(cells)
        head = ["config"] + [f"{LABEL[s]} MB/s / CPU s per GB" for s in self.servers]
        if self.has_vlt:
            head += [f"MB/s vlt/{LABEL[p]}" for p in self.peers]
        self.table(head, rows)
        self.direct16k()
        self.w("'Stalled': some connections had no answer within 5 s of streaming (or of the "
               "one-byte probe that precedes it, 8 s); that round has no MB/s figure, and its CPU "
               "per GB counts the bytes that did come back. After a stalled point the driver "
               "waits up to 3 s for the server to drain before the next point starts; work "
               "still queued after that is charged to the next point.")
        self.w()
        self.w("CPU s per GB counts the bytes the server received and sent back (2 bytes moved "
               "per echoed byte). The 64 B rows are bound by the load client's one send call per "
               "64-byte message, the same for every server: compare CPU per GB there, not MB/s.")
        self.w()
        # CPU ratios
        if self.has_vlt:
            rows = []
            for size in [64, 1024, 16384]:
                for conns in [1, 10, 100, 1000]:
                    cat = f"{size}B x{conns}"
                    rows.append([cat] + [ratio_cell(self.ratios(
                        lambda d: row(d, size, conns)["cpu_s_per_gb"], p)) for p in self.peers])
            self.w("Server CPU seconds per GB, vlt / peer (below 1: vlt spends less):")
            self.w()
            self.table(["config"] + [LABEL[p] for p in self.peers], rows)
        # syscalls per message (first round)
        rows = []
        first = self.r["rounds"][0] if self.r["rounds"] else {}
        for size in [64, 1024, 16384]:
            for conns in [1, 100, 1000]:
                cells = [f"{size}B x{conns}"]
                for s in self.servers:
                    try:
                        cells.append(fmt(row(first[s], size, conns).get("syscalls_per_msg"), 2))
                    except (KeyError, TypeError):
                        cells.append("–")
                rows.append(cells)
        self.w("System calls of the server per echoed message (first round, perf):")
        self.w()
        self.table(["config"] + [LABEL[s] for s in self.servers], rows)
        rss = [fmt(med(self.per_round(s, lambda d: d["echo"]["peak_rss"] / 2**20)), 1)
               for s in self.servers]
        pp = [fmt(med(self.per_round(s, lambda d: d["echo"]["pingpong_rt_per_s"])), 0)
              for s in self.servers]
        self.table(["", *[LABEL[s] for s in self.servers]],
                   [["peak RSS over the echo series, MiB", *rss],
                    ["lockstep ping-pong, 64 B, 1 conn: round trips/s (first round)", *pp]])
        self.w("The lockstep variant keeps one message in flight. vlt delivers received data on "
               "its next frame (queued delivery) and sends the answer from there, so it makes at "
               "most one round trip per frame: about 30 per second, the frame-bound ceiling of "
               "queued delivery; the peers answer inside the read callback.")
        self.w()
        c1 = self.bar_chart("echo_mbps", "Streaming echo throughput (median over rounds)", "MB/s",
                            cats, mb, log=True)
        c2 = self.bar_chart("echo_cpu", "Server CPU per GB echoed (lower is better)",
                            "CPU s per GB", cats, cpu, log=True)
        for c in (c1, c2):
            if c:
                self.w(f"![{c}]({c})")
                self.w()

    def direct16k(self):
        """16 KiB x 100 with direct delivery and 16 KiB receive buffers, against the peers' same
        point and vlt's seed-default figure."""
        vlts = [v for v in ["vlt-uring", "vlt-epoll"] if v in self.servers]
        if not any(x is not None for v in vlts for x in self.per_round(
                v, lambda d: d["echo_direct16k"]["mbps"])):
            return
        peers = [p for p in ["asio", "epoll"] if p in self.servers]
        head = ["vlt backend", "MB/s", "CPU s per GB", "seed defaults: MB/s / CPU s per GB"]
        head += [f"MB/s vlt/{LABEL[p]}" for p in peers] + [f"CPU vlt/{LABEL[p]}" for p in peers]
        rows = []
        for v in vlts:
            direct = lambda k: (lambda d: d["echo_direct16k"][k])  # noqa: E731
            seed = lambda k: (lambda d: row(d, 16384, 100)[k])  # noqa: E731
            cells = [LABEL[v], fmt(med(self.per_round(v, direct("mbps"))), 0),
                     fmt(med(self.per_round(v, direct("cpu_s_per_gb"))), 2),
                     f"{fmt(med(self.per_round(v, seed('mbps'))), 0)} / "
                     f"{fmt(med(self.per_round(v, seed('cpu_s_per_gb'))), 2)}"]
            for k in ["mbps", "cpu_s_per_gb"]:
                for p in peers:
                    a = self.per_round(v, direct(k))
                    b = self.per_round(p, seed(k))
                    cells.append(ratio_cell([x / y if x is not None and y else None
                                             for x, y in zip(a, b)]))
            rows.append(cells)
        self.w("16 KiB x 100 connections with the receive settings a streaming host picks "
               "(ES_RECV_DELIVERY 1: OnReceive on the I/O worker; ES_RECV_CLASS 3: 16 KiB "
               "receive buffers), a server of its own per round; the peers' figures are their "
               "16 KiB x 100 point above:")
        self.w()
        self.table(head, rows)

    def game(self):
        self.w("## 2. Game tick")
        self.w()
        self.w("N clients each send a 32-byte input at 30 Hz with staggered phase; every frame "
               "the server sends each client a snapshot of 64 B + 16 B x min(N, 32). A point "
               "passes when the server's frame work p99 < 33.3 ms, overruns < 0.1 % (a frame "
               "that starts 50 ms or more after the previous one, or whose work exceeds "
               "33.3 ms), every client gets > 28.5 snapshots/s, and the snapshot age p99 in the "
               "second half of the window is under 100 ms and not above 1.5 x the first half + "
               "10 ms (send queues stable). For the peers, frame work is the timer callback "
               "that sends the snapshots; for vlt it is the whole logic frame (engine OnUpdate "
               "to the last service's tick, including the delivery of the inputs).")
        self.w()
        nmax = self.r["single"].get("nmax", {})
        rows = []
        for s in self.servers:
            pts = nmax.get(s)
            if not isinstance(pts, list):
                rows.append([LABEL[s], "error", "", ""])
                continue
            ok = [p["n"] for p in pts if p.get("ok")]
            tried = ", ".join(f"{p['n']}{'' if p.get('ok') else ' (fail)'}" for p in pts)
            last = pts[-1]
            rows.append([LABEL[s], f"{max(ok) if ok else '< 250'}"
                         + (" (largest tried)" if ok and pts[-1].get("ok") else ""), tried,
                         f"work p99 {fmt(last['work_p99_ms'])} ms, overruns "
                         f"{fmt(last['overrun_pct'])} %, {fmt(last['per_client_hz'], 1)} Hz, "
                         f"age p99 {fmt(last['age_p99_first_ms'], 1)}/"
                         f"{fmt(last['age_p99_second_ms'], 1)} ms"])
        self.table(["server", "N_max", "N tried", "last point"], rows)
        rows = []
        for s in self.servers:
            g = lambda d: d["game1000"]
            calls = lambda d: d.get("game1000_calls", d["game1000"])
            rows.append([LABEL[s],
                         fmt(med(self.per_round(s, lambda d: g(d)["cpu_us_per_client_s"])), 1),
                         value_cell(self.per_round(
                             s, lambda d: calls(d).get("syscalls_per_client_tick")), 2),
                         value_cell(self.per_round(
                             s, lambda d: calls(d).get("ctxsw_per_client_tick")), 3),
                         fmt(med(self.per_round(s, lambda d: g(d)["work_p99_ms"])), 2),
                         fmt(med(self.per_round(s, lambda d: g(d)["period_mean_ms"])), 2),
                         fmt(med(self.per_round(s, lambda d: g(d)["age_p99_second_ms"])), 1)])
        self.table(["server (N = 1000)", "CPU us per client-second", "syscalls per client per "
                    "tick", "context switches per client per tick", "frame work p99 ms", "mean period ms", "snapshot age p99 ms"], rows)
        if self.has_vlt:
            self.w("CPU per client-second, vlt / peer: " + "; ".join(
                f"{LABEL[p]} {ratio_cell(self.ratios(lambda d: d['game1000']['cpu_us_per_client_s'], p))}"
                for p in self.peers))
            self.w()
        series = {s: [] for s in self.servers}
        ns = sorted({p["n"] for s in self.servers for p in (nmax.get(s) or [])
                     if isinstance(nmax.get(s), list)})
        for s in self.servers:
            pts = {p["n"]: p for p in nmax.get(s) or []} if isinstance(nmax.get(s), list) else {}
            for n in ns:
                series[s].append(pts[n]["cpu_us_per_client_s"] if n in pts else None)
        if ns:
            c = self.bar_chart("game_cpu", "Game tick: server CPU per client-second",
                               "CPU us per client-second", [str(n) for n in ns], series)
            if c:
                self.w(f"![{c}]({c})")
                self.w()

    def idle(self):
        self.w("## 3. Idle connections")
        self.w()
        rest = self.r["single"].get("rest", {})
        rows = []
        for s in self.servers:
            d = (rest.get(s) or {}).get("idle")
            if not d or "hello" not in d:
                rows.append([LABEL[s], "–", "–", "–", "–", "–", "–"])
                continue
            h, k = d["hello"], d.get("4k", {})
            rows.append([LABEL[s], fmt(h["rss_per_conn"], 0), fmt(h["pss_per_conn"], 0),
                         fmt(h["kernel_tcp_per_conn"], 0), fmt(k.get("rss_per_conn"), 0),
                         fmt(k.get("pss_per_conn"), 0), fmt(k.get("kernel_tcp_per_conn"), 0)])
        total = next((v["idle"]["total"] for v in rest.values()
                      if isinstance(v, dict) and "idle" in v), 10000)
        self.w(f"{total} connections, each sends a 16-byte hello (echoed), then idles; then each "
               "sends 4 KiB once (echoed). Bytes per connection above the server's footprint "
               "before the connections: RSS and PSS of the server process; apart from them the "
               "kernel's buffer memory of the server-side sockets (ss -tm: receive allocation + "
               "send queue + forward allocation; the socket structures themselves are not "
               "counted).")
        self.w()
        self.table(["server", "RSS/conn after hello", "PSS/conn", "kernel/conn",
                    "RSS/conn after 4 KiB", "PSS/conn", "kernel/conn"], rows)

    def storm(self):
        self.w("## 4. Connection storm")
        self.w()
        self.w("10,000 connects from two client processes (at most 256 connects in progress "
               "each), spread over the 64 listening ports. Time from the first connect call to "
               "the server's 10,000th connected callback, and from the first close call of the "
               "mass close to the server's last disconnected callback. Medians over rounds.")
        self.w()
        rows = []
        for s in self.servers:
            rows.append([LABEL[s],
                         fmt(med(self.per_round(s, lambda d: d["storm"]["connect_s"])), 3),
                         fmt(med(self.per_round(s, lambda d: d["storm"]["client_connect_s"])), 3),
                         fmt(med(self.per_round(s, lambda d: d["storm"]["disconnect_s"])), 3)])
        self.table(["server", "to 10,000th connected callback, s", "client side: all "
                    "connects done, s", "to last disconnected callback, s"], rows)
        rest = self.r["single"].get("rest", {})
        rows = []
        for name in self.servers:
            d = (rest.get(name) or {}).get("storm1")
            if d and d.get("connect_s") is not None:
                rows.append([LABEL[name], fmt(d["connect_s"], 3),
                             fmt(d["total"] / d["connect_s"], 0) if d["connect_s"] else "–"])
        if rows:
            self.w("The same storm against one listening port, 150 connections (one pass):")
            self.w()
            self.table(["server", "to 150th connected callback, s", "connections per second"],
                       rows)
        self.w("vlt announces one accepted connection per frame per listener: with 64 listeners "
               "at 30 frames per second that is 1,920 connections per second, so 10,000 "
               "connections need at least 10,000 / 1,920 = 5.2 s however fast the accepts "
               "are; with a single listener the same storm would take 10,000 / 30 = 333 s "
               "(5.6 minutes). The kernel-side accepts finish much sooner (client column): the "
               "rest of the time the connections wait, accepted but unannounced, in the "
               "listener's pending list. Disconnects are not rate-limited: every closed "
               "connection is announced on the next tick of its service.")
        self.w()

    def latency(self):
        self.w("## 5. Request/response latency under game load")
        self.w()
        self.w("1, 100 and 1000 clients send 32-byte requests open-loop (Poisson, 10/s each; "
               "latency counted from the intended send time) while 1000 game clients (benchmark "
               "2's load) run beside them. Microseconds; per client process histogram, the worse "
               "process's figure is shown.")
        self.w()
        rest = self.r["single"].get("rest", {})
        rows = []
        for s in self.servers:
            lat = (rest.get(s) or {}).get("rr") or []
            for d in lat:
                rows.append([LABEL[s], str(d["clients"]), fmt(d.get("p50_us"), 0),
                             fmt(d.get("p99_us"), 0), fmt(d.get("p999_us"), 0),
                             fmt(d.get("max_us"), 0), f"{d.get('answers')}/{d.get('requests')}"])
        self.table(["server", "clients", "p50", "p99", "p99.9", "max", "answered"], rows)
        if self.has_vlt:
            v = {d["clients"]: d for d in (rest.get(self.vlt) or {}).get("rr") or []}
            parts = []
            for p in self.peers:
                q = {d["clients"]: d for d in (rest.get(p) or {}).get("rr") or []}
                for n in sorted(v):
                    if n in q and v[n].get("p50_us") is not None and q[n].get("p50_us"):
                        parts.append(f"{LABEL[p]} at {n}: +{(v[n]['p50_us'] - q[n]['p50_us']) / 1e3:.1f} ms")
            if parts:
                self.w("vlt's frame overhead (vlt p50 minus the peer's p50): " + "; ".join(parts)
                       + ". A request waits for the next frame to be delivered (queued "
                       "delivery): on average half a frame, 16.7 ms, at most one frame.")
                self.w()

    def ticks(self):
        self.w("## 6. Tick accuracy")
        self.w()
        self.w("The logic frame at 30/s with 0, 50 and 100 % of the server's N_max game clients, "
               "and at 50 % with one busy-looping process per server processor beside it (same "
               "CPU set). vlt paces with its own loop (period 1000 / 30 = 33 ms in whole "
               "milliseconds); the peers arm their timers for deadlines k x 33.333 ms. Drift is "
               "the first loop's lag against the ideal 33.333 ms schedule, per minute.")
        self.w()
        ticks = self.r["single"].get("ticks", {})
        rows = []
        for s in self.servers:
            pts = ticks.get(s)
            if not isinstance(pts, list):
                rows.append([LABEL[s], "error", "", "", "", "", ""])
                continue
            for p in pts:
                rows.append([LABEL[s], f"{p['label']} (N={p['n']})", fmt(p.get("period_mean_ms"), 3),
                             fmt(p.get("period_dev_p99_ms"), 3), fmt(p.get("drift_ms_per_min"), 1),
                             fmt(p.get("overrun_pct"), 2), fmt(p.get("idle_cpu_pct"), 2)])
        self.table(["server", "load", "mean period ms", "p99 of abs(period - 33.3 ms), ms",
                    "drift ms/min", "overruns %", "CPU % of a core with no clients"], rows)

    def gather(self):
        self.w("## 7. Gathered send")
        self.w()
        self.w("200 game clients; every frame each gets one snapshot of K fragments of 256 B, "
               "handed over in one call (vlt SendV; Asio async_write of a buffer sequence; "
               "libuv uv_try_write/uv_write with K buffers; libevent K evbuffer_add_reference calls "
               "into one output buffer; raw epoll sendmsg with K iovecs).")
        self.w()
        rest = self.r["single"].get("rest", {})
        rows = []
        for s in self.servers:
            for d in (rest.get(s) or {}).get("gather") or []:
                by = d.get("n", 0) * 30.0 * d["k"] * 256 * d.get("window_s", 0)
                rows.append([LABEL[s], str(d["k"]), fmt(d.get("syscalls_per_client_tick"), 2),
                             fmt(d["cpu_s"] * 1e9 / by if by else None, 2)])
        self.table(["server", "K", "syscalls per client per frame (one send call each, plus "
                    "the input's receive)", "CPU ns per snapshot byte"], rows)

    def broadcast(self):
        bc = self.r["single"].get("broadcast")
        if not bc:
            return
        self.w("## 8. Broadcast")
        self.w()
        self.w("Every frame one 1 KiB snapshot goes to each of N game clients. vlt sends it with "
               "one `Send` per client, or copies it once into a shared payload that every "
               "connection sends by reference (`CreatePayload` + `SendPayload`). On epoll a send "
               "with nothing pending goes to the system at once (no copy, no reference, no "
               "completion); on io_uring every send is posted and the ring thread hands the "
               "frame's sends to the kernel together, so `Send` copies into the connection's send "
               "buffers and `SendPayload` links a reference. The sending part is the CPU less "
               "that of the same run sending nothing (`VB_SEND=none`). Each peer "
               "writes one shared buffer to every socket as its users would: Asio queues a "
               "shared_ptr to the frame's snapshot, libevent adds it to each output buffer by "
               "reference, libuv and raw epoll write it directly and copy only what the kernel "
               "did not take. Frame work is the server's time from the frame's start to the end "
               "of its sends and receives.")
        self.w()
        # The frame without its sending part: the same clients and inputs, no snapshot sent.
        base = {}
        for key, data in bc.items():
            name, how = key.rsplit(" ", 1)
            if how == "none" and isinstance(data, list):
                for d in data:
                    base[(name, d["n"])] = d["cpu_us_per_client_s"]
        rows = []
        for key, data in bc.items():
            name, how = key.rsplit(" ", 1)
            if how == "none":
                continue
            label = LABEL.get(name, name) + (" SendPayload" if how == "payload" else
                                             (" Send" if name.startswith("vlt") else ""))
            if not isinstance(data, list):
                rows.append([label, "", (data or {}).get("error", "failed"), "", "", "", ""])
                continue
            for d in data:
                b = base.get((name, d["n"]))
                rows.append([label, str(d["n"]), fmt(d["cpu_us_per_client_s"], 1),
                             fmt(d["cpu_us_per_client_s"] - b, 1) if b is not None else "",
                             fmt(d["work_p99_ms"], 2), fmt(d["per_client_hz"], 1),
                             "yes" if d.get("ok") else "no"])
        self.table(["server", "N", "server CPU us per client-second",
                    "sending part (less the same run sending nothing)", "frame work p99 ms",
                    "snapshots per client per s", "within a frame"], rows)

    def profile(self):
        prof = self.r["single"].get("profile")
        if not prof:
            return
        self.w("## Where the time goes: perf profiles")
        self.w()
        for name, text in prof.items():
            self.w(f"### {name}")
            self.w()
            self.w("```")
            self.w(text.rstrip())
            self.w("```")
            self.w()

    def notes(self):
        self.w("## Not measured, or measured with a caveat")
        self.w()
        notes = [
            "Durations are seconds, not the 60 s the method asks for; N_max is the largest "
            "passing point of the series 250, 1000, 2000, 4000 (no bisection, nothing above 4000 tried).",
            "The load client is one single-threaded process per client processor; where a row "
            "is client-bound (64 B echo) the MB/s are equal by construction.",
            "The N_max search, tick accuracy, idle, latency and gathered-send figures come from "
            "one pass each, not from 5 rounds, to fit the time budget.",
            "Kernel memory per connection counts the socket buffers only (ss -tm), not the "
            "kernel's socket and file structures.",
        ]
        if not self.has_vlt:
            notes.insert(0, "vlt itself: its server was not built (no engine library), so this "
                         "report holds the peers only.")
        for n in notes + self.r.get("notes", []):
            self.w(f"- {n}")
        self.w()

    def write(self):
        self.header()
        self.headline()
        self.echo()
        self.game()
        self.idle()
        self.storm()
        self.latency()
        self.ticks()
        self.gather()
        self.broadcast()
        self.profile()
        self.notes()
        with open(os.path.join(self.out, "REPORT.md"), "w") as f:
            f.write("\n".join(self.lines) + "\n")


def row(d, size, conns):
    for r in d["echo"]["rows"]:
        if r["size"] == size and r["conns"] == conns:
            return r
    raise KeyError((size, conns))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--in", dest="inp", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    with open(a.inp) as f:
        res = json.load(f)
    os.makedirs(a.out, exist_ok=True)
    Report(res, a.out).write()


if __name__ == "__main__":
    main()
