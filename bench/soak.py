#!/usr/bin/env python3
"""Soak of the gateway of the main command (by hand, never in CI): one call from line 1 to line 2
every --interval seconds (default 10) for --duration seconds (default 3600), each talking
--talk seconds with a tone both ways; the resident memory and open descriptors of every program
at the start and at the end, and how many calls went through.

    python3 bench/soak.py --build build-release --duration 120

It runs itself in a private /tmp and network namespace (tools/console/isolate.sh)."""

import time

import calls_gateway as cg

cg.isolated(__file__)
args = cg.arguments(__doc__.split("\n\n")[0],
                    duration=(float, 3600.0, "seconds of soak"),
                    interval=(float, 10.0, "seconds from one call's start to the next"),
                    talk=(float, 3.0, "seconds each call talks"))
bench = cg.Bench(args)
try:
    bench.con.run("tone 1 1000")
    bench.con.run("tone 2 440")
    start = cg.figures(bench.gw)
    t0 = time.monotonic()
    ok = failed = 0
    setup = []
    while time.monotonic() - t0 < args.duration:
        began = time.monotonic()
        if bench.call(talk=args.talk):
            ok += 1
        else:
            failed += 1
            print(f"call {ok + failed} failed:\n{bench.tail()}", flush=True)
        setup.append(time.monotonic() - began - args.talk)
        rest = args.interval - (time.monotonic() - began)
        if rest > 0:
            time.sleep(min(rest, max(0.0, args.duration - (time.monotonic() - t0))))
    end = cg.figures(bench.gw)
    took = time.monotonic() - t0
    rows = []
    for name in start:
        a, b = start[name], end.get(name)
        if a and b:
            rows.append((name, a[0], b[0], b[0] - a[0], a[1], b[1], f"{b[2] - a[2]:.2f}"))
    print(f"soak: {took:.0f} s, {ok} calls through, {failed} failed, codec {args.codec};"
          f" call set-up and tear-down {min(setup):.3f}-{max(setup):.3f} s")
    print(cg.table(rows, ("program", "RSS start KiB", "RSS end KiB", "growth KiB",
                          "fds start", "fds end", "CPU s")))
finally:
    bench.stop()
