#!/usr/bin/env python3
"""Mouth-to-ear delay through the gateway (by hand, never in CI): during a call from line 1 to
line 2, line 1's handset says --bursts tone bursts (300 ms of 1 kHz, then 700 ms of silence)
and line 2's handset records what it hears; the delay of each burst's onset, in ms: from the moment
the tone was asked of vpsim to the moment the recording (vpsim's 10 ms ticks, counted from when
the recording was asked for) shows it, so each figure is good to about one tick.

    python3 bench/mouth_to_ear.py --build build-release --codec ulaw

It runs itself in a private /tmp and network namespace (tools/console/isolate.sh)."""

import os
import statistics
import time

import calls_gateway as cg
import console

cg.isolated(__file__)
args = cg.arguments(__doc__.split("\n\n")[0], bursts=(int, 10, "tone bursts measured"))
bench = cg.Bench(args)
RATE = 8000


def onsets(path, count, t_record):
    """Wall-clock times of the first `count` tone onsets in a recording whose first sample was
    heard at t_record: the first 1 ms block above -30 dBFS after at least 200 ms below it."""
    y = console.samples_of(path)
    found, quiet = [], 0
    block = 8
    for i in range(0, len(y) - block, block):
        loud = console.level_dbfs(y[i:i + block]) > -30
        if loud and quiet >= 200:
            found.append(t_record + i / RATE)
            if len(found) == count:
                break
        quiet = 0 if loud else quiet + 1
    return found


def measure(tag):
    """Plays the bursts into line 1's handset while line 2's handset records; the delays."""
    c = bench.con
    path = os.path.join(args.out, f"m2e-{tag}.wav")
    c.run("quiet 1")
    c.run(f"record 2 {path}")
    t_record = time.time()
    time.sleep(0.5)
    said = []
    for _ in range(args.bursts):
        said.append(time.time())
        c.run("tone 1 1000")
        time.sleep(0.3)
        c.run("quiet 1")
        time.sleep(0.7)
    time.sleep(0.5)
    c.run("stop 2")
    heard = onsets(path, args.bursts, t_record)
    return [(h - s) * 1000 for s, h in zip(said, heard)]


def summary(d):
    return (f"median {statistics.median(d):.1f} ms, min {min(d):.1f}, max {max(d):.1f}"
            f" ({len(d)} bursts)") if d else "nothing heard"


try:
    if not bench.connect():
        raise SystemExit("the call was not connected:\n" + bench.tail())
    time.sleep(0.5)
    through = measure("call")
    bench.con.run("down 1")
    bench.con.run("down 2")
    print(f"mouth to ear, codec {args.codec}:")
    print(f"  through vpsim, qd, RTP and vub's call: {summary(through)}")
finally:
    bench.stop()
