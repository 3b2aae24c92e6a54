"""qd's media gateways on the wire: a client of the binary control protocol written here from
the protocol description (every request and its reply, refusals, split, empty and oversized
frames, clients that vanish), a control unit that binds a gateway, and the RTP keepalives,
RTCP reports and telephone events of an enabled channel, received on UDP sockets."""

import fcntl
import os
import select
import signal
import socket
import struct
import subprocess
import termios
import time

import pytest

from conftest import (QdSession, binary, listening, log_file, needs_isolation, qd_env, qd_unit,
                      wait_for)


@pytest.fixture
def loopback_route():
    # The gateway finds its local address by the route toward the peer.
    subprocess.run(["ip", "route", "add", "127.0.0.0/8", "dev", "lo"], capture_output=True)


@pytest.fixture
def qd(procs, tmp_path, loopback_route):
    err = log_file(tmp_path / "qd.err")
    p = procs.start([binary("qd", "main", "qd"), "--audio=dummy"], stderr=err,
                    env=qd_env(tmp_path), cwd=tmp_path)
    wait_for(lambda: listening("/tmp/.qd_cli19"), timeout=10)
    yield p
    assert p.poll() is None, "qd ended during the test"


Client = QdSession


def err(text):
    return b"\x00" + text.encode() + b"\x00"


def sin(ip, port):
    return socket.inet_aton(ip) + struct.pack(">H", port) if ip else bytes(6)


def channel_info(cid, rtp_id, direction, remote=None, remote_rtcp=None):
    return (struct.pack("<IIB", cid, rtp_id, direction) + bytes(12) +
            sin(*(remote or (None, 0))) + sin(*(remote_rtcp or (None, 0))))


def parse_channel_info(b):
    cid, rtp_id, direction = struct.unpack_from("<IIB", b)
    addrs = []
    for off in (9, 15, 21, 27):
        ip, port = socket.inet_ntoa(b[off:off + 4]), struct.unpack_from(">H", b, off + 4)[0]
        addrs.append(None if (ip, port) == ("0.0.0.0", 0) else (ip, port))
    return cid, rtp_id, direction, addrs


def bind_unit(n, gateway, group=1, codec="ulaw"):
    return qd_unit(f"/tmp/.qd_cli{n}", f"group={group}", "type=SFCLI", f"codec={codec}",
                   f"protocal_sock=/tmp/qd{gateway}")


def udp_pair():
    """An RTP socket on an even port and its RTCP socket on the next one."""
    for _ in range(50):
        a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        a.bind(("127.0.0.1", 0))
        port = a.getsockname()[1]
        if port % 2 == 0 and port < 65535:
            b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                b.bind(("127.0.0.1", port + 1))
                return a, b
            except OSError:
                b.close()
        a.close()
    raise RuntimeError("no port pair")


def datagrams(sock, until, deadline):
    """Datagrams with their arrival times until until(list) is true or the deadline passes."""
    got = []
    end = time.monotonic() + deadline
    while not until(got):
        left = end - time.monotonic()
        if left <= 0:
            break
        r, _, _ = select.select([sock], [], [], left)
        if r:
            got.append((time.monotonic(), sock.recv(2048)))
    return got


@needs_isolation
def test_requests_and_replies(qd):
    c = Client()
    assert c.ask(b"\x01") == err("internal error")
    u = bind_unit(1, 0)
    info = wait_for(lambda: (lambda r: r if r[0] == 2 else None)(c.ask(b"\x01")), timeout=5)
    assert len(info) == 1 + 35 + 34 + 51
    assert info[1:33].rstrip(b"\x00") == b"simple qd" and info[35] == 1
    dev = info[36:]
    assert dev[0] == 1 and dev[1:33].rstrip(b"\x00") == b"vpdsp" and dev[33] == 1
    fmt = dev[34:]
    name = fmt[:32].rstrip(b"\x00")
    pt, rate = fmt[32], struct.unpack_from("<I", fmt, 38)[0]
    assert (name, pt, rate) == (b"ulaw", 0, 8000)
    assert struct.unpack_from("<HHHH", fmt, 42) == (8, 8, 20, 1)

    rtp, rtcp = udp_pair()
    peer = ("127.0.0.1", rtp.getsockname()[1])
    r = c.ask(b"\x03" + channel_info(11, 0, 3, peer))
    assert r[0] == 4 and len(r) == 34
    cid, rtp_id, direction, addrs = parse_channel_info(r[1:])
    assert (cid, rtp_id, direction) == (11, 0, 3)
    assert addrs[0][0] == "127.0.0.1" and addrs[0][1] % 2 == 0
    assert addrs[1] == ("127.0.0.1", addrs[0][1] + 1)
    assert addrs[2] == peer and addrs[3] is None

    # A second channel joins RTP session 5 once the first has that id.
    r = c.ask(b"\x05" + struct.pack("<I", 11) +
              channel_info(0, 5, 3, None, ("127.0.0.1", peer[1] + 1)))
    assert r[0] == 6 and struct.unpack_from("<I", r, 1)[0] == 11
    _, rtp_id, _, addrs2 = parse_channel_info(r[5:])
    assert rtp_id == 5 and addrs2[2] == peer and addrs2[3] == ("127.0.0.1", peer[1] + 1)
    r = c.ask(b"\x03" + channel_info(12, 5, 2, peer))
    assert parse_channel_info(r[1:])[3][:2] == addrs[:2]

    assert c.ask(b"\x07" + struct.pack("<IB", 12, 2)) == err("no format")
    assert c.ask(b"\x07" + struct.pack("<IB", 11, 1)) == b"\x08"
    assert c.ask(b"\x0f\x05crypt\x00") == b"\x10"
    assert c.ask(b"\x0b\x01\x00\x00") == err("request event not support")
    assert c.ask(b"\x0d\x06" + struct.pack("<IH", 11, 3) + b"\x65" + b"4#") == b"\x0e"
    assert c.ask(b"\x09" + struct.pack("<I", 12)) == b"\x0a"
    assert c.ask(b"\x09" + struct.pack("<I", 12)) == err("invalid channel id")

    # On the wire: the events of both digits, then the keepalive.
    got = datagrams(rtp, lambda g: sum(1 for _, p in g if p[1] & 0x7F == 0) >= 1, 4)
    events = [p for _, p in got if p[1] & 0x7F == 101]
    assert [p[12] for p in events if p[13] & 0x80][:1] == [4]
    assert {p[12] for p in events} == {4, 11}
    assert events[0][1] & 0x80  # marker on the first packet of a digit
    keepalive = [p for _, p in got if p[1] & 0x7F == 0]
    assert len(keepalive[0]) == 40 and keepalive[0][12:] == bytes(28)
    ssrc = struct.unpack_from(">I", keepalive[0], 8)[0]
    assert all(struct.unpack_from(">I", p, 8)[0] == ssrc for p in events)

    # The first sender report with its SDES CNAME.
    got = datagrams(rtcp, lambda g: len(g) >= 1, 4)
    assert got, "no RTCP report"
    report = got[0][1]
    assert report[0] >> 6 == 2 and report[1] == 200
    assert struct.unpack_from(">I", report, 4)[0] == ssrc
    sr_len = (struct.unpack_from(">H", report, 2)[0] + 1) * 4
    sdes = report[sr_len:]
    assert sdes[1] == 202 and sdes[8] == 1
    cname = sdes[10:10 + sdes[9]].decode()
    # Named when the RTP session was made, under the id it had then.
    assert cname == "s0000@" + socket.gethostname()
    c.close()
    u.close()


@needs_isolation
def test_malformed_requests_and_other_clients(qd):
    bad = [
        (b"\x00", err("unknown request")),
        (b"\x04", err("unknown request")),
        (b"\x21", err("unknown request")),
        (b"\x03" + bytes(32), err("invalid request")),
        (b"\x03" + channel_info(1, 0, 3) + bytes(50), err("invalid request")),
        (b"\x05\x01\x00", err("invalid request")),
        (b"\x07\x01\x00\x00\x00", err("invalid request")),
        (b"\x0d\x06\x01\x00\x00\x00\xff\x00\x65", err("process request failed")),
        (b"\x0d\x07\x01\x00\x00\x00\x00\x00", err("process request failed")),
        (b"\x0f\x09crypt", err("process request failed")),
        (b"\x0f\x05crypt\x03AES", err("process request failed")),
        (b"\x0f\x03foo\x00", err("process request failed")),
    ]
    c = Client()
    other = Client()
    for payload, reply in bad:
        assert c.ask(payload) == reply, payload
        assert other.ask(b"\x09\x01\x00\x00\x00") == err("invalid channel id")

    # Split frames: a prefix in two sends, the payload in two more.
    frame = b"\x05\x00\x09\x02\x00\x00\x00"
    for piece in (frame[:1], frame[1:3], frame[3:5], frame[5:]):
        c.s.sendall(piece)
        time.sleep(0.05)
    assert c.recv() == err("invalid channel id")
    # A zero length is passed over; a frame over the buffer is refused and passed over.
    c.s.sendall(b"\x00\x00" + struct.pack("<H", 3000) + b"\x01" * 3000 + b"\x01\x00\x00")
    assert c.recv() == err("invalid request")
    assert c.recv() == err("unknown request")

    # A client that vanishes with a request under way, and one in the middle of a payload.
    gone = Client()
    gone.send(b"\x03" + channel_info(1, 0, 3, ("127.0.0.1", 40000)))
    gone.close()
    half = Client()
    half.s.sendall(b"\x40\x00\x03" + bytes(10))
    half.close()
    for _ in range(20):
        assert other.ask(b"\x01") == err("internal error")
    c.close()
    other.close()


@needs_isolation
def test_control_unit_text_reader(qd):
    # Malformed and oversized commands leave the unit serving; the later good commands count.
    u = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    u.connect("/tmp/.qd_cli2")
    junk = [b"", b"group=9", b"group=", b"hw=77", b"type=X", b"opt=NOPE", b"codec=opus",
            b"protocal_sock=/tmp/qd1234", b"\x00\xff\xfe", b"x" * 1023]
    for j in junk:
        u.sendall(struct.pack("<H", len(j)) + j)
    u.sendall(struct.pack("<H", 5000) + b"y" * 5000)
    for cmd in (b"group=2", b"type=SFCLI", b"codec=alaw", b"protocal_sock=/tmp/qd4"):
        u.sendall(struct.pack("<H", 1) + cmd[:1])  # the length says 1: a one-letter command
        u.sendall(struct.pack("<H", len(cmd)))
        u.sendall(cmd)
    c = Client("/tmp/qd4")
    r = wait_for(lambda: (lambda x: x if x[0] == 2 else None)(c.ask(b"\x01")), timeout=5)
    assert r[1 + 35 + 34:1 + 35 + 34 + 32].rstrip(b"\x00") == b"alaw"
    u.close()
    # A new client of the same unit finds its binding kept.
    u = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    u.connect("/tmp/.qd_cli2")
    u.sendall(struct.pack("<H", 9) + b"opt=WRITE")
    assert c.ask(b"\x01")[0] == 2
    u.close()
    c.close()


@needs_isolation
def test_watchdog_kicks_and_events_dissected(procs, tmp_path, loopback_route):
    wd = tmp_path / "watchdog"
    wd.write_bytes(b"")
    env = qd_env(tmp_path)
    env["WATCHDOG_DEV"] = str(wd)
    pcap = tmp_path / "lo.pcap"
    cap = procs.start(["dumpcap", "-q", "-i", "lo", "-w", str(pcap)],
                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wait_for(lambda: pcap.exists() and pcap.stat().st_size > 0, timeout=10)
    err_file = log_file(tmp_path / "qd.err")
    p = procs.start([binary("qd", "main", "qd"), "--audio=dummy", "--enable-watchdog"],
                    stderr=err_file, env=env, cwd=tmp_path)
    wait_for(lambda: listening("/tmp/.qd_cli19"), timeout=10)
    err_file.seek(0)
    assert "qd: enable watchdog" in err_file.read()

    rtp, rtcp = udp_pair()
    port = rtp.getsockname()[1]
    c = Client("/tmp/qd2")
    assert c.ask(b"\x03" + channel_info(3, 0, 1, ("127.0.0.1", port)))[0] == 4
    assert c.ask(b"\x07" + struct.pack("<IB", 3, 1)) == b"\x08"
    assert c.ask(b"\x0d\x06" + struct.pack("<IH", 3, 2) + b"\x65" + b"7") == b"\x0e"
    # The first report of the sending channel kicks its gateway's watchdog.
    wait_for(lambda: wd.read_bytes() == b"\x01", timeout=5)
    got = datagrams(rtp, lambda g: sum(1 for _, q in g if q[1] & 0x7F == 101) >= 8, 3)
    time.sleep(0.3)
    cap.send_signal(signal.SIGINT)
    cap.wait(timeout=10)
    res = subprocess.run(["tshark", "-r", str(pcap), "-d", f"udp.port=={port},rtp", "-Y",
                          f"rtpevent && udp.dstport=={port}", "-T",
                          "fields", "-E", "separator=|", "-e", "rtpevent.event_id", "-e",
                          "rtpevent.end_of_event", "-e", "rtpevent.volume", "-e", "rtp.marker",
                          "-e", "rtp.timestamp"], capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stderr
    rows = [r.split("|") for r in res.stdout.splitlines() if r]
    assert len(rows) >= 8, res.stdout
    assert {r[0] for r in rows} == {"7"}
    assert rows[0][3] in ("1", "True") and all(r[3] in ("0", "False") for r in rows[1:])
    assert rows[-1][1] in ("1", "True")
    assert len({r[4] for r in rows}) == 1  # one timestamp for the whole event
    assert {r[2] for r in rows} == {"13"}
    assert p.poll() is None
    c.close()


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


@needs_isolation
def test_no_descriptor_left_for_queued_connections(procs, tmp_path, loopback_route):
    limit = 80
    log = log_file(tmp_path / "qd.err")
    p = procs.start(["prlimit", f"--nofile={limit}", binary("qd", "main", "qd"), "--audio=dummy"],
                    stderr=log, env=qd_env(tmp_path), cwd=tmp_path)
    wait_for(lambda: listening("/tmp/.qd_cli19"), timeout=10)
    first_unit = qd_unit("/tmp/.qd_cli1", "group=1")
    clients = []
    while descriptors(p.pid) < limit:
        c = Client("/tmp/qd0")
        assert c.ask(b"\x01") == err("internal error")  # taken: a session answers
        clients.append(c)
    assert len(clients) > 5
    # Connections now wait in the queues of a gateway and of a control unit.
    waiting = Client("/tmp/qd0")
    waiting.send(b"\x01")
    second_unit = qd_unit("/tmp/.qd_cli1", "group=2")

    window = 3.0
    start_cpu, start_log = cpu_seconds(p.pid), os.path.getsize(tmp_path / "qd.err")
    time.sleep(window)
    used = cpu_seconds(p.pid) - start_cpu
    logged = os.path.getsize(tmp_path / "qd.err") - start_log
    assert used < 0.3 * window, f"{used:.2f} s of CPU in {window} s"
    assert logged < 4000, f"{logged} bytes logged in {window} s"
    r, _, _ = select.select([waiting.s, first_unit], [], [], 0)
    assert not r, "accepted without a free descriptor"

    # Descriptors come free: the waiting connections are taken.
    for c in clients[:3]:
        c.close()
    assert waiting.recv() == err("internal error")
    first_unit.settimeout(5)
    assert first_unit.recv(16) == b""  # the unit's new client replaced it
    assert p.poll() is None


def unread(sock):
    """Bytes waiting in the socket's receive queue."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0" * 4))[0]


@needs_isolation
def test_client_that_reads_its_answers_late(qd):
    # 5000 requests in one write, read only afterwards: far more answers than the socket holds.
    u = bind_unit(1, 0)
    c = Client(timeout=10)
    info = wait_for(lambda: (lambda r: r if r[0] == 2 else None)(c.ask(b"\x01")), timeout=5)
    requests = [b"\x01" if i % 2 == 0 else b"\x09" + struct.pack("<I", i) for i in range(5000)]
    c.s.sendall(b"".join(struct.pack("<H", len(r)) + r for r in requests))
    # qd answers until the socket holds no more (here some 270 answers, 20 KB), then waits for
    # the client to take them.
    wait_for(lambda: unread(c.s) > 8000, timeout=10)
    for i in range(5000):
        want = info if i % 2 == 0 else err("invalid channel id")
        assert c.recv() == want, i
    assert c.ask(b"\x01") == info
    c.close()
    u.close()
