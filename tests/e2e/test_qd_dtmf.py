"""qd's RFC 2833 telephone events and the RTP it takes from the network, seen on the wire by a
UDP socket that stamps each datagram with its kernel receive time: the spacing of a digit's
packets, one timestamp per digit, the three end packets of a digit cut short by a channel close,
the bound on the digits a session holds, symmetric RTP that only well-formed RTP moves, and a
log that junk from the network and the RTCP reports do not grow by a line per datagram."""

import os
import socket
import struct
import subprocess
import time

import pytest

from conftest import (QdSession, binary, log_file, needs_isolation, qd_env, qd_unit, wait_for,
                      listening)

SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
PT = 101
ERROR_REFUSED = b"\x00process request failed\x00"


class Receiver:
    """A UDP socket on loopback; every datagram with its kernel receive time in seconds."""

    def __init__(self):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(("127.0.0.1", 0))
        self.s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.port = self.s.getsockname()[1]

    def packets(self, until, timeout=5.0):
        """Datagrams (time, bytes) until until(list) holds or the deadline passes."""
        got = []
        deadline = time.monotonic() + timeout
        while not until(got):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self.s.settimeout(left)
            try:
                data, anc, _, _ = self.s.recvmsg(2048, 64)
            except socket.timeout:
                break
            stamp = time.time()
            for level, kind, value in anc:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    sec, nsec = struct.unpack("qq", value[:16])
                    stamp = sec + nsec / 1e9
            got.append((stamp, data))
        return got

    def quiet(self, seconds):
        """Datagrams that arrive within seconds (expected: none)."""
        return self.packets(lambda g: False, timeout=seconds)

    def close(self):
        self.s.close()


def events(packets):
    """The telephone-event packets: (time, marker, seq, ts, event, end, duration)."""
    out = []
    for t, d in packets:
        if len(d) == 16 and d[1] & 0x7F == PT:
            seq, ts = struct.unpack_from(">HI", d, 2)
            out.append((t, bool(d[1] & 0x80), seq, ts, d[12], bool(d[13] & 0x80),
                        struct.unpack_from(">H", d, 14)[0]))
    return out


def channel_body(cid, direction, rtp_port, rtcp_port):
    return (struct.pack("<IIB", cid, 0, direction) + bytes(12) + socket.inet_aton("127.0.0.1") +
            struct.pack(">H", rtp_port) + socket.inet_aton("127.0.0.1") +
            struct.pack(">H", rtcp_port))


def dtmf(cid, digits):
    data = bytes([PT]) + digits
    return struct.pack("<BBIH", 13, 6, cid, len(data)) + data


class Qd:
    def __init__(self, procs, tmp_path, *options):
        # The local address of a channel is the one that routes to its peer.
        subprocess.run(["ip", "route", "add", "127.0.0.0/8", "dev", "lo"], capture_output=True)
        self.err = log_file(tmp_path / "qd.err")
        self.proc = procs.start([binary("qd", "main", "qd"), "--audio=dummy", *options],
                                stdout=subprocess.DEVNULL, stderr=self.err,
                                env=qd_env(tmp_path), cwd=tmp_path)
        wait_for(lambda: listening("/tmp/.qd_cli19"), timeout=15)

    def log_size(self):
        return os.path.getsize(self.err.path)

    def log(self):
        self.err.seek(0)
        return self.err.read()


def open_channel(session, rx, rtcp_port, cid=1, direction=3):
    r = session.ask(b"\x03" + channel_body(cid, direction, rx.port, rtcp_port))
    assert r[0] == 4, r
    return struct.unpack_from(">H", r, 1 + 13)[0]  # the channel's local RTP port


@pytest.fixture
def rx():
    r = Receiver()
    yield r
    r.close()


@needs_isolation
def test_digits_are_spaced_15_ms_each_with_its_own_timestamp(procs, tmp_path, rx):
    Qd(procs, tmp_path)
    s = QdSession("/tmp/qd0")
    open_channel(s, rx, rx.port + 1)
    assert s.ask(dtmf(1, b"1#")) == b"\x0e"
    ev = events(rx.packets(lambda g: len(events(g)) >= 16))
    assert len(ev) == 16
    for k, digit in enumerate((1, 11)):
        burst = ev[8 * k:8 * k + 8]
        assert [e[4] for e in burst] == [digit] * 8
        assert [e[1] for e in burst] == [True] + [False] * 7
        assert [e[5] for e in burst] == [False] * 5 + [True] * 3
        assert [e[6] for e in burst] == [0, 160, 320, 480, 640, 800, 800, 800]
        assert len({e[3] for e in burst}) == 1
        gaps = [b[0] - a[0] for a, b in zip(burst, burst[1:6])]
        assert all(g >= 0.015 for g in gaps), gaps
    assert all((b[2] - a[2]) % 65536 == 1 for a, b in zip(ev, ev[1:]))
    # Each digit is its own event: the second starts after the first one's 800 units.
    assert (ev[8][3] - ev[0][3]) % (1 << 32) >= 800
    s.close()


@needs_isolation
@pytest.mark.parametrize("close_after", [0.0, 0.02, 0.05])
def test_close_within_a_digit_sends_its_three_end_packets(procs, tmp_path, rx, close_after):
    Qd(procs, tmp_path)
    s = QdSession("/tmp/qd0")
    open_channel(s, rx, rx.port + 1)
    s.send(dtmf(1, b"5"))
    if close_after:
        time.sleep(close_after)
    s.send(b"\x09" + struct.pack("<I", 1))
    assert s.recv() == b"\x0e"
    assert s.recv() == b"\x0a"
    ev = events(rx.packets(lambda g: any(e[5] for e in events(g)) and len(events(g)) >= 4))
    ev += events(rx.quiet(0.3))
    ends = [e for e in ev if e[5]]
    assert len(ends) == 3, ev
    assert ev[-3:] == ends
    assert all(e[4] == 5 and not e[1] and e[3] == ev[0][3] for e in ends)
    assert ends[0][6] == ends[1][6] == ends[2][6] > 0
    assert len(ev) < 8  # cut short
    s.close()


@needs_isolation
def test_digits_a_session_holds_are_bounded(procs, tmp_path, rx):
    Qd(procs, tmp_path)
    s = QdSession("/tmp/qd0")
    open_channel(s, rx, rx.port + 1)
    # 64 digits fit; then a flood of 1000-digit requests is refused at once, each one.
    assert s.ask(dtmf(1, b"0" * 64)) == b"\x0e"
    started = time.monotonic()
    for _ in range(200):
        assert s.ask(dtmf(1, b"7" * 1000)) == ERROR_REFUSED
    # While any of the 64 is still held (they take 4.8 s), 64 more do not fit.
    assert s.ask(dtmf(1, b"9" * 64)) == ERROR_REFUSED
    assert time.monotonic() - started < 4
    # The session still serves: the held digits go on, none of the refused ones.
    ev = events(rx.packets(lambda g: len(events(g)) >= 24, timeout=5))
    assert len(ev) >= 24 and all(e[4] == 0 for e in ev)
    s.close()


@needs_isolation
def test_symmetric_rtp_follows_only_well_formed_rtp(procs, tmp_path, rx):
    Qd(procs, tmp_path, "--symmetric-rtp=1")
    s = QdSession("/tmp/qd0")
    local = open_channel(s, rx, rx.port + 1)
    unit = qd_unit("/tmp/.qd_cli1", "group=1", "type=SFCLI", "protocal_sock=/tmp/qd0",
                   "opt=READ")
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.1", 0))
    other.settimeout(0.3)
    try:
        time.sleep(0.3)  # the unit's words are taken
        for junk in (b"\x01\x02\x03", bytes([0x40]) + bytes(20), bytes([0x82]) + bytes(15)):
            other.sendto(junk, ("127.0.0.1", local))
        time.sleep(0.2)
        assert s.ask(dtmf(1, b"3")) == b"\x0e"
        assert len(events(rx.packets(lambda g: len(events(g)) >= 8))) == 8
        # A well-formed packet from the other socket moves the destination there.
        other.sendto(struct.pack(">BBHII", 0x80, 8, 7, 1120, 0x1234) + bytes(160),
                     ("127.0.0.1", local))
        time.sleep(0.2)
        assert s.ask(dtmf(1, b"4")) == b"\x0e"
        got = []
        deadline = time.monotonic() + 3
        while len(events(got)) < 8 and time.monotonic() < deadline:
            try:
                got.append((0, other.recv(2048)))
            except socket.timeout:
                pass
        assert [e[4] for e in events(got)] == [4] * 8
    finally:
        other.close()
        unit.close()
        s.close()


@needs_isolation
def test_junk_rtp_and_reports_do_not_grow_the_log_per_datagram(procs, tmp_path, rx):
    qd = Qd(procs, tmp_path, "--rtp-report-interval=1")
    s = QdSession("/tmp/qd0")
    rtcp = Receiver()
    local = open_channel(s, rx, rtcp.port)
    unit = qd_unit("/tmp/.qd_cli1", "group=1", "type=SFCLI", "protocal_sock=/tmp/qd0",
                   "opt=READ")
    junk = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        assert s.ask(b"\x07" + struct.pack("<IB", 1, 1)) == b"\x08"
        reports = rtcp.packets(lambda g: len(g) >= 2, timeout=5)
        assert len(reports) >= 2 and all(r[1][1] == 200 for r in reports)
        time.sleep(0.3)
        size = qd.log_size()
        for i in range(3000):
            d = bytearray(os.urandom(8 + i % 60))
            d[0] &= 0x3F if i % 2 else 0xFF  # half never RTP, half random
            junk.sendto(bytes(d), ("127.0.0.1", local))
            if i % 100 == 99:
                time.sleep(0.01)
        # qd took every datagram: a DTMF request after them is answered and sent.
        assert s.ask(dtmf(1, b"8")) == b"\x0e"
        ev = events(rx.packets(lambda g: len(events(g)) >= 8, timeout=5))
        assert [e[4] for e in ev][-8:] == [8] * 8
        grown = qd.log_size() - size
        assert grown < 8000, qd.log()[-3000:]
        assert "Send RTCP packet" not in qd.log()
    finally:
        junk.close()
        unit.close()
        rtcp.close()
        s.close()
