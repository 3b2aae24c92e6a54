"""vub against a qd that accepts its connections and never answers: vub gives up on each attempt
after its reply time-out, keeps answering SIP meanwhile, tries again every second, and keeps the
line's connection once qd answers."""

import os
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import binary, needs_isolation, sip_request_to, wait_for

pytestmark = needs_isolation

VUB_PORT = 25320


class SilentQd:
    """A qd gateway socket at /tmp/qd0 that takes connections and requests and answers none,
    until answering is switched on; then it answers the information request with one audio
    device."""

    def __init__(self, path="/tmp/qd0"):
        self.path = path
        if os.path.exists(path):
            os.unlink(path)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(64)
        self.answering = False
        self.connections = 0
        self.conns = []
        self.lock = threading.Lock()
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopped:
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
                self.conns.append(c)
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    @staticmethod
    def _exact(c, n):
        b = b""
        while len(b) < n:
            chunk = c.recv(n - len(b))
            if not chunk:
                raise EOFError
            b += chunk
        return b

    def _serve(self, c):
        try:
            while True:
                req = self._exact(c, struct.unpack("<H", self._exact(c, 2))[0])
                if self.answering and req[:1] == b"\x01":
                    c.sendall(struct.pack("<H", len(INFO)) + INFO)
        except (OSError, EOFError):
            pass

    def count(self):
        with self.lock:
            return self.connections

    def close(self):
        self.stopped = True
        self.listener.close()
        with self.lock:
            for c in self.conns:
                c.close()
        os.unlink(self.path)


def name32(text):
    return text.encode().ljust(32, b"\0")


# The information reply: gateway name, 2 reserved bytes, one device (kind 1 audio, its name, one
# format: name, payload type, the rest of the format record zero).
INFO = (b"\x02" + name32("standin") + b"\0\0" + b"\x01" + b"\x01" + name32("line0") + b"\x01"
        + name32("ulaw") + b"\x00" + bytes(18))


def ask_options(timeout):
    return sip_request_to(VUB_PORT, f"{time.monotonic_ns()}@test", timeout=timeout)


@pytest.fixture
def silent_qd():
    qd = SilentQd()
    ui = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    if os.path.exists("/tmp/.vubui0"):
        os.unlink("/tmp/.vubui0")
    ui.bind("/tmp/.vubui0")
    yield qd
    ui.close()
    qd.close()


def test_silent_qd_neither_freezes_vub_nor_keeps_the_line(procs, tmp_path, silent_qd):
    (tmp_path / "defaults").write_text("")
    env = dict(os.environ)
    env["SYSCFG_DB"] = str(tmp_path / "syscfg.db")
    env["SYSCFG_DEFAULTS"] = str(tmp_path / "defaults")
    vub = procs.start([binary("vub", "vub"), "-s", "127.0.0.1:9", "--lport", VUB_PORT,
                       "-u", "1001", "-e", "0"], env=env, stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL)
    wait_for(lambda: ask_options(0.3).startswith("SIP/2.0 200") or vub.poll() is not None,
             timeout=15)
    assert vub.poll() is None
    # Each attempt (watch and client connection) waits one time-out and is given up; vub answers
    # every request meanwhile, never blocked longer than that time-out.
    wait_for(lambda: silent_qd.count() >= 2, timeout=10)
    first = silent_qd.count()
    deadline = time.monotonic() + 6
    answered = 0
    while time.monotonic() < deadline:
        assert ask_options(2.5).startswith("SIP/2.0 200"), "vub stopped answering"
        answered += 1
        time.sleep(0.2)
    assert answered >= 5
    assert silent_qd.count() >= first + 4, "the line is not reconnected after a silent qd"
    # qd answers now: the next attempt keeps its connections and no more are made.
    silent_qd.answering = True
    wait_for(lambda: ask_options(0.5).startswith("SIP/2.0 200"), timeout=5)
    time.sleep(2.5)  # one reconnection period and a time-out: any new attempt would show
    settled = silent_qd.count()
    time.sleep(2.5)
    assert silent_qd.count() == settled
    assert vub.poll() is None
