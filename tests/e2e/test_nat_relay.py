"""qd's media through a relay server: a real SOCKS5 relay (dante, UDP ASSOCIATE with RFC 1929
user/password) and our stand-in of the private relay (method 219 with the payload key, the
channel identifier of command 4, datagrams over TCP of command 5, the relay-chosen public port).

Voice that the test sends in the clear into gateway 1 (a loopback peer, which qd reaches
directly) is carried by qd's control units to gateway 0, whose peer lies beyond the relay
(127.0.0.2): it must arrive there from the relay's public endpoint, and what the peer sends back
to that endpoint must come back to the test. Then the keepalive timeline of a private relay that
never answers: the checks at 2 s and every 5 s after, the failure after the 11th unanswered
request (about 57 s), and the retry 4 s later."""

import os
import re
import select
import socket
import struct
import subprocess
import time

import pytest

from conftest import QdSession, binary, listening, needs_isolation, qd_unit, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
USER, PASSWORD = "relayuser", "relaypass"


class Session(QdSession):
    def open(self, cid, peer_ip, peer_port):
        body = (struct.pack("<IIB", cid, 0, 3) + bytes(12) + socket.inet_aton(peer_ip) +
                struct.pack(">H", peer_port) + bytes(6))
        r = self.ask(b"\x03" + body)
        assert r[0] == 4, r
        return socket.inet_ntoa(r[10:14]), struct.unpack_from(">H", r, 14)[0]

    def enable(self, cid):
        assert self.ask(b"\x07" + struct.pack("<IB", cid, 1)) == b"\x08"


def qd_env(tmp_path):
    return dict(os.environ, SYSCFG_DB=str(tmp_path / "store.db"),
                SYSCFG_DEFAULTS=str(tmp_path / "none"), HOME=str(tmp_path))


def start_qd(procs, tmp_path, *options, sessions=2):
    err = tmp_path / "qd.err"
    qd = procs.start([binary("qd", "main", "qd"), "--audio=dummy", "--transport=relay",
                      f"--relay-username={USER}", f"--relay-password={PASSWORD}",
                      f"--channels={sessions}", *options], env=qd_env(tmp_path), cwd=tmp_path,
                     stdout=open(tmp_path / "qd.out", "w"), stderr=open(err, "w"))
    wait_for(lambda: listening("/tmp/.qd_cli19"), timeout=20)
    # Both sessions of the pool become ready: two relay sockets each.
    wait_for(lambda: err.read_text(errors="replace").count("rtprelay rtcp ready") >= sessions and
             err.read_text(errors="replace").count("rtprelay rtp ready") >= sessions, timeout=20)
    return qd, err


def start_standin(procs, tmp_path, *flags, listen="127.0.0.1:1090"):
    log = tmp_path / "relay.log"
    procs.start(["python3", os.path.join(HERE, "relay_standin.py"), "--listen", listen,
                 "--user", USER, "--password", PASSWORD, "--log",
                 str(log), *flags], stdout=subprocess.DEVNULL, stderr=open(tmp_path /
                                                                           "relay.err", "w"))
    wait_for(lambda: log.exists() and "listening" in log.read_text(), timeout=10)
    return log


def start_dante(procs, tmp_path, commands="udpassociate udpreply"):
    """danted on 127.0.0.1:1080 with RFC 1929 user/password checked against a user of its own:
    this test's mount namespace sees copies of the password files that hold it. commands: the
    SOCKS commands it lets through."""
    hashed = subprocess.run(["openssl", "passwd", "-6", PASSWORD], capture_output=True,
                            text=True, check=True).stdout.strip()
    passwd = tmp_path / "passwd"
    shadow = tmp_path / "shadow"
    passwd.write_text(open("/etc/passwd").read() +
                      f"{USER}:{hashed}:64000:64000::/nonexistent:/usr/sbin/nologin\n")
    shadow.write_text(open("/etc/shadow").read() + f"{USER}:{hashed}:19000:0:99999:7:::\n")
    os.chmod(shadow, 0o600)
    for f, target in ((passwd, "/etc/passwd"), (shadow, "/etc/shadow")):
        subprocess.run(["mount", "--bind", str(f), target], check=True)
    conf = tmp_path / "danted.conf"
    conf.write_text("""logoutput: stderr
internal: 127.0.0.1 port = 1080
external: 127.0.0.1
socksmethod: username
user.privileged: root
user.unprivileged: root
client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }
socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: %s }
""" % commands)
    log = tmp_path / "dante.log"
    procs.start(["/usr/sbin/danted", "-f", str(conf), "-N", "1"], stdout=subprocess.DEVNULL,
                stderr=open(log, "w"))
    wait_for(lambda: "running" in log.read_text(errors="replace"), timeout=10)
    return log


def rtp(seq, payload):
    return struct.pack(">BBHII", 0x80, 8, seq, 160 * seq, 0xBEEF) + payload


def collect(sock, want, seconds=5):
    got = []
    end = time.monotonic() + seconds
    while time.monotonic() < end and len(got) < want:
        r, _, _ = select.select([sock], [], [], 0.3)
        if r:
            data, src = sock.recvfrom(2048)
            if len(data) > 12 and data[1] & 0x7F == 8:
                got.append((data[12:], src))
    return got


def media_both_ways(tmp_path, symmetric_peer, near_ip="127.0.0.1"):
    """Sets up the two gateways and units, sends each way, and returns what the far peer saw:
    (advertised relay address, source of the packets at the far peer). A near peer on
    127.0.0.1 is reached directly; any other goes through the relay too."""
    subprocess.run(["ip", "route", "add", "127.0.0.0/8", "dev", "lo"], capture_output=True)
    near = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    near.bind((near_ip, 0))
    far = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    far.bind(("127.0.0.2", 0))
    g1, g0 = Session("/tmp/qd1"), Session("/tmp/qd0")
    near_to = g1.open(1, near_ip, near.getsockname()[1])
    advertised = g0.open(1, "127.0.0.2", far.getsockname()[1])
    units = [
        qd_unit("/tmp/.qd_cli1", "group=1", "type=SFCLI", "codec=alaw", "protocal_sock=/tmp/qd1",
                "opt=READ"),
        qd_unit("/tmp/.qd_cli2", "group=1", "type=SFCLI", "protocal_sock=/tmp/qd0", "opt=WRITE"),
        qd_unit("/tmp/.qd_cli3", "group=2", "type=SFCLI", "codec=alaw", "protocal_sock=/tmp/qd0",
                "opt=READ"),
        qd_unit("/tmp/.qd_cli4", "group=2", "type=SFCLI", "protocal_sock=/tmp/qd1", "opt=WRITE"),
    ]
    g1.enable(1)
    g0.enable(1)
    time.sleep(0.3)  # the units take their commands before the first packet
    out = [bytes((i * 5 + k) & 0xFF for k in range(160)) for i in range(60)]
    for i, p in enumerate(out):
        near.sendto(rtp(i, p), near_to)
        time.sleep(0.005)
    got = collect(far, 60)
    assert len(got) >= 50, len(got)
    assert all(g in out for g, _ in got)
    sources = {s for _, s in got}
    assert len(sources) == 1, sources
    relay_end = next(iter(sources))
    # The way back: to the advertised address, or (a plain SOCKS5 relay, which tells nobody its
    # outside port) to where the media came from.
    back_to = relay_end if symmetric_peer else advertised
    back = [bytes((i * 3 + k + 1) & 0xFF for k in range(160)) for i in range(60)]
    for i, p in enumerate(back):
        far.sendto(rtp(i, p), back_to)
        time.sleep(0.005)
    returned = collect(near, 60)
    assert len(returned) >= 50, len(returned)
    assert all(g in back for g, _ in returned)
    for u in units:
        u.close()
    return advertised, relay_end


@needs_isolation
def test_rtp_through_dante_with_user_password(procs, tmp_path):
    dante = start_dante(procs, tmp_path)
    qd, err = start_qd(procs, tmp_path, "--relay-server=127.0.0.1")
    advertised, relay_end = media_both_ways(tmp_path, symmetric_peer=True)
    # The media left through dante's outside socket, not from qd's own.
    qd_ports = {int(p) for p in re.findall(r"rtp port: (\d+)  rtcp", err.read_text())}
    assert relay_end[0] == "127.0.0.1" and relay_end[1] not in qd_ports | {p + 1 for p in qd_ports}
    assert advertised[0] == "127.0.0.1"
    assert "udpassociate" in dante.read_text(errors="replace").lower() or qd.poll() is None
    assert qd.poll() is None


@needs_isolation
@pytest.mark.parametrize("mode,options,path", [
    ("cmd4", ["--relay-encrypt", "--relay-udp-ext1"], "udp-data"),
    ("cmd5", ["--relay-encrypt", "--relay-udp-over-tcp"], "tcp-data"),
    ("cmd4-bind-ext1", ["--relay-encrypt", "--relay-udp-ext1", "--relay-bind-ext1"], "udp-data"),
])
def test_rtp_through_the_private_relay(procs, tmp_path, mode, options, path):
    log = start_standin(procs, tmp_path)
    qd, _ = start_qd(procs, tmp_path, "--relay-server=127.0.0.1:1090", *options)
    if "--relay-bind-ext1" in options:
        # The relay chose the public port: both peers reach qd at the advertised addresses.
        advertised, relay_end = media_both_ways(tmp_path, symmetric_peer=False,
                                                near_ip="127.0.0.4")
        assert advertised == relay_end
    else:
        advertised, relay_end = media_both_ways(tmp_path, symmetric_peer=True)
    assert relay_end[0] == "127.0.0.1"
    text = log.read_text()
    assert re.search(r"auth 219 \d+", text)
    assert f" {path} 172 127.0.0.2:" in text  # 12-byte RTP header + 160 bytes
    assert "bad-header" not in text
    if mode == "cmd5":
        assert text.count(" hello ") >= 3 * 4  # 3 connections per relay socket
    assert qd.poll() is None


def times_of(text, event, port):
    return [float(line.split()[0]) for line in text.splitlines()
            if line.split()[1:3] == [event, str(port)]]


@needs_isolation
def test_keepalive_timeline_of_a_relay_that_never_answers(procs, tmp_path):
    log = start_standin(procs, tmp_path, "--silent-tcp", "--silent-udp")
    qd, err = start_qd(procs, tmp_path, "--relay-server=127.0.0.1:1090", "--relay-encrypt",
                       sessions=1)
    text = log.read_text()
    first = [line for line in text.splitlines() if " assoc " in line][0]
    port = int(first.split()[3])
    start = float(first.split()[0])
    # The failure of the first association and the new one made 4 s later.
    wait_for(lambda: err.read_text(errors="replace").count("rtprelay error!") >= 1, timeout=75)
    failed_at = time.monotonic()
    wait_for(lambda: log.read_text().count(" assoc ") >= 4, timeout=15)
    text = log.read_text()
    udp = [t - start for t in times_of(text, "udp-ka-req", port)]
    tcp = [t - start for t in times_of(text, "tcp-ka-req", port)]
    # One UDP request at once, then one per check at 2, 7, ... 52 s with a TCP request each.
    assert len(udp) == 12, udp
    assert len(tcp) == 11, tcp
    assert udp[0] < 0.5
    for i, t in enumerate(tcp):
        assert abs(t - (2 + 5 * i)) < 0.6, (i, t)
    assoc = [float(line.split()[0]) for line in text.splitlines() if " assoc " in line]
    # The first failure comes at about 57 s; the retry associates 4 s after it.
    errors = [line for line in err.read_text(errors="replace").splitlines()
              if "rtprelay error!" in line]
    assert errors
    assert 55 < failed_at - start < 62, failed_at - start
    later = [t - start for t in assoc if t - start > 50]
    assert later and 59 < later[0] < 64, later
    assert qd.poll() is None


@needs_isolation
def test_a_plain_socks_relay_keeps_its_sockets_past_the_keepalive_count(procs, tmp_path):
    """dante never answers the private keepalives. Its UDP association lives as long as its
    control connection, so the relay sockets must not be failed by the unanswered count (which
    would drop a call's RTCP socket, whose far end may send nothing, about 57 s in): past 62 s no
    relay socket has failed and the media still flow."""
    start_dante(procs, tmp_path)
    qd, err = start_qd(procs, tmp_path, "--relay-server=127.0.0.1")
    started = time.monotonic()
    # What the relay sockets send while nothing else happens: keepalive checks at 2, 7, ...
    wait_for(lambda: time.monotonic() - started > 62, timeout=70, interval=1.0)
    assert "rtprelay error!" not in err.read_text(errors="replace")
    assert "keep alive failed" not in err.read_text(errors="replace")
    media_both_ways(tmp_path, symmetric_peer=True)
    assert qd.poll() is None
