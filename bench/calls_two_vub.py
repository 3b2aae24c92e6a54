#!/usr/bin/env python3
"""Calls set up and torn down per second between two vub processes on one machine (by hand, never
in CI): side A (number 2001, SIP on 127.0.0.1:5062) calls side B (number 2002, 127.0.0.1:5064)
directly, one call after the other for --duration seconds (default 30). Each account has the
other vub as its server, so each side registers at the other's built-in registrar and a dialled
number goes straight to the other vub. Shows the rate, the failed calls, and each vub's CPU time
and resident memory per call; --sample N also shows each vub's memory every N seconds.

    python3 bench/calls_two_vub.py --build build-release --duration 30
    python3 bench/calls_two_vub.py --build build-release --duration 120 --sample 10

Each side is a DSP simulator with one line, qd on it with the line's voice path set up through
its control units, vub with one line, and this script as the line's UI peer and as the hand on
its handset. The programs use fixed names in /tmp (qd's control units, vub's watch connection,
the UI sockets), so each side has a /tmp of its own: a mount namespace held by a sleeping
process, entered with nsenter, and reached from here through /proc/PID/root. Both sides share
one private network namespace (the script runs itself again inside tools/console/isolate.sh)."""

import argparse
import os
import pathlib
import socket
import subprocess
import sys
import threading
import time

import calls_gateway as cg

console = cg.console
gateway = cg.gateway

SIDES = (("a", 5062, "2001"), ("b", 5064, "2002"))


class Side:
    """One vub with its line, its qd and its simulator in a /tmp of their own."""

    def __init__(self, tag, port, number, peer_port, args):
        self.tag, self.port, self.number, self.peer_port = tag, port, number, peer_port
        self.build = pathlib.Path(args.build)
        self.out = pathlib.Path(args.out) / tag
        self.codec = args.codec
        self.procs = {}
        self.logs = []
        self.units = []
        self.reader = None
        self.sim = None
        self.ui = None
        self.holder = None
        self.root = None
        self.qd_path = f"/tmp/qd{tag}0"

    # --- the side's /tmp ----------------------------------------------------------------------

    def in_tmp(self, path):
        """A path of the side's /tmp as this script reaches it."""
        return f"{self.root}{path}"

    def program(self, *parts):
        p = self.build.joinpath(*parts)
        if not p.exists():
            raise gateway.GatewayError(f"{p} is not built")
        return p

    def start_program(self, name, args, env=None):
        log = open(self.out / f"{name}.log", "w")
        self.logs.append(log)
        p = subprocess.Popen(["nsenter", f"--mount=/proc/{self.holder.pid}/ns/mnt",
                              f"--wd={self.out}", *[str(a) for a in args]],
                             stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             start_new_session=True, env=env,
                             preexec_fn=gateway.end_with_parent)
        self.procs[name] = p
        return p

    def alive(self, name):
        p = self.procs[name]
        if p.poll() is not None:
            tail = (self.out / f"{name}.log").read_text(errors="replace")[-2000:]
            raise gateway.GatewayError(f"{name} of side {self.tag} ended with status"
                                       f" {p.returncode}:\n{tail}")
        return True

    def write_store(self):
        keys = {
            "SIP_LOCAL_PORT": self.port,
            "SIP_GROUP_NUM": 1,
            "SIP_LINE0_GROUP": 0,
            "SIP_LINE0_QD": self.qd_path,
            "SIP_CONTACT0_GROUP": 0,
            "SIP_CONTACT0_DIAL_DIGITS": self.number,
            "SIP_CONTACT0_DISPLAY_NAME": f"Side {self.tag.upper()}",
            "SIP_CONTACT0_SERVER": f"127.0.0.1:{self.peer_port}",
            "SIP_CONTACT0_EXPIRED": 600,
        }
        text = (cg.SOURCE / "etc" / "syscfg.defaults").read_text()
        text += "".join(f"{k}={v}\n" for k, v in keys.items())
        (self.out / "syscfg.defaults").write_text(text)
        for suffix in ("", "-wal", "-shm", ".reserve"):
            p = self.out / f"syscfg.db{suffix}"
            if p.exists():
                p.unlink()

    def env(self):
        env = dict(os.environ)
        env["SYSCFG_DB"] = str(self.out / "syscfg.db")
        env["SYSCFG_DEFAULTS"] = str(self.out / "syscfg.defaults")
        env["VPDSP_DEV"] = "/tmp/dsp/vpdsp"
        return env

    # --- start and stop -----------------------------------------------------------------------

    def start(self):
        self.out.mkdir(parents=True, exist_ok=True)
        self.write_store()
        self.holder = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "--", "sh", "-c",
             "mount -t tmpfs -o mode=1777 tmpfs /tmp && mkdir /tmp/dsp && touch /tmp/.side"
             " && exec sleep infinity"], start_new_session=True,
            preexec_fn=gateway.end_with_parent)
        self.root = f"/proc/{self.holder.pid}/root"
        gateway.wait_until(lambda: self.holder.poll() is None
                           and os.path.exists(self.in_tmp("/tmp/.side")), 10,
                           f"side {self.tag}'s /tmp")

        self.start_program("vpsim", [self.program("platform", "vpsim", "vpsim"), "--dir",
                                     "/tmp/dsp", "--lines", 1])
        ctl = self.in_tmp("/tmp/dsp/vpsim.ctl")
        gateway.wait_until(lambda: self.alive("vpsim") and gateway.listening(ctl), 10,
                           f"side {self.tag}'s vpsim")
        self.sim = gateway.Vpsim(self.in_tmp("/tmp/dsp"))

        self.start_program("qd", [self.program("qd", "main", "qd"),
                                  "--vpdsp-device=/tmp/dsp/vpdsp", f"--qdaddr=/tmp/qd{self.tag}%d"],
                           env=self.env())
        last_unit = self.in_tmp("/tmp/.qd_cli19")
        gateway.wait_until(lambda: self.alive("qd") and gateway.listening(last_unit), 15,
                           f"side {self.tag}'s qd control units")
        self.voice_path()

        self.ui = UiPeer(self)
        self.start_program("vub", [self.program("vub", "vub"), "--syscfg", "--newui"],
                           env=self.env())
        cli = self.in_tmp("/tmp/.vubui_cli0")
        gateway.wait_until(lambda: self.alive("vub") and os.path.exists(cli), 10,
                           f"side {self.tag}'s vub to open its UI socket")

    def unit(self, number, *words):
        u = Unit(self.in_tmp(f"/tmp/.qd_cli{number}"), *words)
        self.units.append(u)
        return u

    def voice_path(self):
        """The demo gateway's voice path of one line: group 0 from the handset to the network,
        group 1 back (see tools/console/gateway.py)."""
        c = self.codec
        q = "/tmp/qd0"  # a unit names the gateway by its number, in qd's default form
        self.unit(1, "group=0", "type=PTT", "hw=0", f"codec={c}", "opt=READ")
        self.unit(2, "group=0", "type=SFCLI", f"codec={c}", f"protocal_sock={q}", "opt=WRITE")
        self.reader = self.unit(3, "group=1", "type=SFCLI", f"codec={c}", f"protocal_sock={q}",
                                "opt=READ")
        self.unit(4, "group=1", "type=PTT", "hw=0", f"codec={c}", "opt=WRITE")
        info = self.in_tmp(self.qd_path)
        gateway.wait_until(lambda: gateway.gateway_info(info)[:1] == b"\x02", 10,
                           f"side {self.tag}'s qd gateway information record")

    def stop(self):
        if self.ui:
            self.ui.close()
        for u in self.units:
            u.close()
        if self.sim:
            self.sim.close()
        for name in ("vub", "qd", "vpsim"):
            p = self.procs.get(name)
            if p:
                stop(p)
        if self.holder:
            stop(self.holder)
        for log in self.logs:
            log.close()

    # --- the hand on the handset --------------------------------------------------------------

    def ctl(self, command):
        answer = self.sim.ctl(command)
        if not answer.startswith("ok"):
            raise gateway.GatewayError(f"side {self.tag} vpsim {command}: {answer}")

    def up(self):
        self.ctl("hook 0 off")
        self.ui.send("hd")

    def down(self):
        self.ui.send("hu")
        self.ctl("hook 0 on")

    def dial(self, number):
        for d in number:
            self.ctl(f"key 0 {d}")
        self.ui.send(number)


class Unit(gateway.Unit):
    """One of qd's media control units, at a path of a side's /tmp."""

    def __init__(self, path, *words):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.send(*words)


def stop(p):
    if p.poll() is None:
        try:
            os.killpg(p.pid, 15)
        except ProcessLookupError:
            pass
    try:
        p.wait(timeout=5)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, 9)
        p.wait()


class UiPeer:
    """The UI peer of a side's line: keeps the states the line reports, in order."""

    def __init__(self, side):
        self.side = side
        self.cond = threading.Condition()
        self.states = []  # every reported phone-state, in order
        self.words = []  # the last words that were no state (for a failure's report)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(side.in_tmp("/tmp/.vubui0"))
        self.sock.settimeout(0.2)
        self.cli = side.in_tmp("/tmp/.vubui_cli0")
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.listen, daemon=True)
        self.thread.start()

    def listen(self):
        while not self.stopped.is_set():
            try:
                data = self.sock.recv(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            msg = console.parse_ccp(data.rstrip(b"\0").decode(errors="replace"))
            with self.cond:
                if msg and msg[0] == "STATE":
                    self.states.append(msg[1].get("phone-state", "?"))
                    self.cond.notify_all()
                else:
                    self.words = (self.words + [data[:120]])[-5:]

    def mark(self):
        with self.cond:
            return len(self.states)

    def wait(self, state, since, timeout):
        """Whether the line reports state at or after the mark since, within timeout."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while state not in self.states[since:]:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return True

    def last(self, n=6):
        with self.cond:
            return self.states[-n:]

    def send(self, word):
        self.sock.sendto(word.encode() + b"\0", self.cli)

    def close(self):
        self.stopped.set()
        self.thread.join(timeout=1)
        self.sock.close()


class TwoVub:
    def __init__(self, args):
        self.a = Side(*SIDES[0], SIDES[1][1], args)
        self.b = Side(*SIDES[1], SIDES[0][1], args)
        self.failures = []
        # qd finds a channel's local address by the route toward the peer; a fresh network
        # namespace has loopback's local routes only, so loopback is made the way to everywhere.
        for route in (["127.0.0.0/8"], ["default"]):
            subprocess.run(["ip", "route", "add", *route, "dev", "lo"], capture_output=True)
        try:
            for s in (self.a, self.b):
                s.start()
            for s in (self.a, self.b):
                if not s.ui.wait("IDLE", 0, 20):
                    raise gateway.GatewayError(f"side {s.tag}'s line did not register at the other"
                                               f" vub (states {s.ui.last()})")
            for s in (self.a, self.b):
                if args.debug:
                    s.ui.send(f"SIP_DEBUG {args.debug}")
                gateway.wait_until(lambda: self.media_links(s) >= 2, 10,
                                   f"side {s.tag}'s vub to reach its qd")
        except BaseException:
            self.stop()
            raise

    @staticmethod
    def media_links(side):
        """Connections accepted by the side's qd gateway (vub's watch and media connections)."""
        n = 0
        for row in pathlib.Path("/proc/net/unix").read_text().splitlines()[1:]:
            f = row.split()
            if len(f) >= 8 and f[7] == side.qd_path and f[5] == "03":
                n += 1
        return n

    def call(self, timeout=10):
        """One whole call, A to B; True when every step was reported in time."""
        a, b = self.a, self.b
        ma, mb = a.ui.mark(), b.ui.mark()
        steps = [(a.up, a, "DIAL"), (lambda: a.dial(b.number), b, "RINGING"),
                 (b.up, a, "CONNECTED"), (None, b, "CONNECTED")]
        for act, side, state in steps:
            if act:
                act()
            if not side.ui.wait(state, ma if side is a else mb, timeout):
                return self.failed(f"side {side.tag} did not report {state}")
        a.reader.send("opt=READ")
        b.reader.send("opt=READ")
        a.down()
        if not (a.ui.wait("IDLE", ma, timeout) and b.ui.wait("CALL-END", mb, timeout)):
            b.down()
            return self.failed("the hang-up of side a did not end the call")
        m = b.ui.mark()
        b.down()
        if not b.ui.wait("IDLE", m, timeout):
            return self.failed("side b did not return to IDLE")
        return True

    def failed(self, why):
        self.failures.append(f"{why}; a {self.a.ui.last()}, b {self.b.ui.last()}")
        for s in (self.a, self.b):
            m = s.ui.mark()
            s.down()
            s.ui.wait("IDLE", m, 5)
        return False

    def figures(self):
        out = {}
        for s in (self.a, self.b):
            for name, p in s.procs.items():
                if p.poll() is None:
                    out[f"{name}-{s.tag}"] = cg.proc_figures(p.pid)
        return out

    def stop(self):
        for s in (self.b, self.a):
            s.stop()


def arguments():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=str(cg.SOURCE / "build-release"),
                   help="the build tree (default build-release/)")
    p.add_argument("--out", default=None, help="folder for logs (default BUILD/bench-two-vub)")
    p.add_argument("--codec", default="ulaw", choices=gateway.CODECS)
    p.add_argument("--duration", type=float, default=30.0, help="seconds of calls")
    p.add_argument("--sample", type=float, default=0.0,
                   help="show each vub's resident memory every this many seconds")
    p.add_argument("--debug", type=int, default=0,
                   help="vub's debug level (logs in OUT/a and OUT/b; default 0: quiet)")
    a = p.parse_args()
    a.build = os.path.abspath(a.build)
    a.out = os.path.abspath(a.out or os.path.join(a.build, "bench-two-vub"))
    return a


def main():
    args = arguments()
    bench = TwoVub(args)
    try:
        if not bench.call():  # the first call warms every program up
            raise SystemExit("the first call failed: " + bench.failures[-1])
        before = bench.figures()
        t0 = time.monotonic()
        next_sample = t0 + args.sample if args.sample else None
        ok = failed = 0
        while time.monotonic() - t0 < args.duration:
            if bench.call():
                ok += 1
            else:
                failed += 1
            if next_sample and time.monotonic() >= next_sample:
                f = bench.figures()
                print(f"{time.monotonic() - t0:6.1f} s  {ok} calls  " + "  ".join(
                    f"{n} {f[n][0]} KiB" for n in ("vub-a", "vub-b") if f.get(n)), flush=True)
                next_sample += args.sample
        took = time.monotonic() - t0
        after = bench.figures()
        print(f"calls: {ok} set up and torn down in {took:.1f} s = {ok / took:.2f} calls/s"
              f" ({failed} failed), side a (2001) calls side b (2002) directly, codec {args.codec}")
        for why in bench.failures[:5]:
            print(f"  failed: {why}")
        rows = []
        for name, a in before.items():
            b = after.get(name)
            if a and b and ok:
                rows.append((name, f"{(b[2] - a[2]) / ok * 1000:.2f}",
                             f"{(b[2] - a[2]) / took * 100:.1f}", a[0], b[0],
                             f"{(b[0] - a[0]) / ok:.3f}", a[1], b[1]))
        print(cg.table(rows, ("program", "CPU ms/call", "CPU %", "RSS before KiB",
                              "RSS after KiB", "KiB/call", "fds before", "fds after")))
    finally:
        bench.stop()


if __name__ == "__main__":
    cg.isolated(__file__)
    if os.environ.get("GW_ISOLATED") != "1":
        sys.exit("no private namespace here: this benchmark needs one (run it as root)")
    main()
