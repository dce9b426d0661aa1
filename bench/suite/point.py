"""One point of the comparison suite, for iterating on one figure without the whole run.

  python3 bench/suite/point.py --bindir build/release/bench/suite game vlt-uring 1000
  python3 bench/suite/point.py --bindir build/release/bench/suite idle vlt-epoll 5000
  python3 bench/suite/point.py --bindir build/release/bench/suite echo epoll 100 --size 16384
  python3 bench/suite/point.py --bindir build/release/bench/suite echo vlt-epoll 100 \
      --env VB_RECV_DELIVERY=1 --env VB_RECV_CLASS=3
  python3 bench/suite/point.py --bindir build/release/bench/suite broadcast vlt-uring 1000 \
      --send payload

The broadcast point is the game point with one 1 KiB snapshot per client per frame; --send picks
how vlt sends it (send: a Send each, payload: one shared payload, none: no snapshot at all, the
baseline of the frame without its sending part); the peers take only --send send and none.

Servers are named as in the suite (vlt-uring, vlt-epoll, asio, uv, event, epoll). The game point
counts system calls and context switches with perf when it works here. Prints one JSON line.
Run it under `ulimit -n 20000` for large N, as bench/run does.
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import driver  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bindir", required=True)
    ap.add_argument("what", choices=["game", "idle", "echo", "broadcast"])
    ap.add_argument("server")
    ap.add_argument("n", type=int)
    ap.add_argument("--size", type=int, default=16384, help="echo: message size")
    ap.add_argument("--duration", type=float, default=3.0)
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="set in the server's environment (vlt: VB_RECV_DELIVERY, VB_RECV_CLASS)")
    ap.add_argument("--send", choices=["send", "payload", "none"], default="send",
                    help="broadcast: how the snapshot is sent")
    a = ap.parse_args()
    suite = driver.Suite(argparse.Namespace(bindir=a.bindir, out=os.devnull, quick=False,
                                            rounds=1))
    if a.server not in suite.servers:
        sys.exit(f"no server {a.server} in {a.bindir} ({', '.join(suite.servers)})")
    env = dict(kv.split("=", 1) for kv in a.env)
    if a.what == "broadcast":
        env["VB_SEND"] = a.send
    s = suite.start(a.server, env)
    try:
        if a.what == "game":
            r = suite.game(s, a.n, duration=a.duration, with_perf=True)
        elif a.what == "broadcast":
            r = suite.game(s, a.n, k=1, frag=1024, duration=a.duration, with_perf=True)
        elif a.what == "idle":
            r = suite.idle(s, total=a.n, procs=2)
        else:
            c0 = s.cpu()
            outs = driver.run_clients(suite.cpus, suite.client, "echo", s.port, a.n,
                                      ["--size", a.size, "--duration", a.duration,
                                       "--warmup", 0.3], timeout=a.duration + 30)
            cpu = s.cpu() - c0
            mb = sum(o.get("bytes", 0) for o in outs) / 1e6
            secs = max((o.get("seconds", 0) for o in outs), default=0) or 1
            r = {"mb_per_s": mb / secs, "cpu_s_per_gb": cpu / (mb / 1e3) if mb else None,
                 "clients": outs}
    finally:
        s.stop()
    print(json.dumps({"what": a.what, "server": a.server, "n": a.n, "env": a.env,
                      "send": a.send if a.what == "broadcast" else None, **r}))


if __name__ == "__main__":
    main()
