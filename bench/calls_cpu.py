#!/usr/bin/env python3
"""CPU of each program of the gateway during a call (by hand, never in CI): the share of one CPU
each takes over --window seconds (default 10) while line 1 talks to line 2 with a tone each way,
against the same window with both lines idle, measured in the same run.

    python3 bench/calls_cpu.py --build build-release --codec g729

It runs itself in a private /tmp and network namespace (tools/console/isolate.sh)."""

import time

import calls_gateway as cg

cg.isolated(__file__)
args = cg.arguments(__doc__.split("\n\n")[0], window=(float, 10.0, "seconds measured"))
bench = cg.Bench(args)


def window():
    a = cg.figures(bench.gw)
    t = time.monotonic()
    time.sleep(args.window)
    b = cg.figures(bench.gw)
    took = time.monotonic() - t
    return {n: (b[n][2] - a[n][2]) / took * 100 for n in a if a[n] and b.get(n)}


try:
    bench.con.run("tone 1 1000")
    bench.con.run("tone 2 440")
    idle = window()
    if not bench.connect():
        raise SystemExit("the call was not connected:\n" + bench.tail())
    talking = window()
    bench.con.run("down 1")
    bench.con.run("down 2")
    rows = [(n, f"{idle[n]:.2f}", f"{talking[n]:.2f}", f"{talking[n] - idle[n]:+.2f}")
            for n in idle if n in talking]
    print(f"CPU over {args.window:g} s windows, codec {args.codec} (% of one CPU):")
    print(cg.table(rows, ("program", "idle %", "in a call %", "the call %")))
finally:
    bench.stop()
