#!/usr/bin/env python3
"""What jorvat costs while nothing happens, run by hand:

    tests/e2e/isolate.sh python3 bench/jorvat_idle.py [--build DIR] [--window S] [--settle S]

jorvat runs as the wire tests start it: a private store (SIP line 1, push-to-talk on), a private
/etc/ipin FIFO, a plain file as its GPIO device, the real qd on vpsim's simulated DSP, and a
datagram peer at SIP line 0's UI path that plays vub and tells jorvat the line is registered.
Once jorvat has set its line up and --settle seconds have passed, the script reads, over an idle
window of --window seconds (15 by default):

- wake-ups per second: voluntary + involuntary context switches, summed over the process's
  threads in /proc/PID/task/*/status, delta over the window; when perf is installed and allowed,
  its context-switches count over the same window is shown beside it;
- CPU time per second: utime + stime of /proc/PID/stat, delta over the window;
- resident memory: VmRSS and VmHWM of /proc/PID/status at the end, against the 8 MB goal.

qd is measured the same way for comparison. With --strace S (or by itself, when jorvat wakes
more than --wake-limit times a second) strace counts jorvat's system calls over S seconds after
the window and lists the timeouts its waits use, which shows what drives the wake-ups.

Everything runs in the private /tmp and network namespace isolate.sh gives (it refuses to run
outside one), traffic stays on loopback and unix sockets, every wait has a deadline and every
process started here is ended before the script returns.
"""

import argparse
import collections
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from benchproc import Procs, listening, start_isolated, wait_for  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
GOAL_RSS_KB = 8 * 1024  # jorvat's resident memory when idle
TICK = os.sysconf("SC_CLK_TCK")


# ---- readings of /proc ----

def status_fields(path):
    out = {}
    with open(path) as f:
        for line in f:
            name, _, rest = line.partition(":")
            out[name] = rest.split()
    return out


def reading(pid):
    """Context switches (all threads), CPU seconds and memory of pid, at one moment."""
    vol = invol = threads = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            st = status_fields(f"/proc/{pid}/task/{task}/status")
        except FileNotFoundError:  # a thread that ended meanwhile
            continue
        vol += int(st["voluntary_ctxt_switches"][0])
        invol += int(st["nonvoluntary_ctxt_switches"][0])
        threads += 1
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    st = status_fields(f"/proc/{pid}/status")
    return {"t": time.monotonic(), "vol": vol, "invol": invol, "threads": threads,
            "cpu": (int(fields[11]) + int(fields[12])) / TICK,
            "rss": int(st["VmRSS"][0]), "hwm": int(st["VmHWM"][0])}


def perf_start(pid, out):
    """perf stat counting pid's context switches until it gets SIGINT; None without perf."""
    if shutil.which("perf") is None:
        return None
    return subprocess.Popen(["perf", "stat", "-x", ",", "-e", "context-switches,task-clock",
                             "-p", str(pid), "-o", str(out)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)


def perf_finish(p, out):
    """perf's counts ({event: value}) once it is stopped; {} when it could not count."""
    if p is None:
        return {}
    if p.poll() is None:
        os.killpg(p.pid, signal.SIGINT)
    try:
        p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
    counts = {}
    try:
        for line in pathlib.Path(out).read_text().splitlines():
            parts = line.split(",")
            if len(parts) >= 3 and not line.startswith("#"):
                if parts[0] == "<not counted>":  # the task never ran while perf watched
                    counts[parts[2]] = 0.0
                    continue
                try:
                    counts[parts[2]] = float(parts[0])
                except ValueError:  # "<not supported>"
                    pass
    except FileNotFoundError:
        pass
    return counts


# ---- the peers ----

def syscfg(build, env, *args):
    r = subprocess.run([str(build / "platform" / "syscfg" / "cmd" / "syscfg"), *args], env=env,
                       capture_output=True, text=True, timeout=10)
    return r.stdout.strip() if r.returncode == 0 else None


def log_has(path, text):
    try:
        return text in path.read_text(errors="replace")
    except FileNotFoundError:
        return False


def start_all(args, procs, work):
    """vpsim, qd on it and jorvat with its line registered; (jorvat, qd, vub peer, env)."""
    env = dict(os.environ)
    env.update({"SYSCFG_DB": str(work / "store.db"),
                "SYSCFG_DEFAULTS": str(work / "no-defaults"),
                "HOME": str(work),
                "IPIN_FIFO": str(work / "ipin"),
                "REBOOT_PROG": str(work / "reboot"),
                "GPIO_DEV": str(work / "gpio")})  # a plain file: opens, its requests fail
    os.mkfifo(env["IPIN_FIFO"])
    (work / "gpio").touch()

    sim_dir = work / "vpsim"
    sim_dir.mkdir()
    procs.start([args.build / "platform" / "vpsim" / "vpsim", "--dir", sim_dir, "--lines", "2"],
                stdout=open(work / "vpsim.log", "w"), stderr=subprocess.STDOUT)
    wait_for(lambda: listening(str(sim_dir / "vpsim.ctl")), 10, "vpsim to listen")

    qd = procs.start([args.build / "qd" / "main" / "qd", f"--vpdsp-device={sim_dir}/vpdsp"],
                     env=env, cwd=work, stdout=open(work / "qd.log", "w"),
                     stderr=subprocess.STDOUT)
    wait_for(lambda: listening("/tmp/.qd_cli19") or qd.poll() is not None, 15,
             "qd to listen")
    if qd.poll() is not None:
        sys.exit(f"qd ended at start with {qd.returncode}; see {work / 'qd.log'}")

    for k, v in (("SFLINE", "1"), ("PTT", "1")):
        if syscfg(args.build, env, "set", k, v) is None:
            sys.exit(f"syscfg could not set {k}")

    # vub's side of SIP line 0: jorvat's words to it must find a socket
    vub = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    vub.bind("/tmp/.vubui_cli0")
    vub.setblocking(False)

    err = work / "jorvat.err"
    jorvat = procs.start([args.build / "jorvat" / "jorvat"], env=env, cwd=work,
                         stdout=subprocess.DEVNULL, stderr=open(err, "w"))
    wait_for(lambda: log_has(err, "jorvat running") or jorvat.poll() is not None, 10,
             "jorvat to start")
    if jorvat.poll() is not None:
        sys.exit(f"jorvat ended at start with {jorvat.returncode}; see {err}")
    wait_for(lambda: log_has(work / "qd.log", "protocal_sock=/tmp/qd0"), 10,
             "jorvat to set its line's unit up in qd")
    vub.sendto(b"SVRD\n", "/tmp/.vubui0")
    wait_for(lambda: syscfg(args.build, env, "get", "STATUS_LINE0") == "LOGIN", 10,
             "line 0 to be registered")
    return jorvat, qd, vub, env


# ---- strace ----

WAITS = "poll,ppoll,epoll_wait,epoll_pwait,select,pselect6,nanosleep,clock_nanosleep"


def strace_report(pid, seconds, work):
    """strace's call counts over seconds, and the timeouts of the waits in that time."""
    counts, trace = work / "strace-c.txt", work / "strace-waits.txt"
    for opts, out in ((["-c"], counts), (["-tt", "-e", f"trace={WAITS}"], trace)):
        p = subprocess.Popen(["strace", "-f", *opts, "-o", str(out), "-p", str(pid)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        time.sleep(seconds)
        os.killpg(p.pid, signal.SIGINT)
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    print(f"\nstrace -f -c over {seconds:g} s:")
    print(counts.read_text() if counts.exists() else "  (no output)")
    timeouts = collections.Counter()
    calls = 0
    if trace.exists():
        for line in trace.read_text().splitlines():
            m = re.search(r"\b(poll|ppoll|epoll_p?wait)\((.*)\)\s+=", line)
            if not m:
                continue
            calls += 1
            if m.group(1) != "ppoll":
                # the returned events hold commas of their own: drop them first
                a = [x.strip() for x in re.sub(r"\[.*\]", "[]", m.group(2)).split(",")]
                t = (a[3] if m.group(1) == "epoll_pwait" else a[-1]) + " ms"
            else:
                tm = re.search(r"\{tv_sec=(\d+), tv_nsec=(\d+)\}", m.group(2))
                t = f"{int(tm.group(1)) * 1000 + int(tm.group(2)) // 1000000} ms" if tm \
                    else "none"
            timeouts[t] += 1
    print(f"waits traced over {seconds:g} s: {calls} ({calls / seconds:.1f}/s); "
          "timeouts they asked for:")
    for t, n in timeouts.most_common(8):
        print(f"  {t:>10}  x{n}")
    print(f"(full trace: {trace})")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", type=pathlib.Path,
                    default=pathlib.Path(os.environ.get("GW_BINARY_DIR", ROOT / "build")),
                    help="build tree with jorvat, qd, vpsim and syscfg (default: "
                    "$GW_BINARY_DIR, else build)")
    ap.add_argument("--settle", type=float, default=3,
                    help="seconds after the line is set up before the window (default 3)")
    ap.add_argument("--window", type=float, default=15,
                    help="seconds of the idle window (default 15)")
    ap.add_argument("--strace", type=float, default=0, metavar="S",
                    help="strace jorvat for S seconds after the window (default: 3 s only "
                    "when it wakes more than --wake-limit times a second)")
    ap.add_argument("--wake-limit", type=float, default=10,
                    help="idle wake-ups per second above which strace looks (default 10)")
    ap.add_argument("--work", type=pathlib.Path,
                    help="folder for the logs, kept afterwards (default: a new folder in the "
                    "private /tmp, gone with it)")
    args = ap.parse_args()
    start_isolated()
    args.build = args.build.resolve()
    if not 1 <= args.window <= 120 or not 0 <= args.settle <= 60:
        sys.exit("--window: 1 to 120 s, --settle: 0 to 60 s")
    for p in ("jorvat/jorvat", "qd/main/qd", "platform/vpsim/vpsim",
              "platform/syscfg/cmd/syscfg"):
        if not (args.build / p).exists():
            sys.exit(f"{args.build / p} is not built")
    if args.work:
        args.work = args.work.resolve()
        args.work.mkdir(parents=True, exist_ok=True)
    work = pathlib.Path(tempfile.mkdtemp(prefix="jorvatidle", dir=args.work))
    procs = Procs()
    try:
        jorvat, qd, vub, env = start_all(args, procs, work)
        time.sleep(args.settle)
        watched = {"jorvat": jorvat, "qd": qd}
        perfs = {n: perf_start(p.pid, work / f"perf-{n}.txt") for n, p in watched.items()}
        first = {n: reading(p.pid) for n, p in watched.items()}
        time.sleep(args.window)
        last = {n: reading(p.pid) for n, p in watched.items()}
        counted = {n: perf_finish(perfs[n], work / f"perf-{n}.txt") for n in watched}
        for n, p in watched.items():
            if p.poll() is not None:
                sys.exit(f"{n} ended during the window with {p.returncode}; see {work}")
        # the line is still registered: jorvat was idle, not stuck
        line = syscfg(args.build, env, "get", "STATUS_LINE0")

        print()
        print(f"jorvat: {args.build / 'jorvat' / 'jorvat'}  (SFLINE=1 PTT=1, real qd on vpsim, "
              f"line 0 {line})")
        print(f"idle window {args.window:g} s after {args.settle:g} s settling")
        print(f"{'program':8} {'thr':>3} {'wake/s':>7} {'vol/s':>7} {'invol/s':>7} "
              f"{'perf cs/s':>9} {'CPU ms/s':>8} {'VmRSS kB':>9} {'VmHWM kB':>9}  goal")
        print("-" * 92)
        wakes = {}
        for n in watched:
            a, b = first[n], last[n]
            dt = b["t"] - a["t"]
            vol, invol = (b["vol"] - a["vol"]) / dt, (b["invol"] - a["invol"]) / dt
            wakes[n] = vol + invol
            cs = counted[n].get("context-switches")
            perf_cs = f"{cs / dt:9.2f}" if cs is not None else f"{'-':>9}"
            cpu = (b["cpu"] - a["cpu"]) / dt * 1000
            goal = ""
            if n == "jorvat":
                goal = f"< {GOAL_RSS_KB} kB " + ("met" if b["rss"] < GOAL_RSS_KB else "MISSED")
            print(f"{n:8} {b['threads']:>3} {wakes[n]:>7.2f} {vol:>7.2f} {invol:>7.2f} "
                  f"{perf_cs} {cpu:>8.2f} {b['rss']:>9} {b['hwm']:>9}  {goal}")
        how = "perf stat context-switches" if any(counted.values()) else \
            "perf absent or not allowed"
        print(f"(CPU from /proc/PID/stat in {1000 // TICK} ms ticks; perf cs/s: {how})")

        seconds = args.strace or (3 if wakes["jorvat"] > args.wake_limit else 0)
        if seconds:
            if shutil.which("strace") is None:
                print("strace is not installed")
            else:
                strace_report(jorvat.pid, seconds, work)
        vub.close()
    finally:
        procs.stop_all()


if __name__ == "__main__":
    main()
