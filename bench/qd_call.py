#!/usr/bin/env python3
"""Call benchmarks of qd on the DSP simulator, run by hand:

    tests/e2e/isolate.sh python3 bench/qd_call.py [--build DIR] [--seconds S] [--packets N]

1. One bridged G.711 call: DSP line 0 -> gateway 0's channel -> RTP echo on loopback -> the
   same channel -> DSP line 1, 20 ms A-law packets. qd's cost per packet as callgrind
   instructions (a fixed number of packets, less an idle qd measured over the same time) and as
   process CPU over --seconds, beside the same traffic carried by bench/bare_call (a plain
   poll loop with the fewest system calls: one DSP read per record, one send and one receive
   per packet, one DSP write per record) on a simulator and peer of its own, measured over the
   same window so that both see the same host: the ratio is qd's CPU per packet over the bare
   program's.
2. 19 streams full duplex: every stream sent and its echo read back by qd at the same time.
   The 19 control units bind one DSP line (the source), 9 gateways for sending and the same 9
   gateways for receiving; the 9 gateways carry 19 send/receive channels between them (gateway
   0 three, the others two each). qd's share of one core, its CPU per packet against
   bare_call with 19 sockets doing the same over the same window, the 99th percentile of the
   send-interval error against 20 ms (kernel receive stamps at the peer), and the echoes qd
   left unread in its sockets (none when it reads them all).
3. qd's resident memory with its 19 gateways idle.

Everything runs in the private /tmp and network namespace isolate.sh gives (it refuses to run
outside one), traffic stays on loopback, every wait has a deadline and every process started
here is ended before the script returns.
"""

import argparse
import glob
import os
import pathlib
import re
import select
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from benchproc import Procs, listening, start_isolated, wait_for  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
GATEWAYS = 19
UNITS = 19
SIM_LINES = 16  # the most vpsim simulates; gateways 16 to 18 then have no DSP line
FRAME_NS = 20_000_000
ALAW_PT = 8

DUPLEX_GATEWAYS = 9       # gateways of the full-duplex run: a writing and a reading unit each
DUPLEX_STREAMS = 19       # channels among them (3 on gateway 0, 2 on each other)

GOAL_CPU_SHARE = 5.0      # % of one core with 19 streams full duplex
GOAL_RATIO = 1.3          # qd's CPU per packet over bare_call's
GOAL_INTERVAL_P99 = 1.0   # ms off 20 ms at the 99th percentile
GOAL_RSS_IDLE = 16.0      # MB resident, gateways idle


# ---- processes ----

def cpu_ns(pid):
    """Time on CPU of every thread of pid, in ns (from the scheduler's accounting)."""
    total = 0
    for stat in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            total += int(open(stat).read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def user_sys_s(pid):
    """User and system CPU seconds of pid (all threads), from its clock-tick counters."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def cpu_window(qd, peer, seconds):
    """qd's CPU and the packets the peer took over seconds of wall time."""
    n0, c0, (u0, s0), t0 = peer.packets(), cpu_ns(qd.pid), user_sys_s(qd.pid), time.monotonic()
    time.sleep(seconds)
    n1, c1, (u1, s1), t1 = peer.packets(), cpu_ns(qd.pid), user_sys_s(qd.pid), time.monotonic()
    return {"packets": n1 - n0, "cpu_ns": c1 - c0, "user": u1 - u0, "sys": s1 - s0,
            "wall": t1 - t0}


def cpu_windows(pairs, seconds):
    """cpu_window for several (process, peer) pairs over the same seconds of wall time, so that
    a figure and its reference see the same host."""
    def read(proc, peer):
        return peer.packets(), cpu_ns(proc.pid), user_sys_s(proc.pid), time.monotonic()
    before = [read(*p) for p in pairs]
    time.sleep(seconds)
    after = [read(*p) for p in pairs]
    return [{"packets": n1 - n0, "cpu_ns": c1 - c0, "user": u1 - u0, "sys": s1 - s0,
             "wall": t1 - t0}
            for (n0, c0, (u0, s0), t0), (n1, c1, (u1, s1), t1) in zip(before, after)]


def status_kb(pid, key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"no {key} for {pid}")


# ---- the DSP simulator, the control units and the binary protocol ----

class Sim:
    def __init__(self, procs, build, lines):
        self.dir = tempfile.mkdtemp(prefix="vps")
        self.proc = procs.start([build / "platform/vpsim/vpsim", "--dir", self.dir,
                                 "--lines", str(lines)], stderr=subprocess.PIPE)
        ctl = os.path.join(self.dir, "vpsim.ctl")
        wait_for(lambda: self.proc.poll() is not None or listening(ctl), 10, "vpsim")
        if self.proc.poll() is not None:
            raise RuntimeError(f"vpsim ended: {self.proc.stderr.read().decode()}")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(5)
        self.sock.connect(ctl)
        self.file = self.sock.makefile("rb")

    def ctl(self, command):
        self.sock.sendall(command.encode() + b"\n")
        reply = self.file.readline().decode().rstrip("\n")
        if not reply.startswith("ok"):
            raise RuntimeError(f"vpsim {command!r}: {reply!r}")
        return reply


class Unit:
    """A control unit's client: 2-byte little-endian length, then the command text."""

    def __init__(self, n):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.connect(f"/tmp/.qd_cli{n}")

    def say(self, *commands):
        for c in commands:
            self.s.sendall(struct.pack("<H", len(c)) + c.encode())


class Session:
    """A media session on one gateway's control socket."""

    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(30)
        self.s.connect(path)

    def ask(self, payload):
        self.s.sendall(struct.pack("<H", len(payload)) + payload)
        n = struct.unpack("<H", self._exact(2))[0]
        return self._exact(n)

    def _exact(self, n):
        b = b""
        while len(b) < n:
            c = self.s.recv(n - len(b))
            if not c:
                raise EOFError("qd closed the session")
            b += c
        return b

    def open(self, cid, rtp_port, rtcp_port):
        """Opens a send/receive channel toward the peer; its local RTP port."""
        body = (struct.pack("<IIB", cid, 0, 3) + bytes(12) + socket.inet_aton("127.0.0.1") +
                struct.pack(">H", rtp_port) + socket.inet_aton("127.0.0.1") +
                struct.pack(">H", rtcp_port))
        r = self.ask(b"\x03" + body)
        if r[0] != 4:
            raise RuntimeError(f"channel open refused: {r.hex()}")
        return struct.unpack_from(">H", r, 1 + 13)[0]

    def enable(self, cid):
        r = self.ask(b"\x07" + struct.pack("<IB", cid, 1))
        if r != b"\x08":
            raise RuntimeError(f"channel enable refused: {r.hex()}")


# ---- the RTP peer ----

class Peer:
    """A UDP peer on loopback that stamps every A-law RTP packet with its kernel receive time,
    per SSRC, and optionally sends each one back. A second socket takes RTCP and drops it."""

    SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)

    def __init__(self, echo):
        self.echo = echo
        self.rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rtp.bind(("127.0.0.1", 0))
        self.rtp.setsockopt(socket.SOL_SOCKET, self.SO_TIMESTAMPNS, 1)
        self.rtp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rtcp.bind(("127.0.0.1", 0))
        self.lock = threading.Lock()
        self.count = 0
        self.stamps = {}      # ssrc -> [ns]
        self.recording = False
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    @property
    def rtp_port(self):
        return self.rtp.getsockname()[1]

    @property
    def rtcp_port(self):
        return self.rtcp.getsockname()[1]

    def _run(self):
        while not self.stopping.is_set():
            r, _, _ = select.select([self.rtp, self.rtcp], [], [], 0.1)
            if self.rtcp in r:
                self.rtcp.recv(2048)
            if self.rtp not in r:
                continue
            data, anc, _, addr = self.rtp.recvmsg(2048, 64)
            if len(data) <= 12 or data[0] >> 6 != 2 or data[1] & 0x7F != ALAW_PT:
                continue
            stamp = None
            for level, kind, value in anc:
                if level == socket.SOL_SOCKET and kind == self.SO_TIMESTAMPNS:
                    sec, nsec = struct.unpack("qq", value[:16])
                    stamp = sec * 1_000_000_000 + nsec
            if stamp is None:
                stamp = time.clock_gettime_ns(time.CLOCK_REALTIME)
            ssrc = struct.unpack_from(">I", data, 8)[0]
            with self.lock:
                self.count += 1
                if self.recording:
                    self.stamps.setdefault(ssrc, []).append(stamp)
            if self.echo:
                self.rtp.sendto(data, addr)

    def packets(self):
        with self.lock:
            return self.count

    def wait_packets(self, n, timeout, what):
        wait_for(lambda: self.packets() >= n, timeout, what)

    def record(self, on):
        with self.lock:
            if on:
                self.stamps = {}
            self.recording = on

    def close(self):
        self.stopping.set()
        self.thread.join(timeout=5)
        self.rtp.close()
        self.rtcp.close()


def interval_errors(stamps):
    """|interval - 20 ms| in ms for every pair of consecutive packets of every stream."""
    errs = []
    for s in stamps.values():
        errs += [abs((b - a) - FRAME_NS) / 1e6 for a, b in zip(s, s[1:])]
    return sorted(errs)


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    i = min(len(sorted_values) - 1, max(0, round(p / 100 * len(sorted_values)) - 1))
    return sorted_values[i]


# ---- qd ----

class Qd:
    def __init__(self, procs, build, work, sim, callgrind=None):
        self.work = work
        env = dict(os.environ, SYSCFG_DB=str(work / "store.db"),
                   SYSCFG_DEFAULTS=str(work / "no-defaults"), HOME=str(work))
        args = [build / "qd/main/qd", f"--vpdsp-device={sim.dir}/vpdsp"]
        if callgrind:
            args = ["valgrind", "--tool=callgrind", "--vgdb=yes", "--compress-strings=no",
                    f"--callgrind-out-file={callgrind}"] + args
        self.err = open(work / "qd.err", "a+")  # appending: our seeks never move the child's writes
        self.proc = procs.start(args, stderr=self.err, env=env, cwd=work)
        wait_for(lambda: self.proc.poll() is not None or listening(f"/tmp/.qd_cli{UNITS}"),
                 120 if callgrind else 15, "qd's control units")
        if self.proc.poll() is not None:
            raise RuntimeError(f"qd ended at start-up: {self.log()}")

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def log(self):
        self.err.seek(0)
        return self.err.read()[-2000:]


class Bare:
    """bench/bare_call carrying the same traffic as qd, on the same simulator and peer."""

    def __init__(self, procs, build, sim, peer, *mode):
        self.proc = procs.start([build / "bench/bare_call", mode[0], sim.dir,
                                 str(peer.rtp_port), *mode[1:]], stderr=subprocess.PIPE)

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None


def unread_bytes(pid, ports):
    """Bytes waiting in the receive queues of pid's UDP sockets bound to ports."""
    total = 0
    want = {f"{p:04X}" for p in ports}
    for line in open(f"/proc/{pid}/net/udp").read().splitlines()[1:]:
        f = line.split()
        local, queues = f[1], f[4]
        if local.split(":")[1] in want:
            total += int(queues.split(":")[1], 16)
    return total


def callgrind_control(pid, flag):
    r = subprocess.run(["callgrind_control", flag, str(pid)], capture_output=True, text=True,
                       timeout=60)
    if r.returncode != 0:
        raise RuntimeError(f"callgrind_control {flag}: {r.stdout}{r.stderr}")


def callgrind_window(qd, out, wait):
    """Instructions qd executes while wait() runs: zero the counters, wait, dump, read."""
    before = set(glob.glob(f"{out}*"))
    callgrind_control(qd.pid, "-z")
    wait()
    callgrind_control(qd.pid, "-d")
    dumps = wait_for(lambda: set(glob.glob(f"{out}*")) - before, 30, "the callgrind dump")
    dump = sorted(dumps)[-1]
    qd.last_dump = dump
    text = open(dump).read()
    m = re.search(r"^(?:totals|summary):\s+(\d+)", text, re.M)
    if not m:
        raise RuntimeError("callgrind dump without totals")
    return int(m.group(1))


def self_costs(dump):
    """(instructions, function) of a callgrind dump written with uncompressed names, the
    function's own instructions (not those of its callees), most first."""
    costs = {}
    fn = "?"
    after_calls = False
    for line in open(dump):
        if line.startswith("fn="):
            fn = line[3:].strip()
        elif line.startswith("calls="):
            after_calls = True
        elif line[:1].isdigit() or line[:1] in "+-*":
            if after_calls:  # the callee's inclusive cost
                after_calls = False
                continue
            parts = line.split()
            if len(parts) >= 2:
                costs[fn] = costs.get(fn, 0) + int(parts[-1])
    return sorted(((v, k) for k, v in costs.items()), reverse=True)


def bridge_call(sim, peer):
    """One call through units 1 to 4: line 0 -> gateway 0 -> peer -> gateway 0 -> line 1."""
    sim.ctl("play 0 tone:1000")
    session = Session("/tmp/qd0")
    session.open(1, peer.rtp_port, peer.rtcp_port)
    units = [Unit(1), Unit(2), Unit(3), Unit(4)]
    units[0].say("group=1", "type=PTT", "hw=0", "codec=alaw", "opt=READ")
    units[1].say("group=1", "type=SFCLI", "protocal_sock=/tmp/qd0", "opt=WRITE")
    units[2].say("group=2", "type=SFCLI", "protocal_sock=/tmp/qd0", "opt=READ")
    units[3].say("group=2", "type=PTT", "hw=1", "codec=alaw", "opt=WRITE")
    session.enable(1)
    return session, units


# ---- the measurements ----

def measure_callgrind(args, procs, work):
    """Instructions per packet period of one bridged call, less idle qd over the same time."""
    res = {}
    for kind in ("call", "idle"):
        d = work / f"cg-{kind}"
        d.mkdir()
        sim = Sim(procs, args.build, 2)
        peer = Peer(echo=True)
        out = d / "callgrind.out"
        qd = Qd(procs, args.build, d, sim, callgrind=out)
        try:
            if kind == "call":
                keep = bridge_call(sim, peer)
                peer.wait_packets(50, 60, "the first packets under callgrind")
                start = peer.packets()
                t0 = time.monotonic()
                ir = callgrind_window(qd, out, lambda: peer.wait_packets(
                    start + args.packets, args.packets * 0.2 + 60, "the measured packets"))
                res["window"] = time.monotonic() - t0
                res["sent"] = peer.packets() - start
                res["call_ir"] = ir
                res["dump"] = qd.last_dump
                if args.top:
                    res["top"] = self_costs(qd.last_dump)[:args.top]
                del keep
            else:
                time.sleep(2)
                ir = callgrind_window(qd, out, lambda: time.sleep(res["window"]))
                res["idle_ir"] = ir
            if not qd.alive():
                raise RuntimeError(f"qd ended under callgrind: {qd.log()}")
        finally:
            peer.close()
            procs.stop_all()
    res["ir_per_packet"] = (res["call_ir"] - res["idle_ir"]) / res["sent"]
    return res


def measure_one_call(args, procs, work):
    d = work / "one"
    d.mkdir()
    sim = Sim(procs, args.build, 2)
    peer = Peer(echo=True)
    ref = Reference(procs, args.build, 2, "call")
    qd = Qd(procs, args.build, d, sim)
    try:
        keep = bridge_call(sim, peer)
        rec = os.path.join(sim.dir, "line1.wav")
        sim.ctl(f"record 1 {rec}")
        peer.wait_packets(50, 10, "the call's first packets")
        ref.peer.wait_packets(50, 10, "bare_call's first packets")
        peer.record(True)
        res, res["bare"] = cpu_windows([(qd, peer), (ref.bare, ref.peer)], args.seconds)
        peer.record(False)
        sim.ctl("record 1 stop")
        if not qd.alive() or not ref.bare.alive():
            raise RuntimeError(f"qd or bare_call ended during the call: {qd.log()}")
        errs = interval_errors(peer.stamps)
        del keep
        res.update(line1_bytes=max(0, os.path.getsize(rec) - 44), p99=percentile(errs, 99))
        return res
    finally:
        peer.close()
        ref.close()
        procs.stop_all()


class Reference:
    """bare_call on a simulator and a peer of its own, run beside qd in the same window."""

    def __init__(self, procs, build, lines, *mode):
        self.sim = Sim(procs, build, lines)
        self.peer = Peer(echo=True)
        self.sim.ctl("play 0 tone:1000")
        self.bare = Bare(procs, build, self.sim, self.peer, *mode)

    def close(self):
        self.peer.close()


def full_duplex(sim, peer):
    """19 channels sending to the peer and reading its echo at once (see the script's notes):
    unit 1 reads line 0 into group 0, units 2 to 10 write group 0 to gateways 0 to 8, units 11
    to 19 read gateways 0 to 8 into group 1. The channels' local RTP ports."""
    sim.ctl("play 0 tone:1000")
    sessions, ports = [], []
    cid = 0
    for g in range(DUPLEX_GATEWAYS):
        s = Session(f"/tmp/qd{g}")
        for _ in range(3 if g == 0 else 2):
            cid += 1
            ports.append(s.open(cid, peer.rtp_port, peer.rtcp_port))
        sessions.append(s)
    units = [Unit(1)]
    units[0].say("group=0", "type=PTT", "hw=0", "codec=alaw", "opt=READ")
    for g in range(DUPLEX_GATEWAYS):
        u = Unit(2 + g)
        u.say("group=0", "type=SFCLI", f"protocal_sock=/tmp/qd{g}", "opt=WRITE")
        units.append(u)
    for g in range(DUPLEX_GATEWAYS):
        u = Unit(2 + DUPLEX_GATEWAYS + g)
        u.say("group=1", "type=SFCLI", f"protocal_sock=/tmp/qd{g}", "opt=READ")
        units.append(u)
    cid = 0
    for g, s in enumerate(sessions):
        for _ in range(3 if g == 0 else 2):
            cid += 1
            s.enable(cid)
    return (sessions, units), ports


def measure_full_duplex(args, procs, work):
    d = work / "duplex"
    d.mkdir()
    sim = Sim(procs, args.build, SIM_LINES)
    peer = Peer(echo=True)
    ref = Reference(procs, args.build, 1, "streams", str(DUPLEX_STREAMS))
    qd = Qd(procs, args.build, d, sim)
    try:
        keep, ports = full_duplex(sim, peer)
        peer.wait_packets(50 * DUPLEX_STREAMS, 15, "every stream's first packets")
        ref.peer.wait_packets(50 * DUPLEX_STREAMS, 15, "bare_call's first packets")
        peer.record(True)
        res, res["bare"] = cpu_windows([(qd, peer), (ref.bare, ref.peer)], args.seconds)
        peer.record(False)
        res["unread"] = unread_bytes(qd.pid, ports)
        if not qd.alive() or not ref.bare.alive():
            raise RuntimeError(f"qd or bare_call ended during the calls: {qd.log()}")
        errs = interval_errors(peer.stamps)
        del keep
        res.update(streams=len(peer.stamps), p99=percentile(errs, 99),
                   max=errs[-1] if errs else 0, intervals=len(errs))
        return res
    finally:
        peer.close()
        ref.close()
        procs.stop_all()


def measure_idle(args, procs, work):
    d = work / "idle"
    d.mkdir()
    sim = Sim(procs, args.build, SIM_LINES)
    qd = Qd(procs, args.build, d, sim)
    try:
        time.sleep(2)
        c0, t0 = cpu_ns(qd.pid), time.monotonic()
        time.sleep(min(args.seconds, 10))
        c1, t1 = cpu_ns(qd.pid), time.monotonic()
        return {"rss_kb": status_kb(qd.pid, "VmRSS"), "hwm_kb": status_kb(qd.pid, "VmHWM"),
                "cpu_share": 100 * (c1 - c0) / 1e9 / (t1 - t0)}
    finally:
        procs.stop_all()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", type=pathlib.Path, default=ROOT / "build",
                    help="build tree with qd and vpsim (default: build)")
    ap.add_argument("--seconds", type=float, default=60,
                    help="length of each process-CPU window (default 60)")
    ap.add_argument("--packets", type=int, default=500,
                    help="packets measured under callgrind (default 500)")
    ap.add_argument("--no-callgrind", action="store_true", help="leave out the callgrind runs")
    ap.add_argument("--work", type=pathlib.Path,
                    help="folder for qd's logs and callgrind dumps, kept afterwards (default: a "
                    "new folder in the private /tmp, gone with it)")
    ap.add_argument("--top", type=int, default=0,
                    help="also list the N functions with the most instructions of the call")
    args = ap.parse_args()
    start_isolated()
    args.build = args.build.resolve()
    for p in ("qd/main/qd", "platform/vpsim/vpsim", "bench/bare_call"):
        if not (args.build / p).exists():
            sys.exit(f"{args.build / p} is not built")
    subprocess.run(["ip", "route", "add", "127.0.0.0/8", "dev", "lo"], capture_output=True)
    if args.work:
        args.work = args.work.resolve()
        args.work.mkdir(parents=True, exist_ok=True)
    work = pathlib.Path(tempfile.mkdtemp(prefix="qdbench", dir=args.work))
    procs = Procs()
    load_before = open("/proc/loadavg").read().split()[:3]
    try:
        idle = measure_idle(args, procs, work)
        one = measure_one_call(args, procs, work)
        duplex = measure_full_duplex(args, procs, work)
        cg = None if args.no_callgrind else measure_callgrind(args, procs, work)
    finally:
        procs.stop_all()

    def per_packet_us(r):
        return r["cpu_ns"] / 1e3 / max(1, r["packets"])

    def share(r):
        return 100 * r["cpu_ns"] / 1e9 / r["wall"]

    one_ratio = per_packet_us(one) / per_packet_us(one["bare"])
    duplex_ratio = per_packet_us(duplex) / per_packet_us(duplex["bare"])
    rss_mb = idle["rss_kb"] / 1024
    load_after = open("/proc/loadavg").read().split()[:3]
    print()
    print(f"host: {os.cpu_count()} CPUs, load average {' '.join(load_before)} before, "
          f"{' '.join(load_after)} after (a busy host stretches the send intervals)")
    print(f"{'figure':62} {'value':>16}  {'goal':>8}")
    print("-" * 95)
    rows = []
    if cg:
        rows.append((f"one call: instructions per 20 ms, one packet each way "
                     f"(callgrind, {cg['sent']})", f"{cg['ir_per_packet']:.0f}", "", None))
        rows.append(("  instructions in the window: call / idle qd",
                     f"{cg['call_ir']}/{cg['idle_ir']}", "", None))
    rows += [
        (f"one call: qd CPU per 20 ms (process, {one['wall']:.0f} s)",
         f"{per_packet_us(one):.1f} us", "", None),
        ("  bare_call CPU per 20 ms, same traffic", f"{per_packet_us(one['bare']):.1f} us", "",
         None),
        ("one call: qd / bare_call", f"{one_ratio:.2f} x", f"< {GOAL_RATIO:g} x",
         one_ratio < GOAL_RATIO),
        ("  qd user / system seconds (tick-sampled, coarse)",
         f"{one['user']:.2f}/{one['sys']:.2f}", "", None),
        ("  bare_call user / system seconds",
         f"{one['bare']['user']:.2f}/{one['bare']['sys']:.2f}", "", None),
        ("one call: qd CPU share of one core", f"{share(one):.3f} %", "", None),
        ("one call: send interval error p99", f"{one['p99']:.3f} ms", "", None),
        ("one call: bytes played on line 1 (echo back)", f"{one['line1_bytes']}", "", None),
        (f"{duplex['streams']} streams full duplex: qd CPU share of one core",
         f"{share(duplex):.3f} %", f"< {GOAL_CPU_SHARE:g} %", share(duplex) < GOAL_CPU_SHARE),
        (f"{duplex['streams']} streams full duplex: qd CPU per packet sent",
         f"{per_packet_us(duplex):.1f} us", "", None),
        ("  bare_call CPU per packet sent, same traffic",
         f"{per_packet_us(duplex['bare']):.1f} us", "", None),
        (f"{duplex['streams']} streams full duplex: qd / bare_call", f"{duplex_ratio:.2f} x",
         f"< {GOAL_RATIO:g} x", duplex_ratio < GOAL_RATIO),
        ("  qd user / system seconds (tick-sampled, coarse)",
         f"{duplex['user']:.2f}/{duplex['sys']:.2f}", "", None),
        ("  bare_call user / system seconds",
         f"{duplex['bare']['user']:.2f}/{duplex['bare']['sys']:.2f}", "", None),
        (f"{duplex['streams']} streams full duplex: echo bytes qd left unread",
         f"{duplex['unread']}", "0", duplex["unread"] == 0),
        (f"{duplex['streams']} streams: send interval error p99 ({duplex['intervals']} "
         "intervals)", f"{duplex['p99']:.3f} ms", f"< {GOAL_INTERVAL_P99:g} ms",
         duplex["p99"] < GOAL_INTERVAL_P99),
        (f"{duplex['streams']} streams: send interval error max", f"{duplex['max']:.3f} ms", "",
         None),
        ("19 gateways idle: resident memory", f"{rss_mb:.2f} MB", f"< {GOAL_RSS_IDLE:g} MB",
         rss_mb < GOAL_RSS_IDLE),
        ("19 gateways idle: peak resident memory", f"{idle['hwm_kb'] / 1024:.2f} MB", "", None),
        ("19 gateways idle: qd CPU share of one core", f"{idle['cpu_share']:.3f} %", "", None),
    ]
    for name, value, goal, ok in rows:
        verdict = "" if ok is None else ("met" if ok else "MISSED")
        print(f"{name:62} {value:>16}  {goal:>8} {verdict}")
    if cg and cg.get("top"):
        print()
        print("own instructions per 20 ms of the call's busiest functions:")
        for ir, fn in cg["top"]:
            print(f"  {ir / cg['sent']:9.0f}  {fn[:100]}")


if __name__ == "__main__":
    main()
