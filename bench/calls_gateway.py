"""What the call benchmarks share (soak.py, mouth_to_ear.py, calls_rate.py, calls_cpu.py): the
gateway of the main command with its console, in a private /tmp and network namespace (the
script runs itself again inside tools/console/isolate.sh), one whole call between the two
lines, and what /proc tells of each program: resident memory, open descriptors, CPU time."""

import argparse
import os
import pathlib
import sys
import time

SOURCE = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE / "tools" / "console"))
import console  # noqa: E402
import gateway  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def isolated(script):
    """Runs the script again inside the console's namespace helper unless it is inside one."""
    if os.environ.get("GW_ISOLATED") != "1":
        os.execvp("bash", ["bash", str(SOURCE / "tools" / "console" / "isolate.sh"),
                           sys.executable, str(pathlib.Path(script).resolve()), *sys.argv[1:]])


def arguments(description, **extra):
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--build", default=str(SOURCE / "build-release"),
                   help="the build tree (default build-release/)")
    p.add_argument("--out", default=None, help="folder for logs (default BUILD/bench-calls)")
    p.add_argument("--codec", default="ulaw", choices=gateway.CODECS)
    for name, (kind, default, text) in extra.items():
        p.add_argument(f"--{name}", type=kind, default=default, help=text)
    a = p.parse_args()
    a.build = os.path.abspath(a.build)
    a.out = os.path.abspath(a.out or os.path.join(a.build, "bench-calls"))
    return a


class Bench:
    """The gateway (vub quiet: no debug log) and a console that keeps what it shows."""

    def __init__(self, args, quiet=True):
        self.shown = []
        keep = self.shown.append
        self.gw = gateway.Gateway(args.build, args.out, codec=args.codec, say=keep)
        self.con = None
        try:
            self.gw.start()
            self.con = console.Console(self.gw, out=keep)
            self.gw.start_vub()
            if not quiet:
                self.con.ui(1, "SIP_DEBUG 1")
            for n in (1, 2):
                if not self.con.wait_state(n, "IDLE", 20):
                    raise RuntimeError(f"line {n} did not register\n" + self.tail())
            self.gw.wait_media_links()
        except BaseException:
            self.stop()
            raise

    def tail(self):
        return "\n".join(self.shown[-40:])

    def connect(self, timeout=10, since=None):
        """Line 1 calls line 2 and line 2 answers; True when each step was reported in time
        (after `since`, a monotonic time, when given), otherwise False with both lines down."""
        c = self.con
        since = time.monotonic() if since is None else since
        steps = [("up 1", 1, "DIAL"), ("dial 1 1002", 2, "RINGING"), ("up 2", 1, "CONNECTED")]
        for cmd, n, state in steps:
            c.run(cmd)
            if not c.wait_state(n, state, timeout, since):
                self.hang_up()
                return False
        if not c.wait_state(2, "CONNECTED", timeout, since):
            self.hang_up()
            return False
        return True

    def call(self, talk=0.0, timeout=10):
        """One whole call, line 1 to line 2, talking `talk` seconds; True when every step was
        reported in time."""
        c = self.con
        since = time.monotonic()
        if not self.connect(timeout, since):
            return False
        if talk:
            time.sleep(talk)
        c.run("down 1")
        ended = (c.wait_state(1, "IDLE", timeout, since)
                 and c.wait_state(2, "CALL-END", timeout, since))
        mark = time.monotonic()
        c.run("down 2")
        return c.wait_state(2, "IDLE", timeout, mark) and ended

    def hang_up(self):
        for n in (1, 2):
            self.con.run(f"down {n}")
        for n in (1, 2):
            self.con.wait_state(n, "IDLE", 5, time.monotonic() - 0.5)

    def stop(self):
        if self.con:
            self.con.close()
        self.gw.stop()


def proc_figures(pgid):
    """(resident KiB, open descriptors, CPU seconds) of a program: the sums over the processes
    of its process group (kamailio runs several)."""
    rss = fds = 0
    cpu = 0.0
    found = False
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
            fields = stat.rsplit(")", 1)[1].split()
            if int(fields[2]) != pgid:
                continue
            for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    rss += int(line.split()[1])
            fds += len(os.listdir(f"/proc/{pid}/fd"))
            cpu += (int(fields[11]) + int(fields[12])) / TICK
            found = True
        except (OSError, ValueError, IndexError):
            continue
    return (rss, fds, cpu) if found else None


def figures(gw):
    return {name: proc_figures(pid) for name, pid in gw.pids().items()}


def table(rows, header):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    line = lambda r: "  ".join(str(v).rjust(w) for v, w in zip(r, widths))  # noqa: E731
    return "\n".join([line(header)] + [line(r) for r in rows])
