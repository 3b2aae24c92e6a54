"""vub's lines as the line control runs them inside vub: lines configured in the store greet
their UI peers and, once their account is registered, report the state the line state machine
took, byte for byte as each UI style has it; a line whose qd goes away and comes back makes its
watch connection and media client again within about a second and goes on reporting."""

import os
import socket
import subprocess
import threading
import time

import pytest

from conftest import (VubLines, binary, gateway_info, listening, needs_isolation, qd_env,
                      qd_unit, wait_for)
from conftest import store_env as seeded_env
from vubcall import Registrar

pytestmark = needs_isolation

VUB_PORT = 25330

GREETING_NEW = b"STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n"
IDLE_REPORT = b"STATE CCP/1.0\nphone-state: IDLE\n\n\n\0"
DIAL_REPORT = b"STATE CCP/1.0\nphone-state: DIAL\n\n\n\0"
LOGIN_INFO = b"INFO CCP/1.0\ninfo-type: REGISTER\nstate: LOGIN\n\n\0"


@pytest.fixture
def registrar():
    r = Registrar()
    yield r
    r.close()


def store_env(tmp_path, registrar_port, extra=None):
    """The store, seeded from its factory file: one group, lines 0 and 1 in it, one account."""
    keys = {
        "SIP_KEEPALIVE_INTERVAL": "3600",
        "SIP_GROUP_NUM": "1",
        "SIP_LINE1_GROUP": "0",
        "SIP_REGISTRAR": f"127.0.0.1:{registrar_port}",
        "SIP_LOCAL_PORT": str(VUB_PORT),
        "SIP_CONTACT0_GROUP": "0",
        "SIP_CONTACT0_DIAL_DIGITS": "1001",
        "SIP_CONTACT0_SERVER": f"127.0.0.1:{registrar_port}",
        "SIP_CONTACT0_HOME_DOMAIN": "example.org",
        "SIP_CONTACT0_EXPIRED": "600",
    }
    keys.update(extra or {})
    return seeded_env(tmp_path, "".join(f"{k}={v}\n" for k, v in keys.items()))


class RawPeers:
    """The datagrams each UI peer of VubLines got, as the bytes vub sent (NUL included)."""

    def __init__(self, lines):
        self.lines = lines
        self.got = [[] for _ in lines.peers]

    def of(self, k):
        while True:
            try:
                self.got[k].append(self.lines.peers[k].recv(65535))
            except BlockingIOError:
                return list(self.got[k])


def start_vub(procs, tmp_path, env, *ui):
    log = open(tmp_path / "vub.log", "w")
    return procs.start([binary("vub", "vub"), "--syscfg", *ui], env=env, stdout=log,
                       stderr=subprocess.STDOUT)


@pytest.fixture
def two_lines(procs, tmp_path):
    lines = VubLines(procs, tmp_path, count=2)
    yield lines
    lines.close()


# Per UI style: what each line's peer gets from start-up to registration. The classic and old
# UIs have no state reports; the new one reports the idle state the registration led to before
# the registration's own message. The line's own word for the registration ("SVRD" with the
# registered account, "LOGIN" in the old UI) comes before the phone's word.
UI_STYLES = [
    ([], [b"RSIP", b"SVRD0\0", b"SVRD0\0"]),
    (["--newui"], [GREETING_NEW, IDLE_REPORT, LOGIN_INFO]),
    (["--newui", "--mode", "2"], [GREETING_NEW, IDLE_REPORT, LOGIN_INFO]),
    (["--oldui"], [b"LOGIN\0"]),
]


@pytest.mark.parametrize("ui,expected", UI_STYLES, ids=["classic", "new", "new-mode2", "old"])
def test_store_lines_greet_and_report_after_registration(procs, tmp_path, registrar, two_lines,
                                                         ui, expected):
    vub = start_vub(procs, tmp_path, store_env(tmp_path, registrar.port), *ui)
    peers = RawPeers(two_lines)
    wait_for(lambda: registrar.answered >= 1 or vub.poll() is not None, timeout=15)
    assert vub.poll() is None, (tmp_path / "vub.log").read_text()
    for k in (0, 1):
        try:
            wait_for(lambda: len(peers.of(k)) >= len(expected), timeout=5)
        except AssertionError:
            pass
        assert peers.of(k) == expected, k
    # Nothing more comes while the line stays where it is.
    time.sleep(0.3)
    assert [peers.of(k) for k in (0, 1)] == [expected, expected]
    if "--newui" in ui:
        # Each line has its own machine: off hook on line 1 moves line 1 only.
        two_lines.send("hd", k=1)
        wait_for(lambda: len(peers.of(1)) > len(expected), timeout=5)
        assert peers.of(1)[len(expected):] == [DIAL_REPORT]
        assert peers.of(0) == expected


class QdTap:
    """Stands between vub and qd: a listener at path whose every connection is joined to a new
    connection to qd's gateway socket. It records each connection vub makes (when, and the type
    of the first request it sent) and cuts every pair whose qd side ends; a connection made
    while qd is not there is closed at once."""

    def __init__(self, path, upstream):
        self.path, self.upstream = path, upstream
        if os.path.exists(path):
            os.unlink(path)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(16)
        self.lock = threading.Lock()
        self.joined = []  # [time joined, first request type or None]
        self.socks = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                down, _ = self.listener.accept()
            except OSError:
                return
            up = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                up.connect(self.upstream)
            except OSError:
                up.close()
                down.close()
                continue
            record = [time.monotonic(), None]
            with self.lock:
                self.joined.append(record)
                self.socks += [up, down]
            threading.Thread(target=self._pump, args=(down, up, record), daemon=True).start()
            threading.Thread(target=self._pump, args=(up, down, None), daemon=True).start()

    def _pump(self, src, dst, record):
        try:
            while True:
                data = src.recv(65535)
                if not data:
                    break
                if record is not None and record[1] is None and len(data) >= 3:
                    record[1] = data[2]  # after the 2-byte length
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def since(self, t):
        with self.lock:
            return [list(r) for r in self.joined if r[0] >= t]

    def close(self):
        self.listener.close()
        with self.lock:
            for s in self.socks:
                s.close()
        os.unlink(self.path)


def start_qd(procs, tmp_path):
    qd = procs.start([binary("qd", "main", "qd"), "--audio=dummy"], stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL, env=qd_env(tmp_path), cwd=tmp_path)
    wait_for(lambda: listening("/tmp/.qd_cli19"), timeout=15)
    unit = qd_unit("/tmp/.qd_cli1", "group=1", "type=SFCLI", "codec=ulaw",
                   "protocal_sock=/tmp/qd0")
    wait_for(lambda: gateway_info("/tmp/qd0")[:1] == b"\x02", timeout=10)
    return qd, unit


def test_line_reconnects_to_a_restarted_qd(procs, tmp_path, registrar, two_lines):
    tap = QdTap("/tmp/qdtap0", "/tmp/qd0")
    try:
        env = store_env(tmp_path, registrar.port, {"SIP_LINE0_QD": "/tmp/qdtap0"})
        vub = start_vub(procs, tmp_path, env, "--newui")
        peers = RawPeers(two_lines)
        # At start: the watch connection and the media client, whose first word asks for the
        # gateway's information.
        wait_for(lambda: sum(1 for r in tap.since(0) if r[1] == 1) >= 1, timeout=10)
        wait_for(lambda: IDLE_REPORT in peers.of(0), timeout=10)
        assert len(tap.since(0)) >= 2

        two_lines.qd.kill()
        two_lines.qd.wait()
        for u in two_lines.units:
            u.close()
        two_lines.units = []
        time.sleep(2.5)  # vub finds qd gone and keeps trying meanwhile
        assert vub.poll() is None, (tmp_path / "vub.log").read_text()

        qd, unit = start_qd(procs, tmp_path)
        two_lines.units.append(unit)
        back = time.monotonic()
        wait_for(lambda: any(r[1] == 1 for r in tap.since(back)), timeout=5)
        again = tap.since(back)
        took = min(r[0] for r in again if r[1] == 1) - back
        assert took < 1.5, took
        # The new media client and a new watch connection that stays (it sends nothing).
        wait_for(lambda: len(tap.since(back)) >= 2, timeout=3)
        assert any(r[1] is None for r in tap.since(back))

        # The line carries on: off hook is taken and reported.
        before = len(peers.of(0))
        two_lines.send("hd", k=0)
        wait_for(lambda: len(peers.of(0)) > before, timeout=5)
        assert peers.of(0)[before:] == [DIAL_REPORT]
        # A line reconnected once is not reconnected again.
        settled = len(tap.since(0))
        time.sleep(1.5)
        assert len(tap.since(0)) == settled
        assert vub.poll() is None
    finally:
        tap.close()


def test_ui_peer_at_an_ipv4_address(procs, tmp_path, registrar):
    """A line whose UI peer is an address and port talks to it over UDP: the greeting, the
    state reports and the registration's message arrive there, and its words are taken."""
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    peer.settimeout(5)
    env = store_env(tmp_path, registrar.port,
                    {"SIP_LINE0_UI": f"127.0.0.1:{peer.getsockname()[1]}"})
    vub = start_vub(procs, tmp_path, env, "--newui")
    try:
        got = []
        for _ in range(3):
            data, src = peer.recvfrom(65535)
            got.append(data)
        assert got == [GREETING_NEW, IDLE_REPORT, LOGIN_INFO]
        peer.sendto(b"hd\0", src)
        assert peer.recv(65535) == DIAL_REPORT
        assert vub.poll() is None
    finally:
        peer.close()
