#!/usr/bin/env python3
"""Calls set up and torn down per second between the two lines of vub (through kamailio, with qd
on vpsim), one after the other for --duration seconds (default 30): the rate, and vub's CPU time
and resident memory per call (by hand, never in CI).

    python3 bench/calls_rate.py --build build-release --duration 30

It runs itself in a private /tmp and network namespace (tools/console/isolate.sh)."""

import time

import calls_gateway as cg

cg.isolated(__file__)
args = cg.arguments(__doc__.split("\n\n")[0], duration=(float, 30.0, "seconds of calls"))
bench = cg.Bench(args)
try:
    bench.call()  # the first call warms every program up
    before = cg.figures(bench.gw)
    t0 = time.monotonic()
    ok = failed = 0
    while time.monotonic() - t0 < args.duration:
        if bench.call():
            ok += 1
        else:
            failed += 1
    took = time.monotonic() - t0
    after = cg.figures(bench.gw)
    print(f"calls: {ok} set up and torn down in {took:.1f} s = {ok / took:.2f} calls/s"
          f" ({failed} failed), codec {args.codec}")
    rows = []
    for name in before:
        a, b = before[name], after.get(name)
        if a and b and ok:
            rows.append((name, f"{(b[2] - a[2]) / ok * 1000:.2f}",
                         f"{(b[2] - a[2]) / took * 100:.1f}", a[0], b[0],
                         f"{(b[0] - a[0]) / ok:.2f}", a[1], b[1]))
    print(cg.table(rows, ("program", "CPU ms/call", "CPU %", "RSS before KiB", "RSS after KiB",
                          "KiB/call", "fds before", "fds after")))
finally:
    bench.stop()
