"""jorvat as the UI peer of vub's lines: a datagram peer at each line's UI path plays vub, a
stand-in (or the real qd) takes the control units' commands, and the store and /etc/ipin FIFO are
private to the test. Bad words, junk on the FIFO and a unit connection that qd drops are logged
and dropped while jorvat goes on."""

import os
import select
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import binary, listening, log_file, needs_isolation, qd_env, wait_for


def syscfg(env, *args):
    r = subprocess.run([str(binary("platform", "syscfg", "cmd", "syscfg")), *args], env=env,
                       capture_output=True, text=True, timeout=10)
    return r.stdout.strip() if r.returncode == 0 else None


class QdStandIn:
    """Listens at /tmp/.qd_cli<n> and records each unit's framed commands in order."""

    def __init__(self, units):
        self.commands = {n: [] for n in units}
        self.conns = {}
        self.listeners = {}
        for n in units:
            path = f"/tmp/.qd_cli{n}"
            if os.path.exists(path):
                os.unlink(path)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(path)
            s.listen(4)
            self.listeners[s] = n
        self.stop = False
        self.to_drop = set()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        buffers = {}
        while not self.stop:
            for c, u in list(self.conns.items()):
                if u in self.to_drop:
                    del self.conns[c]
                    c.close()
            self.to_drop.clear()
            socks = list(self.listeners) + list(self.conns)
            r, _, _ = select.select(socks, [], [], 0.05)
            for s in r:
                if s in self.listeners:
                    c, _ = s.accept()
                    self.conns[c] = self.listeners[s]
                    buffers[c] = b""
                    continue
                data = s.recv(4096)
                if not data:
                    del self.conns[s]
                    s.close()
                    continue
                buffers[s] += data
                b = buffers[s]
                while len(b) >= 2 and len(b) >= 2 + struct.unpack_from("<H", b)[0]:
                    n = struct.unpack_from("<H", b)[0]
                    self.commands[self.conns[s]].append(b[2:2 + n].decode())
                    b = b[2 + n:]
                buffers[s] = b

    def drop(self, n):
        """Closes qd's side of unit n's connection."""
        self.to_drop.add(n)
        wait_for(lambda: n not in self.conns.values())

    def close(self):
        self.stop = True
        self.thread.join()


class Vub:
    """vub's side of SIP line k: bound at /tmp/.vubui_cli<k>, sends to /tmp/.vubui<k>."""

    def __init__(self, k=0):
        self.k = k
        path = f"/tmp/.vubui_cli{k}"
        if os.path.exists(path):
            os.unlink(path)
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.s.bind(path)

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.s.sendto(data, f"/tmp/.vubui{self.k}")

    def word(self, timeout=5.0):
        r, _, _ = select.select([self.s], [], [], timeout)
        if not r:
            return None
        return self.s.recv(2048).decode(errors="replace")

    def quiet(self, seconds):
        """True when nothing arrives for that long."""
        return self.word(seconds) is None


@pytest.fixture
def jorvat(procs, tmp_path):
    env = qd_env(tmp_path)
    env["IPIN_FIFO"] = str(tmp_path / "ipin")
    env["REBOOT_PROG"] = str(tmp_path / "reboot")
    os.mkfifo(env["IPIN_FIFO"])
    env["GPIO_DEV"] = str(tmp_path / "gpio")  # a plain file: opens, and its requests fail
    open(env["GPIO_DEV"], "w").close()

    def start(settings, prefix=(), extra_env=None):
        for k, v in settings.items():
            assert syscfg(env, "set", k, v) is not None
        e = dict(env, **(extra_env or {}))
        err = log_file(tmp_path / "jorvat.err")
        p = procs.start([*prefix, binary("jorvat", "jorvat")], stderr=err, env=e)
        wait_for(lambda: "jorvat running" in (err.seek(0) or err.read()), timeout=10)
        return p, err, env
    return start


def log_text(tmp_path):
    """jorvat's log so far; peers' junk bytes in it are replaced."""
    return (tmp_path / "jorvat.err").read_bytes().decode(errors="replace")


def store(env, key):
    return syscfg(env, "get", key)


@needs_isolation
def test_sip_line_answers_follows_registration_and_switches_its_unit(jorvat, tmp_path):
    qd = QdStandIn([1, 2])
    vub = Vub(0)
    try:
        p, err, env = jorvat({"SFLINE": "1", "PTT": "1"})
        # SIP line 0 is unit 1 and is tied to vub's gateway 0.
        wait_for(lambda: len(qd.commands[1]) >= 5)
        assert qd.commands[1] == ["group=0", "type=SFCLI", "codec=alaw", "opt=STOP",
                                  "protocal_sock=/tmp/qd0"]
        assert qd.commands[2] == []  # a radio of no group (PTT1_GROUP unset) has no unit

        vub.send("SVRD\n")
        wait_for(lambda: store(env, "STATUS_LINE0") == "LOGIN")
        assert store(env, "WD_TIMER") == "1000"

        vub.send("rg0 100\n")
        assert vub.word() == "hd\n"
        vub.send("PTT ACTIVE\n")
        wait_for(lambda: qd.commands[1][-1:] == ["opt=READ"])
        wait_for(lambda: store(env, "SFCLI1_PTT_IN_STATE") == "ACTIVE")
        vub.send("PTT INACTIVE\nbz\n")  # two words in one datagram
        assert vub.word() == "hu\n"
        wait_for(lambda: qd.commands[1][-2:] == ["opt=PAUSE", "opt=STOP"])
        assert store(env, "SFCLI1_PTT_IN_STATE") == "INACTIVE"

        vub.send("RSIP\n")
        wait_for(lambda: store(env, "STATUS_LINE0") == "LOGOUT")
        assert p.poll() is None
    finally:
        qd.close()


@needs_isolation
def test_ipin_commands_and_junk(jorvat, tmp_path):
    qd = QdStandIn([1])
    vub = Vub(0)
    try:
        p, err, env = jorvat({"SFLINE": "1", "PTT": "0", "TELPORT": "2"})
        with open(tmp_path / "ipin", "w") as f:
            f.write("gsm_debug\n" + "x" * 600 + "\n\x00\xff junk\nSIP_DEBUG 5\nNETDOWN\n")
        assert vub.word() == "SIP_DEBUG 5\n"
        wait_for(lambda: store(env, "STATUS_LINE1") == "DOWN")
        assert store(env, "STATUS_LINE0") == "DOWN"
        assert store(env, "STATUS_LINE2") is None  # TELPORT 2: lines 0 and 1 only
        assert store(env, "WD_TIMER") == "100"

        # Junk from the vub side: random bytes, an over-long line, words no state takes.
        for junk in (os.urandom(900), b"\xff" * 1500, b"z" * 300 + b"\n", b"", b"PTT",
                     b"DTMF", b"CONNECTED\n", b"MSG\nrg\n"):
            vub.send(junk)
        assert vub.quiet(0.5)
        # A flood of words is logged only in part.
        for i in range(500):
            vub.send(f"flood{i}\n")
        vub.send("rg0 1\n")
        assert vub.word() == "hd\n"
        text = log_text(tmp_path)
        assert "FAILED" in text
        assert 0 < text.count("channel 0: flood") <= 100
        assert p.poll() is None
    finally:
        qd.close()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@needs_isolation
def test_a_unit_connection_that_qd_closes_is_dropped_and_jorvat_goes_on(jorvat, tmp_path):
    qd = QdStandIn([1])
    vub = Vub(0)
    try:
        p, err, env = jorvat({"SFLINE": "1", "PTT": "0"})
        wait_for(lambda: len(qd.commands[1]) >= 5)
        qd.drop(1)
        time.sleep(0.2)
        before = cpu_seconds(p.pid)
        time.sleep(1.0)
        assert cpu_seconds(p.pid) - before < 0.3  # the closed link does not keep poll awake
        vub.send("rg0 1\n")
        assert vub.word() == "hd\n"
        vub.send("bz\n")
        assert vub.word() == "hu\n"
        text = log_text(tmp_path)
        assert "peer closed" in text
        assert "SYS ERROR" in text  # the "opt=STOP" of the hang-up could not be sent
        assert p.poll() is None
    finally:
        qd.close()


@needs_isolation
def test_auto_dial_calls_the_contact_from_a_registered_idle_line(jorvat, tmp_path):
    qd = QdStandIn([1])
    vub = Vub(0)
    try:
        jorvat({"SFLINE": "1", "PTT": "0", "SIP_CONTACT0_GROUP": "0", "CONTACT0_AD_NUM": "200"})
        vub.send("SVRD\n")
        assert vub.word(timeout=15) == "hd\n"
        assert vub.word() == "#1200\n"
    finally:
        qd.close()


class Sim:
    def __init__(self, procs):
        import tempfile
        self.dir = tempfile.mkdtemp(prefix="vps")
        procs.start([binary("platform", "vpsim", "vpsim"), "--dir", self.dir, "--lines", "2"])
        wait_for(lambda: listening(os.path.join(self.dir, "vpsim.ctl")), timeout=10)


@needs_isolation
def test_the_real_qd_takes_the_sip_lines_unit_commands(jorvat, procs, tmp_path):
    sim = Sim(procs)
    qerr = log_file(tmp_path / "qd.err")
    procs.start([binary("qd", "main", "qd"), f"--vpdsp-device={sim.dir}/vpdsp"], stderr=qerr,
                env=qd_env(tmp_path), cwd=tmp_path)
    wait_for(lambda: listening("/tmp/.qd_cli19"), timeout=15)
    vub = Vub(0)
    p, err, env = jorvat({"SFLINE": "1", "PTT": "1"})

    def qd_strings():
        qerr.seek(0)
        return [line.split("string = ", 1)[1].strip() for line in qerr.read().splitlines()
                if "string = " in line]
    wait_for(lambda: "protocal_sock=/tmp/qd0" in qd_strings())
    assert qd_strings()[:5] == ["group=0", "type=SFCLI", "codec=alaw", "opt=STOP",
                                "protocal_sock=/tmp/qd0"]
    vub.send("rg0 100\n")
    assert vub.word() == "hd\n"
    vub.send("PTT ACTIVE\n")
    wait_for(lambda: qd_strings()[-1:] == ["opt=READ"])
    vub.send("bz\n")
    assert vub.word() == "hu\n"
    wait_for(lambda: qd_strings()[-1:] == ["opt=STOP"])
    assert "qd callback created: /tmp/.qd_cli1" in log_text(tmp_path)
