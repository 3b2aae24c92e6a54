"""The gateway on this machine: the DSP simulator with two lines, qd on them with the voice path of
each line set up through its control units, a local registrar and proxy (kamailio) and vub with
two lines registered there. Starts every program, and ends every one of them again.

The voice path of line k (0-based) uses two of qd's four talk groups, one per direction, so that
what the network sends is never sent back to it:

    group 2k:     DSP line k (reads the handset)  ->  gateway /tmp/qd<k> (sends RTP)
    group 2k + 1: gateway /tmp/qd<k> (reads RTP)  ->  DSP line k (plays to the handset)

A gateway unit reads only the channels that exist when it is told to read, so the reading unit of
a line is told again whenever that line's call has been connected (`rearm`)."""

import ctypes
import os
import pathlib
import shutil
import signal
import socket
import struct
import subprocess
import time

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
KAMAILIO_PORT = 5060
VUB_PORT = 5062
CODECS = ("ulaw", "alaw", "g729")  # what qd's control units can give a talk group


class GatewayError(RuntimeError):
    pass


def end_with_parent():
    """In a started program, before it runs: a TERM comes when the console goes, even when the
    console itself was killed and could not stop it."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def end_group(p, timeout):
    """Ends a program started in a process group of its own: TERM to the group, then KILL when
    it has not ended within timeout seconds."""
    if p.poll() is None:
        try:
            os.killpg(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    try:
        p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        v = predicate()
        if v:
            return v
        if time.monotonic() > deadline:
            raise GatewayError(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(0.02)


def listening(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(str(path))
        return True
    except OSError:
        return False
    finally:
        s.close()


def sip_options_status(port, user="nobody"):
    """Status of an OPTIONS to user at 127.0.0.1:port, or 0 when nothing answers in a second."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    own = s.getsockname()[1]
    s.settimeout(1.0)
    tag = time.monotonic_ns()
    msg = (f"OPTIONS sip:{user}@127.0.0.1:{port} SIP/2.0\r\n"
           f"Via: SIP/2.0/UDP 127.0.0.1:{own};branch=z9hG4bK{tag}\r\n"
           "Max-Forwards: 70\r\nFrom: <sip:probe@127.0.0.1>;tag=probe\r\n"
           f"To: <sip:{user}@127.0.0.1>\r\nCall-ID: probe{tag}@127.0.0.1\r\n"
           "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n")
    try:
        s.sendto(msg.encode(), ("127.0.0.1", port))
        return int(s.recv(65535).decode(errors="replace").split(" ", 2)[1])
    except (OSError, ValueError, IndexError):
        return 0
    finally:
        s.close()


class Vpsim:
    """A client of vpsim's command socket: one command line out, one answer line back."""

    def __init__(self, directory):
        self.dir = str(directory)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(5)
        self.sock.connect(os.path.join(self.dir, "vpsim.ctl"))
        self.file = self.sock.makefile("rb")

    def ctl(self, command):
        self.sock.sendall(command.encode() + b"\n")
        return self.file.readline().decode(errors="replace").rstrip("\n")

    def state(self, line):
        """The DSP state of a line (0-based) as a dict."""
        words = self.ctl(f"state {line}").split()[1:]
        return dict(w.split("=", 1) for w in words if "=" in w)

    def close(self):
        self.file.close()
        self.sock.close()


class Unit:
    """A connection to one of qd's media control units: length-prefixed text commands."""

    def __init__(self, number, *words):
        self.path = f"/tmp/.qd_cli{number}"
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self.path)
        self.send(*words)

    def send(self, *words):
        for w in words:
            self.sock.sendall(struct.pack("<H", len(w)) + w.encode())

    def close(self):
        self.sock.close()


class Gateway:
    """Starts and stops the programs of the gateway. `build` is the build tree, `out` a folder for
    the store, the logs and the simulator's sockets (kept after the stop, apart from the
    sockets)."""

    def __init__(self, build, out, codec="ulaw", lines=2, kamailio=True, vub_args=(),
                 store=None, say=print):
        if codec not in CODECS:
            raise GatewayError(f"codec {codec!r}: qd's talk groups take {', '.join(CODECS)}")
        self.build = pathlib.Path(build).resolve()
        self.out = pathlib.Path(out).resolve()
        # Every program inherits the run's folder in its environment, so that what one run
        # started can be told from another's on a shared machine.
        os.environ["GW_RUN_DIR"] = str(self.out)
        self.codec = codec
        self.lines = lines
        self.use_kamailio = kamailio
        self.vub_args = list(vub_args)
        self.store = dict(store or {})
        self.say = say
        self.procs = {}  # name -> Popen
        self.logs = {}
        self.units = []
        self.readers = {}  # line -> the unit reading RTP for it
        self.sim = None
        self.dsp = None
        self.tmp_before = None

    # --- paths --------------------------------------------------------------------------------

    def program(self, *parts):
        p = self.build.joinpath(*parts)
        if not p.exists():
            raise GatewayError(f"{p} is not built")
        return p

    def env(self):
        env = dict(os.environ)
        env["SYSCFG_DB"] = str(self.out / "syscfg.db")
        env["SYSCFG_DEFAULTS"] = str(self.out / "syscfg.defaults")
        env["VPDSP_DEV"] = f"{self.dsp}/vpdsp"
        return env

    def start_program(self, name, args, **kw):
        log = open(self.out / f"{name}.log", "w")
        self.logs[name] = log
        try:
            p = subprocess.Popen([str(a) for a in args], stdout=log, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL, start_new_session=True, cwd=self.out,
                                 preexec_fn=end_with_parent, **kw)
        except OSError as e:
            raise GatewayError(f"cannot start {name} ({args[0]}): {e.strerror}") from e
        self.procs[name] = p
        return p

    def check_alive(self, name):
        p = self.procs[name]
        if p.poll() is not None:
            self.logs[name].flush()
            tail = (self.out / f"{name}.log").read_text(errors="replace")[-2000:]
            raise GatewayError(f"{name} ended with status {p.returncode}:\n{tail}")
        return True

    # --- start --------------------------------------------------------------------------------

    def write_store(self):
        """The scratch store's factory file: the gateway's defaults, the demo's lines, and the
        caller's own keys last (a later line of the file wins)."""
        text = (SOURCE_DIR / "etc" / "syscfg.defaults").read_text()
        text += (SOURCE_DIR / "etc" / "demo" / "lines.defaults").read_text()
        text += "".join(f"{k}={v}\n" for k, v in self.store.items())
        (self.out / "syscfg.defaults").write_text(text)
        for suffix in ("", "-wal", "-shm", ".reserve"):
            p = self.out / f"syscfg.db{suffix}"
            if p.exists():
                p.unlink()

    def start(self):
        self.out.mkdir(parents=True, exist_ok=True)
        self.tmp_before = set(os.listdir("/tmp"))
        # qd finds a channel's local address by the route toward the peer (before the peer is
        # known: toward 0.0.0.0); a fresh network namespace has loopback's local routes only.
        # In a namespace of our own, loopback is the way to everywhere.
        if os.environ.get("GW_ISOLATED") == "1":
            for route in (["127.0.0.0/8"], ["default"]):
                subprocess.run(["ip", "route", "add", *route, "dev", "lo"], capture_output=True)
        self.write_store()
        self.dsp = pathlib.Path(f"/tmp/gw-dsp.{os.getpid()}")
        self.dsp.mkdir(exist_ok=True)

        self.say(f"DSP simulator: {self.lines} lines in {self.dsp}")
        self.start_program("vpsim", [self.program("platform", "vpsim", "vpsim"), "--dir",
                                     self.dsp, "--lines", self.lines])
        wait_until(lambda: self.check_alive("vpsim") and listening(self.dsp / "vpsim.ctl"), 10,
                   "vpsim's command socket")
        self.sim = Vpsim(self.dsp)

        self.say(f"media gateway qd on the simulated lines, voice path in {self.codec}")
        self.start_program("qd", [self.program("qd", "main", "qd"),
                                  f"--vpdsp-device={self.dsp}/vpdsp"], env=self.env())
        wait_until(lambda: self.check_alive("qd") and listening("/tmp/.qd_cli19"), 15,
                   "qd's control units")
        self.voice_path()

        if self.use_kamailio:
            self.say(f"registrar and proxy kamailio on 127.0.0.1:{KAMAILIO_PORT}")
            run = self.out / "kamailio"
            run.mkdir(exist_ok=True)
            self.start_program("kamailio", ["kamailio", "-f",
                                            SOURCE_DIR / "etc" / "demo" / "kamailio.cfg",
                                            "-DD", "-E", "-Y", run, "-w", run])
            wait_until(lambda: self.check_alive("kamailio")
                       and sip_options_status(KAMAILIO_PORT) == 404, 15, "kamailio")

    def voice_path(self):
        c = self.codec
        for k in range(self.lines):
            up, down = 2 * k, 2 * k + 1
            base = 4 * k
            # The gateway's information record (what vub offers) comes from the group of the
            # first unit bound to it: the sending one, with the line's codec.
            self.units.append(Unit(base + 1, f"group={up}", "type=PTT", f"hw={k}",
                                   f"codec={c}", "opt=READ"))
            self.units.append(Unit(base + 2, f"group={up}", "type=SFCLI", f"codec={c}",
                                   f"protocal_sock=/tmp/qd{k}", "opt=WRITE"))
            reader = Unit(base + 3, f"group={down}", "type=SFCLI", f"codec={c}",
                          f"protocal_sock=/tmp/qd{k}", "opt=READ")
            self.units.append(reader)
            self.readers[k] = reader
            self.units.append(Unit(base + 4, f"group={down}", "type=PTT", f"hw={k}",
                                   f"codec={c}", "opt=WRITE"))
        for k in range(self.lines):
            wait_until(lambda: gateway_info(f"/tmp/qd{k}")[:1] == b"\x02", 10,
                       f"qd gateway {k}'s information record")

    def start_vub(self):
        """Starts vub (after the UI peers are listening, so that they see its greeting)."""
        self.say(f"SIP agent vub on 127.0.0.1:{VUB_PORT}, {self.lines} lines")
        args = [self.program("vub", "vub"), "--syscfg", "--newui", *self.vub_args]
        for k in range(self.lines):  # a gone vub's UI sockets, so that the wait below sees ours
            try:
                os.unlink(f"/tmp/.vubui_cli{k}")
            except OSError:
                pass
        self.start_program("vub", args, env=self.env())
        for k in range(self.lines):
            wait_until(lambda: self.check_alive("vub") and os.path.exists(f"/tmp/.vubui_cli{k}"),
                       10, f"vub's line {k + 1} to open its UI socket")

    def media_links(self, k):
        """How many connections qd's gateway k has accepted (vub's watch connection and the
        line's media client make two), read from the kernel's table of Unix sockets."""
        n = 0
        try:
            rows = pathlib.Path("/proc/net/unix").read_text().splitlines()[1:]
        except OSError:
            return 0
        for row in rows:
            f = row.split()
            # Num RefCount Protocol Flags Type St Inode Path; St 03 is connected.
            if len(f) >= 8 and f[7] == f"/tmp/qd{k}" and f[5] == "03":
                n += 1
        return n

    def wait_media_links(self, timeout=10):
        for k in range(self.lines):
            wait_until(lambda: self.check_alive("vub") and self.media_links(k) >= 2, timeout,
                       f"vub's line {k + 1} to reach qd")

    def rearm(self, k):
        """Tells line k's RTP-reading unit to read the channels its gateway has now."""
        r = self.readers.get(k)
        if r:
            r.send("opt=READ")

    # --- stop ---------------------------------------------------------------------------------

    def stop(self):
        for u in self.units:
            u.close()
        self.units = []
        if self.sim:
            self.sim.close()
            self.sim = None
        # vub first (it closes its calls and its store), the simulator last.
        order = [n for n in ("vub", "kamailio", "qd", "vpsim") if n in self.procs]
        order += [n for n in self.procs if n not in order]
        for name in order:
            end_group(self.procs[name], 5)
        for log in self.logs.values():
            log.close()
        self.procs = {}
        self.logs = {}
        self.clean_tmp()

    # What the programs put in /tmp: qd's gateways and control units, vub's UI and watch
    # sockets, qd's input-device sockets.
    TMP_NAMES = ("qd", ".qd_cli", ".vubui", ".vubinfo")

    def clean_tmp(self):
        """Removes what the programs made in /tmp: the simulator's folder and the sockets of the
        programs' own names that appeared there since the start."""
        if self.dsp and self.dsp.exists():
            shutil.rmtree(self.dsp, ignore_errors=True)
        if self.tmp_before is None:
            return
        for name in set(os.listdir("/tmp")) - self.tmp_before:
            p = pathlib.Path("/tmp") / name
            try:
                if name.startswith(self.TMP_NAMES) and p.is_socket():
                    p.unlink()
            except OSError:
                pass

    def pids(self):
        return {n: p.pid for n, p in self.procs.items() if p.poll() is None}


def gateway_info(path):
    """qd's answer to an information request on a gateway socket; b"" when none comes."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(2)
    try:
        s.connect(str(path))
        s.sendall(struct.pack("<H", 1) + b"\x01")
        head = s.recv(2)
        if len(head) < 2:
            return b""
        n = struct.unpack("<H", head)[0]
        data = b""
        while len(data) < n:
            chunk = s.recv(n - len(data))
            if not chunk:
                break
            data += chunk
        return data
    except OSError:
        return b""
    finally:
        s.close()
