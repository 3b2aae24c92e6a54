"""Shared fixtures of the wire tests: where the built programs are, and a process group that
ends every process a test started."""

import math
import os
import pathlib
import signal
import socket
import struct
import subprocess
import threading
import time

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("GW_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
BINARY_DIR = pathlib.Path(os.environ.get("GW_BINARY_DIR", SOURCE_DIR / "build"))
ISOLATED = os.environ.get("GW_ISOLATED") == "1"


def binary(*parts: str) -> pathlib.Path:
    """Path of a built program, relative to the build tree."""
    p = BINARY_DIR.joinpath(*parts)
    if not p.exists():
        pytest.fail(f"{p} is not built")
    return p


needs_isolation = pytest.mark.skipif(
    not ISOLATED, reason="needs a private /tmp and network namespace (run as root)")


class Procs:
    """Starts programs and ends them all when the test is over."""

    def __init__(self) -> None:
        self.procs: list[subprocess.Popen] = []

    def start(self, args, **kw) -> subprocess.Popen:
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        p = subprocess.Popen([str(a) for a in args], start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def stop_all(self) -> None:
        for p in self.procs:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.monotonic() + 5
        for p in self.procs:
            try:
                p.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()


@pytest.fixture
def procs():
    ps = Procs()
    yield ps
    ps.stop_all()


def wait_for(predicate, timeout: float = 10.0, interval: float = 0.02):
    """Polls predicate until it returns a true value or the deadline passes."""
    deadline = time.monotonic() + timeout
    while True:
        v = predicate()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {predicate}")
        time.sleep(interval)


# --- shared by the media wire tests ----------------------------------------------------------


def listening(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(str(path))
        return True
    except OSError:
        return False
    finally:
        s.close()


def qd_env(tmp_path):
    env = dict(os.environ)
    env["SYSCFG_DB"] = str(tmp_path / "store.db")
    env["SYSCFG_DEFAULTS"] = str(tmp_path / "no-defaults")
    env["HOME"] = str(tmp_path)
    return env


def alaw_decode(a):
    a ^= 0x55
    t = (a & 0x0F) << 4
    seg = (a & 0x70) >> 4
    t = t + 8 if seg == 0 else (t + 0x108) << (seg - 1)
    return t if a & 0x80 else -t


def alaw_encode(s):
    v = s >> 3
    if v >= 0:
        mask = 0xD5
    else:
        mask, v = 0x55, -v - 1
    for seg, end in enumerate((0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF)):
        if v <= end:
            break
    else:
        return 0x7F ^ mask
    a = seg << 4 | ((v >> 1) & 0xF if seg < 2 else (v >> seg) & 0xF)
    return a ^ mask


def power(samples, freq, rate=8000):
    """Goertzel power of one frequency, normalised by the signal's energy."""
    k = 2 * math.cos(2 * math.pi * freq / rate)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + k * s1 - s2, s1
    energy = sum(x * x for x in samples) or 1
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / (energy * len(samples) / 2)


class LogFile:
    """A file for a child's output that the test reads back while the child runs. The child
    writes through a description of its own (fileno), the test reads through another, so the
    test's seeks and reads never move where the child writes, nor the other way round."""

    def __init__(self, path):
        self.path = path
        self._w = open(path, "w")
        self._r = open(path, "r")

    def fileno(self):
        return self._w.fileno()

    def close(self):
        self._w.close()
        self._r.close()

    def __getattr__(self, name):  # read, seek, readline, tell ... on the reading side
        return getattr(self._r, name)

    def __iter__(self):
        return iter(self._r)


def log_file(path):
    return LogFile(path)


# --- shared by the vub wire tests ------------------------------------------------------------

class QdSession:
    """A client of a qd gateway socket: frames are a 2-byte little-endian length and the
    payload."""

    def __init__(self, path="/tmp/qd0", timeout=5):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(timeout)
        self.s.connect(str(path))

    def send(self, payload):
        self.s.sendall(struct.pack("<H", len(payload)) + payload)

    def recv(self):
        return self._exact(struct.unpack("<H", self._exact(2))[0])

    def ask(self, payload):
        self.send(payload)
        return self.recv()

    def _exact(self, n):
        b = b""
        while len(b) < n:
            chunk = self.s.recv(n - len(b))
            if not chunk:
                raise EOFError
            b += chunk
        return b

    def close(self):
        self.s.close()


def qd_unit(path, *words):
    """A control unit's connection to qd (its .qd_cli socket) that has sent its configuration
    words, each framed like a gateway request."""
    u = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    u.connect(str(path))
    for w in words:
        u.sendall(struct.pack("<H", len(w)) + w.encode())
    return u


def gateway_info(path):
    """qd's answer to an information request on a gateway socket; b"" when none comes."""
    try:
        session = QdSession(path)
    except OSError:
        return b""
    try:
        return session.ask(b"\x01")
    except (OSError, EOFError):
        return b""
    finally:
        session.close()


class VubLines:
    """What vub's lines connect to in the private /tmp: a qd on its default sockets (/tmp/qd<k>,
    with the dummy audio device, each gateway bound by a control unit so that it has its
    information record) and, for each of the first count lines, a UI peer datagram socket at
    /tmp/.vubui<k> that collects the words vub sends it."""

    def __init__(self, procs, tmp_path, count=1):
        self.qd = procs.start([binary("qd", "main", "qd"), "--audio=dummy"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=qd_env(tmp_path), cwd=tmp_path)
        wait_for(lambda: listening("/tmp/.qd_cli19"), timeout=15)
        self.units = []
        for k in range(count):
            self.units.append(qd_unit(f"/tmp/.qd_cli{k + 1}", "group=1", "type=SFCLI",
                                      "codec=ulaw", f"protocal_sock=/tmp/qd{k}"))
            wait_for(lambda: gateway_info(f"/tmp/qd{k}")[:1] == b"\x02", timeout=10)
        self.peers = []
        for k in range(count):
            path = f"/tmp/.vubui{k}"
            if os.path.exists(path):
                os.unlink(path)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            s.bind(path)
            s.setblocking(False)
            self.peers.append(s)
        self.seen = [[] for _ in range(count)]

    def words(self, k=0):
        """Every word line k's UI peer has received so far, in order."""
        while True:
            try:
                data = self.peers[k].recv(65535)
            except BlockingIOError:
                return list(self.seen[k])
            self.seen[k].append(data.rstrip(b"\0").decode(errors="replace"))

    def send(self, text, k=0):
        """Sends a UI word to line k, as its UI peer."""
        self.peers[k].sendto(text.encode() + b"\0", f"/tmp/.vubui_cli{k}")

    def wait_word(self, word, k=0, timeout=15.0):
        wait_for(lambda: word in self.words(k), timeout=timeout)

    def close(self):
        for s in self.peers + self.units:
            s.close()
        for k in range(len(self.peers)):
            if os.path.exists(f"/tmp/.vubui{k}"):
                os.unlink(f"/tmp/.vubui{k}")


@pytest.fixture
def vub_lines(procs, tmp_path):
    """One line for vub (see VubLines); needs the private /tmp of the isolated run."""
    if not ISOLATED:
        pytest.skip("needs a private /tmp and network namespace (run as root)")
    lines = VubLines(procs, tmp_path)
    yield lines
    lines.close()


class VpsimControl:
    """A vpsim of `lines` lines started in a fresh folder, and a client of its control socket
    (one command line out, one answer line back)."""

    def __init__(self, procs, lines=2, *args):
        import tempfile
        self.dir = tempfile.mkdtemp(prefix="vps")
        self.proc = procs.start([binary("platform", "vpsim", "vpsim"), "--dir", self.dir,
                                 "--lines", str(lines), *args])
        wait_for(lambda: listening(os.path.join(self.dir, "vpsim.ctl")), timeout=10)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(5)
        self.sock.connect(os.path.join(self.dir, "vpsim.ctl"))
        self.file = self.sock.makefile("rb")

    def ctl(self, command):
        self.sock.sendall(command.encode() + b"\n")
        return self.file.readline().decode().rstrip("\n")


def sip_request_to(port, call_id, user="1001", method="OPTIONS", timeout=2.0):
    """Sends one out-of-dialog request (OPTIONS unless told) for user to the SIP agent on
    127.0.0.1:port from a socket of the test; the answer text, or "" after timeout seconds."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    own = s.getsockname()[1]
    s.settimeout(timeout)
    msg = (f"{method} sip:{user}@127.0.0.1:{port} SIP/2.0\r\n"
           f"Via: SIP/2.0/UDP 127.0.0.1:{own};branch=z9hG4bK{time.monotonic_ns()}\r\n"
           "Max-Forwards: 70\r\nFrom: <sip:probe@example.org>;tag=p1\r\n"
           f"To: <sip:{user}@example.org>\r\nCall-ID: {call_id}\r\n"
           f"CSeq: 7 {method}\r\nContent-Length: 0\r\n\r\n")
    try:
        s.sendto(msg.encode(), ("127.0.0.1", port))
        return s.recv(65535).decode(errors="replace")
    except OSError:
        return ""
    finally:
        s.close()


def store_env(tmp_path, defaults="", extra=None):
    """The environment of a program with a scratch store of the test's own, filled from the
    given factory defaults."""
    (tmp_path / "defaults").write_text(defaults)
    env = dict(os.environ)
    env["SYSCFG_DB"] = str(tmp_path / "syscfg.db")
    env["SYSCFG_DEFAULTS"] = str(tmp_path / "defaults")
    env.update(extra or {})
    return env


class UdpPeer:
    """A UDP peer of the test on 127.0.0.1 (port 0: any free one) that hands every datagram it
    gets, as text, to self.handle(text, src) from a thread of its own until close(). A subclass
    sets its own fields first and then calls this __init__, which starts the thread."""

    def __init__(self, port=0):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(("127.0.0.1", port))
        self.s.settimeout(0.2)
        self.port = self.s.getsockname()[1]
        self.stopped = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopped:
            try:
                data, src = self.s.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            self.handle(data.decode(errors="replace"), src)

    def handle(self, text, src):
        raise NotImplementedError

    def close(self):
        self.stopped = True
        self.thread.join(timeout=2)
        self.s.close()


def rig_fixture(make, *options, **kw):
    """A fixture of a test's rig: make(procs, tmp_path, *options, **kw), closed when the test is
    over. A module names it by the variable it assigns it to: rig = rig_fixture(CallRig)."""

    @pytest.fixture
    def fixture(procs, tmp_path):
        r = make(procs, tmp_path, *options, **kw)
        yield r
        r.close()

    return fixture


def pytest_collection_modifyitems(config, items):
    """GW_SHARD=k/n keeps every n-th test from the k-th on (0-based), so that the build can run
    a long file as n CTest entries side by side."""
    shard = os.environ.get("GW_SHARD")
    if not shard:
        return
    k, n = (int(v) for v in shard.split("/"))
    kept = [item for i, item in enumerate(items) if i % n == k]
    config.hook.pytest_deselected(items=[item for item in items if item not in kept])
    items[:] = kept


def tone_correlation(y, freq, rate=8000):
    """Correlation of y with a sine of freq at the best phase: its projection on the sine and the
    cosine over its own energy."""
    s = [math.sin(2 * math.pi * freq * n / rate) for n in range(len(y))]
    c = [math.cos(2 * math.pi * freq * n / rate) for n in range(len(y))]
    yy = sum(v * v for v in y)
    if not yy:
        return 0.0
    ys = sum(a * b for a, b in zip(y, s))
    yc = sum(a * b for a, b in zip(y, c))
    return math.sqrt((ys * ys / sum(v * v for v in s) + yc * yc / sum(v * v for v in c)) / yy)
