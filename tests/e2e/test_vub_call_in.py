"""Incoming calls through vub itself: a caller on the loopback (the test's own UDP socket, or
sipp) calls the number of vub's one line, whose UI peer is a datagram socket of the test and
whose media gateway is the real qd. The call rings the UI peer after 100 and 180 (one To tag on
every answer), is answered by the UI's hook word with a 200 whose SDP names qd's channel, re-sent
every 500 ms until the ACK, carries RTP, and ends by BYE; CANCEL, a waiting second caller, a
refused third, a 200 never acknowledged, 1000 copies of one INVITE and hostile SDP bodies each
get their answers, and vub goes on taking calls."""

import os
import re
import socket
import struct
import subprocess
import time

import shutil

import pytest

from conftest import binary, needs_isolation, store_env, wait_for
from test_vub_stun import STUN_ALT_IP, STUN_IP, stun_addresses, stund_ready  # noqa: F401
from vubcall import body, header

pytestmark = needs_isolation

VUB_PORT = 25410

GOOD_SDP = ("v=0\r\no=caller 1 1 IN IP4 127.0.0.1\r\ns=call\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            "m=audio {port} RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"
            "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n")


def status(text):
    first = text.split("\r\n", 1)[0]
    return int(first.split()[1]) if first.startswith("SIP/2.0 ") else 0


def to_tag(text):
    to = header(text, "To") or ""
    m = re.search(r";\s*tag=([^;>\s]+)", to)
    return m.group(1) if m else ""


class Caller:
    """A UAC on a UDP socket of the test: sends INVITEs (with the media port of an RTP socket
    of its own), ACKs, CANCELs and BYEs, and reads what vub sends back, answering vub's own
    requests (a BYE) with 200."""

    def __init__(self, name="probe"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        self.port = self.sock.getsockname()[1]
        # An even RTP port with its RTCP port above it.
        while True:
            self.rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.rtp.bind(("127.0.0.1", 0))
            self.rtp_port = self.rtp.getsockname()[1]
            self.rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                if self.rtp_port % 2 == 0:
                    self.rtcp.bind(("127.0.0.1", self.rtp_port + 1))
                    break
            except OSError:
                pass
            self.rtp.close()
            self.rtcp.close()
        self.name = name
        self.n = 0
        self.requests = []  # requests vub sent us
        self.backlog = []

    def invite(self, sdp=None, extra="", call_id=None):
        self.n += 1
        call_id = call_id or f"{time.monotonic_ns()}.{self.n}@caller"
        sdp = GOOD_SDP.format(port=self.rtp_port) if sdp is None else sdp
        ct = "Content-Type: application/sdp\r\n" if sdp else ""
        return (f"INVITE sip:1001@127.0.0.1:{VUB_PORT} SIP/2.0\r\n"
                f"Via: SIP/2.0/UDP 127.0.0.1:{self.port};branch=z9hG4bK{call_id[:12]}{self.n}\r\n"
                "Max-Forwards: 70\r\n"
                f"From: \"{self.name.title()}\" <sip:{self.name}@127.0.0.1:{self.port}>;tag=c{self.n}\r\n"
                f"To: <sip:1001@127.0.0.1:{VUB_PORT}>\r\nCall-ID: {call_id}\r\nCSeq: 1 INVITE\r\n"
                f"Contact: <sip:{self.name}@127.0.0.1:{self.port}>\r\n{extra}{ct}"
                f"Content-Length: {len(sdp)}\r\n\r\n{sdp}")

    def in_dialog(self, invite, answer, method, cseq=None, sdp=""):
        """ACK (of answer), BYE or CANCEL of the INVITE's call; an ACK may carry an SDP."""
        branch = re.search(r"branch=([^;\r\n]+)", invite).group(1)
        if method != "CANCEL" and not (method == "ACK" and status(answer) >= 300):
            branch += f"{method.lower()}{time.monotonic_ns()}"
        number = cseq or (2 if method == "BYE" else 1)
        to = header(answer, "To") if answer and method != "CANCEL" else header(invite, "To")
        return (f"{method} sip:1001@127.0.0.1:{VUB_PORT} SIP/2.0\r\n"
                f"Via: SIP/2.0/UDP 127.0.0.1:{self.port};branch={branch}\r\n"
                f"Max-Forwards: 70\r\nFrom: {header(invite, 'From')}\r\nTo: {to}\r\n"
                f"Call-ID: {header(invite, 'Call-ID')}\r\nCSeq: {number} {method}\r\n"
                + ("Content-Type: application/sdp\r\n" if sdp else "")
                + f"Content-Length: {len(sdp)}\r\n\r\n{sdp}")

    def send(self, text):
        self.sock.sendto(text.encode(), ("127.0.0.1", VUB_PORT))

    def _read(self, timeout):
        self.sock.settimeout(max(timeout, 0.001))
        try:
            data = self.sock.recv(65535).decode(errors="replace")
        except socket.timeout:
            return None
        if not data.startswith("SIP/2.0 "):
            self.requests.append(data)
            self._ok(data)
            return None
        return data

    def _ok(self, request):
        keep = "".join(f"{h}: {header(request, h)}\r\n" for h in ("Via", "From", "To", "Call-ID",
                                                                 "CSeq"))
        self.sock.sendto(f"SIP/2.0 200 OK\r\n{keep}Content-Length: 0\r\n\r\n".encode(),
                         ("127.0.0.1", VUB_PORT))

    def answers(self, seconds):
        """Every answer that comes within seconds."""
        out, deadline = list(self.backlog), time.monotonic() + seconds
        self.backlog = []
        while (left := deadline - time.monotonic()) > 0:
            got = self._read(left)
            if got:
                out.append(got)
        return out

    def until(self, predicate, timeout=5.0):
        """Answers up to and including the first that predicate accepts."""
        out, deadline = [], time.monotonic() + timeout
        while self.backlog:
            a = self.backlog.pop(0)
            out.append(a)
            if predicate(a):
                return out
        while (left := deadline - time.monotonic()) > 0:
            got = self._read(left)
            if got:
                out.append(got)
                if predicate(got):
                    return out
        raise AssertionError(f"no such answer within {timeout}s; got {[a[:40] for a in out]}")

    def close(self):
        self.sock.close()
        self.rtp.close()
        self.rtcp.close()


@pytest.fixture
def caller():
    c = Caller()
    yield c
    c.close()


def start_vub(procs, tmp_path, lines, *extra, defaults=""):
    """vub with the number 1001 on its one line, registered without a REGISTER (expiry 0), so
    that the line is idle and takes calls."""
    # qd finds a channel's local address by the route toward the peer.
    subprocess.run(["ip", "route", "add", "127.0.0.0/8", "dev", "lo"], capture_output=True)
    registrar = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    registrar.bind(("127.0.0.1", 0))
    log = open(tmp_path / "vub.log", "w")
    env = store_env(tmp_path, defaults, {
        "ASAN_OPTIONS": "quarantine_size_mb=1:" + os.environ.get("ASAN_OPTIONS", "")})
    vub = procs.start([binary("vub", "vub"), "-s", f"127.0.0.1:{registrar.getsockname()[1]}",
                       "--domain", "example.org", "--lport", str(VUB_PORT), "-u", "1001",
                       "-e", "0", "--obddtmf", "1", *extra], env=env, stdout=log, stderr=subprocess.STDOUT)
    # The line is ready once qd has given it its media client and its words come.
    wait_for(lambda: vub.poll() is not None or os.path.exists("/tmp/.vubui_cli0"), timeout=10)
    if os.environ.get("GW_VUB_DEBUG"):
        lines.send("SIP_DEBUG 9")
    # The line takes calls once its media client is connected to qd (the listener and the
    # line's watch and client connections are then on qd's socket path).
    wait_for(lambda: vub.poll() is not None or qd_connections() >= 3, timeout=10)
    assert vub.poll() is None, (tmp_path / "vub.log").read_text()
    vub.registrar = registrar
    return vub


def qd_connections(path="/tmp/qd0"):
    with open("/proc/net/unix") as f:
        return sum(1 for line in f if line.rstrip().endswith(" " + path))


def ring(caller, lines, invite, timeout=8.0):
    """Sends the INVITE and waits for its 180; the answers up to it."""
    caller.send(invite)
    got = caller.until(lambda a: status(a) == 180, timeout=timeout)
    return got


def rings_again(caller, lines):
    """A new call rings the idle line: 100, 180 and one more ring word for the UI peer."""
    before = lines.words().count("rg1")
    got = ring(caller, lines, caller.invite())
    wait_for(lambda: lines.words().count("rg1") == before + 1, timeout=5)
    return status(got[-1]) == 180


def answer_call(caller, lines, invite):
    """Rings, answers from the UI peer, and returns the 200 (not acknowledged)."""
    ring(caller, lines, invite)
    lines.wait_word("rg1")
    lines.send("hd")
    got = caller.until(lambda a: status(a) == 200, timeout=5)
    return got[-1]


def rtp_packet(seq, pt=0):
    return struct.pack("!BBHII", 0x80, pt, seq, seq * 160, 0x1234) + b"\xff" * 160


def rtp_both_ways(caller, addr, qd_port, timeout=10.0):
    """Sends RTP to qd's channel every 20 ms until an RTP packet of qd's comes from the port of
    its answer; False at the deadline."""
    caller.rtp.setblocking(False)
    seq, deadline = 0, time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            caller.rtp.sendto(rtp_packet(seq), (addr, qd_port))
            seq += 1
            time.sleep(0.02)
            try:
                while True:
                    data, src = caller.rtp.recvfrom(2048)
                    if src[1] == qd_port and len(data) >= 12 and data[0] >> 6 == 2:
                        return True
            except BlockingIOError:
                pass
        return False
    finally:
        caller.rtp.setblocking(True)


# Words the UI peer gets, by UI style: the ring, the answer, a missed call.
UI_STYLES = [
    pytest.param([], ["ci(probe,Probe)", "rg1"], ["ss", "CONNECTED", "callstate probe,Probe,0"],
                 ["ss", "idle", 'CDR I probe "Probe" 0 0'], id="classic"),
    pytest.param(["--oldui"], ["ci(probe,Probe)", "rg1"],
                 ["ss", "CONNECTED", "callstate probe,Probe,0"], ["hu"], id="oldui"),
    pytest.param(["--newui"], ["ci(probe,Probe)", "rg1", "STATE CCP/1.0\nphone-state: RINGING"],
                 ["ss", "CONNECTED", "callstate probe,Probe,0",
                  "STATE CCP/1.0\nphone-state: CONNECTED"],
                 ["INFO CCP/1.0\ninfo-type: CDR"], id="newui"),
]


def has_words(lines, wanted):
    got = lines.words()
    return all(any(g == w or (w.startswith(("STATE", "INFO")) and g.startswith(w)) for g in got)
               for w in wanted)


@pytest.mark.parametrize("ui, ring_words, answer_words, missed_words", UI_STYLES)
def test_call_rings_is_answered_carries_rtp_and_ends_by_bye(procs, tmp_path, vub_lines, caller,
                                                            ui, ring_words, answer_words,
                                                            missed_words):
    vub = start_vub(procs, tmp_path, vub_lines, *ui)
    invite = caller.invite()
    got = ring(caller, vub_lines, invite)
    assert [status(a) for a in got] == [100, 180], [a[:30] for a in got]
    tag = to_tag(got[0])
    assert tag and all(to_tag(a) == tag for a in got)
    wait_for(lambda: has_words(vub_lines, ring_words), timeout=5)
    vub_lines.send("hd")
    ok = caller.until(lambda a: status(a) == 200, timeout=5)[-1]
    assert to_tag(ok) == tag
    sdp = body(ok)
    assert header(ok, "Content-Type") == "application/sdp"
    assert re.search(r"^o=KOR \d+ \d+ IN IP4 127\.\d+\.\d+\.\d+\r$", sdp, re.M), sdp
    assert "\r\ns=KOR Session\r\n" in sdp, sdp
    addr = re.search(r"^c=IN IP4 (\S+)\r$", sdp, re.M).group(1)
    m = re.search(r"^m=audio (\d+) RTP/AVP ([\d ]+)\r$", sdp, re.M)
    qd_port = int(m.group(1))
    assert qd_port > 0 and m.group(2).split()[0] == "0", sdp
    assert re.search(r"^a=rtpmap:101 telephone-event/8000\r$", sdp, re.M), sdp
    wait_for(lambda: has_words(vub_lines, answer_words), timeout=5)
    # The 200 comes again every 500 ms while no ACK is there.
    again = caller.answers(1.3)
    assert 2 <= sum(1 for a in again if status(a) == 200) <= 3, [a[:20] for a in again]
    caller.send(caller.in_dialog(invite, ok, "ACK"))
    caller.answers(0.2)
    assert not [a for a in caller.answers(1.2) if status(a) == 200]
    # RTP both ways through qd's channel: ours to the port of its answer, its own from there.
    assert rtp_both_ways(caller, addr, qd_port)
    # BYE from the far end: 200, and qd's channel stops sending.
    caller.send(caller.in_dialog(invite, ok, "BYE"))
    assert status(caller.until(lambda a: header(a, "CSeq") == "2 BYE")[-1]) == 200

    def quiet():
        caller.rtp.settimeout(0.5)
        try:
            while True:
                caller.rtp.recv(2048)
        except socket.timeout:
            return True
    wait_for(quiet, timeout=8)
    # The line reports the call: classic and new UI with their call-detail records (incoming,
    # the answer's time as start), the old UI without.
    if not ui:
        wait_for(lambda: any(re.fullmatch(r'CDR I probe "Probe" \d{9,} \d+', w)
                             for w in vub_lines.words()), timeout=5)
    elif ui == ["--newui"]:
        wait_for(lambda: any(w.startswith("INFO CCP/1.0\ninfo-type: CDR") and "probe" in w
                             for w in vub_lines.words()), timeout=5)
    assert vub.poll() is None


@pytest.mark.parametrize("ui, ring_words, answer_words, missed_words", UI_STYLES)
def test_cancel_while_ringing_gets_200_and_487_and_a_missed_call(procs, tmp_path, vub_lines,
                                                                 caller, ui, ring_words,
                                                                 answer_words, missed_words):
    vub = start_vub(procs, tmp_path, vub_lines, *ui)
    invite = caller.invite()
    got = ring(caller, vub_lines, invite)
    tag = to_tag(got[-1])
    wait_for(lambda: has_words(vub_lines, ring_words), timeout=5)
    caller.send(caller.in_dialog(invite, None, "CANCEL"))
    got = caller.until(lambda a: status(a) == 487)
    cancel_ok = [a for a in got if header(a, "CSeq") == "1 CANCEL"]
    assert [status(a) for a in cancel_ok] == [200]
    assert to_tag(got[-1]) == tag
    caller.send(caller.in_dialog(invite, got[-1], "ACK"))
    wait_for(lambda: has_words(vub_lines, missed_words), timeout=5)
    wait_for(lambda: qd_connections() == 3, timeout=5)
    # The line takes the next call.
    assert rings_again(caller, vub_lines)
    assert vub.poll() is None


@pytest.mark.parametrize("word, code", [("hu 404", 404), ("hu", 486), ("DND", 480)])
def test_ringing_call_refused_from_the_ui(procs, tmp_path, vub_lines, caller, word, code):
    vub = start_vub(procs, tmp_path, vub_lines)
    invite = caller.invite()
    tag = to_tag(ring(caller, vub_lines, invite)[-1])
    vub_lines.wait_word("rg1")
    vub_lines.send(word)
    final = caller.until(lambda a: status(a) >= 300)[-1]
    assert status(final) == code and to_tag(final) == tag
    caller.send(caller.in_dialog(invite, final, "ACK"))
    vub_lines.wait_word('CDR I probe "Probe" 0 0')
    wait_for(lambda: qd_connections() == 3, timeout=5)
    assert rings_again(caller, vub_lines)
    assert vub.poll() is None


def test_answer_never_acknowledged_is_resent_then_the_call_is_released(procs, tmp_path,
                                                                         vub_lines, caller):
    vub = start_vub(procs, tmp_path, vub_lines)
    invite = caller.invite()
    ok = answer_call(caller, vub_lines, invite)
    t0 = time.monotonic()
    # The re-sends for 10 s, then vub ends the dialog with BYE.
    got = caller.answers(12.5)
    oks = [a for a in got if status(a) == 200]
    assert 17 <= len(oks) <= 20, len(oks)
    assert all(body(a) == body(ok) for a in oks)
    byes = [r for r in caller.requests if r.startswith("BYE ")]
    assert len(byes) == 1 and header(byes[0], "Call-ID") == header(invite, "Call-ID")
    assert to_tag(byes[0]) == "c1" or "tag=" in header(byes[0], "From")
    assert time.monotonic() - t0 >= 10
    # The call's media session on qd is gone with it, and the line reports its end.
    wait_for(lambda: qd_connections() == 3, timeout=5)
    wait_for(lambda: any(re.fullmatch(r'CDR I probe "Probe" \d+ \d+', w)
                         for w in vub_lines.words()), timeout=5)
    # Once the handset is down the line takes the next call.
    vub_lines.send("hu")
    vub_lines.wait_word("idle")
    assert rings_again(caller, vub_lines)
    assert vub.poll() is None


def test_second_caller_waits_third_is_refused_and_the_waiting_call_ends(procs, tmp_path,
                                                                        vub_lines, caller):
    vub = start_vub(procs, tmp_path, vub_lines)
    first = caller.invite()
    ok = answer_call(caller, vub_lines, first)
    caller.send(caller.in_dialog(first, ok, "ACK"))
    second_caller = Caller("second")
    third_caller = Caller("third")
    try:
        second = second_caller.invite()
        got = ring(second_caller, vub_lines, second)
        assert [status(a) for a in got] == [100, 180]
        waiting_tag = to_tag(got[-1])
        assert waiting_tag and to_tag(got[0]) == waiting_tag
        third = third_caller.invite()
        third_caller.send(third)
        refused = third_caller.until(lambda a: status(a) >= 300)[-1]
        assert status(refused) == 486
        third_caller.send(third_caller.in_dialog(third, refused, "ACK"))
        # The waiting caller gives up: 200, 487, a missed-call record for it.
        second_caller.send(second_caller.in_dialog(second, None, "CANCEL"))
        got = second_caller.until(lambda a: status(a) == 487)
        assert to_tag(got[-1]) == waiting_tag
        vub_lines.wait_word('CDR I second "Second" 0 0')
        # Another waiting caller now gets in again, and its BYE ends it.
        again = second_caller.invite()
        got = ring(second_caller, vub_lines, again)
        assert status(got[-1]) == 180
        fake_ok = got[-1].replace("180 Ringing", "200 OK")
        second_caller.send(second_caller.in_dialog(again, fake_ok, "BYE"))
        assert status(second_caller.until(lambda a: header(a, "CSeq") == "2 BYE")[-1]) == 200
    finally:
        second_caller.close()
        third_caller.close()
    assert vub.poll() is None


def test_waiting_caller_refused_busy_without_call_waiting_in_gateway_mode(procs, tmp_path,
                                                                          vub_lines, caller):
    vub = start_vub(procs, tmp_path, vub_lines, "--nowait", "--gateway", "1")
    first = caller.invite()
    ok = answer_call(caller, vub_lines, first)
    caller.send(caller.in_dialog(first, ok, "ACK"))
    second = caller.invite()
    caller.send(second)
    assert status(caller.until(lambda a: status(a) >= 300)[-1]) == 503
    assert vub.poll() is None


def test_one_invite_sent_a_thousand_times_makes_one_call(procs, tmp_path, vub_lines, caller):
    vub = start_vub(procs, tmp_path, vub_lines)
    invite = caller.invite()
    ring(caller, vub_lines, invite)
    for _ in range(1000):
        caller.send(invite)
    caller.answers(1.0)
    words = vub_lines.words()
    assert words.count("rg1") == 1, words
    vub_lines.send("hd")
    ok = caller.until(lambda a: status(a) == 200)[-1]
    caller.send(caller.in_dialog(invite, ok, "ACK"))
    caller.answers(0.5)
    # After the answer every copy is dropped: no answer, no new call.
    for _ in range(1000):
        caller.send(invite)
    assert [a for a in caller.answers(1.5) if status(a) in (100, 180)] == []
    assert vub_lines.words().count("rg1") == 1
    # One call, one media session on qd.
    assert qd_connections() == 4
    assert vub.poll() is None


def sdp_with(lines):
    """An SDP of the given lines; a c= line among them is the session's."""
    session = [l for l in lines if l.startswith("c=")]
    media = [l for l in lines if not l.startswith("c=")]
    return ("v=0\r\no=h 1 1 IN IP4 127.0.0.1\r\ns=x\r\n" + "".join(l + "\r\n" for l in session)
            + "t=0 0\r\n" + "".join(l + "\r\n" for l in media))


HOSTILE = [
    pytest.param(sdp_with(["m=audio 4000 RTP/AVP 0"]), 488, id="no-c-line"),
    pytest.param(sdp_with(["c=IN IP4 127.0.0.1", "m=audio 0 RTP/AVP 0"]), 488, id="port-0"),
    pytest.param(sdp_with(["c=IN IP4 127.0.0.1", "m=audio 99999 RTP/AVP 0"]), 488,
                 id="port-too-big"),
    pytest.param(sdp_with(["c=IN IP4 127.0.0.1"] + ["m=audio 0 RTP/AVP 0"] * 200), 488,
                 id="200-m-lines"),
    pytest.param(sdp_with(["c=IN IP4 127.0.0.1", "m=audio 4000 RTP/AVP 999 -1 x 128 65536"]),
                 606, id="odd-payload-numbers"),
    pytest.param("v=0\r\nthis is no sdp\r\n", 400, id="unparsable"),
    pytest.param(sdp_with(["c=IN IP4 127.0.0.1", "m=video 4000 RTP/AVP 31"]), 488,
                 id="no-audio"),
]


@pytest.mark.parametrize("sdp, code", HOSTILE)
def test_invite_with_hostile_sdp_is_refused_and_vub_goes_on(procs, tmp_path, vub_lines, caller,
                                                            sdp, code):
    vub = start_vub(procs, tmp_path, vub_lines)
    bad = caller.invite(sdp=sdp)
    caller.send(bad)
    final = caller.until(lambda a: status(a) >= 300)[-1]
    assert status(final) == code
    caller.send(caller.in_dialog(bad, final, "ACK"))
    assert "rg1" not in vub_lines.words()
    # No media session of the refused call stays open on qd.
    wait_for(lambda: qd_connections() == 3, timeout=5)
    assert rings_again(caller, vub_lines)
    assert vub.poll() is None


def test_many_audio_lines_ring_with_the_first_usable_one(procs, tmp_path, vub_lines, caller):
    vub = start_vub(procs, tmp_path, vub_lines)
    sdp = sdp_with(["c=IN IP4 127.0.0.1"] +
                   [f"m=audio {caller.rtp_port} RTP/AVP 0"] * 200)
    ok = answer_call(caller, vub_lines, caller.invite(sdp=sdp))
    assert status(ok) == 200 and "m=audio" in body(ok)
    assert vub.poll() is None


@pytest.fixture
def name_server(procs, tmp_path):
    """dnsmasq on 127.0.0.1:53 as the name server of /etc/resolv.conf (bound over it in the
    test's private mount namespace): names under "invalid" do not exist."""
    conf = tmp_path / "resolv.conf"
    conf.write_text("nameserver 127.0.0.1\n")
    log = tmp_path / "dnsmasq.log"
    procs.start(["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--port=53",
                 "--listen-address=127.0.0.1", "--bind-interfaces", "--address=/invalid/",
                 "--log-queries", f"--log-facility={log}",
                 f"--pid-file={tmp_path / 'dnsmasq.pid'}"])
    subprocess.run(["mount", "--bind", str(conf), "/etc/resolv.conf"], check=True)
    yield log
    subprocess.run(["umount", "/etc/resolv.conf"], check=False)


def test_media_host_name_that_does_not_exist_is_refused(procs, tmp_path, name_server, vub_lines,
                                                        caller):
    """The name is looked up while the call rings; answering then refuses the call 488, the
    line goes back to idle and a second INVITE with that name is refused at once."""
    vub = start_vub(procs, tmp_path, vub_lines)
    sdp = sdp_with(["c=IN IP4 nowhere.invalid", f"m=audio {caller.rtp_port} RTP/AVP 0"])
    invite = caller.invite(sdp=sdp)
    ring(caller, vub_lines, invite)
    vub_lines.wait_word("rg1")
    # Answered once the name server has told that the name does not exist.
    wait_for(lambda: name_server.exists() and
             "nowhere.invalid is NXDOMAIN" in name_server.read_text(), timeout=5)
    vub_lines.send("hd")
    final = caller.until(lambda a: status(a) >= 200, timeout=5)[-1]
    assert status(final) == 488
    caller.send(caller.in_dialog(invite, final, "ACK"))
    vub_lines.wait_word("idle")
    again = caller.invite(sdp=sdp)
    caller.send(again)
    assert status(caller.until(lambda a: status(a) >= 300)[-1]) == 488
    assert rings_again(caller, vub_lines)
    assert vub.poll() is None


def test_ringing_without_answer_is_forwarded_after_the_forward_time(procs, tmp_path, vub_lines,
                                                                    caller):
    """An account with no-answer forwarding (type 3): the call rings for the forward time,
    then the caller is redirected by 302 to the forward number, and the line is idle again."""
    registrar = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    registrar.bind(("127.0.0.1", 0))
    server = f"127.0.0.1:{registrar.getsockname()[1]}"
    keys = {"SIP_KEEPALIVE_INTERVAL": "3600", "SIP_GROUP_NUM": "1", "SIP_REGISTRAR": server,
            "SIP_LOCAL_PORT": str(VUB_PORT), "SIP_CONTACT0_GROUP": "0",
            "SIP_CONTACT0_DIAL_DIGITS": "1001", "SIP_CONTACT0_SERVER": server,
            "SIP_CONTACT0_HOME_DOMAIN": "example.org", "SIP_CONTACT0_EXPIRED": "0",
            "SIP_CONTACT0_FORWARD_TYPE": "3", "SIP_CONTACT0_FORWARD_NUMBER": "2002",
            "UNANSWER_FW_EXP": "5"}
    subprocess.run(["ip", "route", "add", "127.0.0.0/8", "dev", "lo"], capture_output=True)
    env = store_env(tmp_path, "".join(f"{k}={v}\n" for k, v in keys.items()))
    log = open(tmp_path / "vub.log", "w")
    vub = procs.start([binary("vub", "vub"), "--syscfg"], env=env, stdout=log,
                      stderr=subprocess.STDOUT)
    wait_for(lambda: vub.poll() is not None or qd_connections() >= 3, timeout=10)
    invite = caller.invite()
    tag = to_tag(ring(caller, vub_lines, invite)[-1])
    t0 = time.monotonic()
    final = caller.until(lambda a: status(a) >= 300, timeout=9)[-1]
    assert time.monotonic() - t0 >= 4
    assert status(final) == 302 and to_tag(final) == tag
    assert header(final, "Contact") == f"<sip:2002@{server}>"
    caller.send(caller.in_dialog(invite, final, "ACK"))
    vub_lines.wait_word('CDR I probe "Probe" 0 0')
    assert rings_again(caller, vub_lines)
    assert vub.poll() is None
    registrar.close()


def test_sipp_caller_is_answered_with_one_tag_and_its_media_echoed(procs, tmp_path, vub_lines):
    """sipp calls; the UI peer answers when the ring word comes; sipp checks the answers and the
    200's SDP, echoes the media (-rtp_echo) and hangs up."""
    vub = start_vub(procs, tmp_path, vub_lines)
    scenario = os.path.join(os.path.dirname(__file__), "vub_call_in", "uac_call.xml")
    sipp = procs.start(["sipp", f"127.0.0.1:{VUB_PORT}", "-sf", scenario, "-s", "1001", "-m", "1",
                        "-i", "127.0.0.1", "-mi", "127.0.0.1", "-rtp_echo", "-timeout", "30",
                        "-timeout_error", "-trace_err"],
                       cwd=tmp_path, stdin=subprocess.DEVNULL)
    wait_for(lambda: sipp.poll() is not None or "rg1" in vub_lines.words(), timeout=15)
    vub_lines.send("hd")
    out, err = sipp.communicate(timeout=40)
    assert sipp.returncode == 0, out.decode(errors="replace")[-3000:] + err.decode(
        errors="replace")[-2000:]
    wait_for(lambda: any(w.startswith('CDR I sipp "Sipp" ') for w in vub_lines.words()),
             timeout=5)
    assert vub.poll() is None


@pytest.mark.parametrize("alert, word", [("<3>", "rg3"), ("<http://example.org/ring.wav>", "rg1"),
                                         (None, "rg1")])
def test_ring_pattern_comes_from_alert_info(procs, tmp_path, vub_lines, caller, alert, word):
    vub = start_vub(procs, tmp_path, vub_lines)
    extra = f"Alert-Info: {alert}\r\n" if alert else ""
    ring(caller, vub_lines, caller.invite(extra=extra))
    vub_lines.wait_word(word)
    assert [w for w in vub_lines.words() if w.startswith("rg")] == [word]
    assert vub.poll() is None


def test_early_media_rings_with_183_and_the_answer_sdp(procs, tmp_path, vub_lines, caller):
    vub = start_vub(procs, tmp_path, vub_lines, "--early-media")
    invite = caller.invite()
    caller.send(invite)
    got = caller.until(lambda a: status(a) == 183)
    assert [status(a) for a in got] == [100, 183]
    assert to_tag(got[0]) and to_tag(got[1]) == to_tag(got[0])
    assert header(got[1], "Content-Type") == "application/sdp"
    assert re.search(r"^m=audio [1-9]\d* RTP/AVP 0", body(got[1]), re.M)
    vub_lines.wait_word("rg1")
    vub_lines.send("hd")
    ok = caller.until(lambda a: status(a) == 200)[-1]
    assert to_tag(ok) == to_tag(got[0]) and body(ok) == body(got[1])
    caller.send(caller.in_dialog(invite, ok, "ACK"))
    assert vub.poll() is None


def test_waiting_caller_is_announced_by_its_pend_word_when_dispatching(procs, tmp_path,
                                                                       vub_lines, caller):
    vub = start_vub(procs, tmp_path, vub_lines, "--dispatch")
    first = caller.invite()
    ok = answer_call(caller, vub_lines, first)
    caller.send(caller.in_dialog(first, ok, "ACK"))
    second = Caller("second")
    try:
        assert status(ring(second, vub_lines, second.invite())[-1]) == 180
        # The account's number minus 1, then the caller's user name.
        wait_for(lambda: any(re.fullmatch(r"PEND-?\d+second", w) for w in vub_lines.words()),
                 timeout=5)
    finally:
        second.close()
    assert vub.poll() is None


def test_invite_without_offer_gets_the_offer_in_the_200_and_media_after_the_ack(
        procs, tmp_path, vub_lines, caller):
    """No SDP in the INVITE: the 200 carries this side's offer and no media start; the answer
    in the ACK starts qd's channel toward the caller."""
    vub = start_vub(procs, tmp_path, vub_lines)
    invite = caller.invite(sdp="")
    ok = answer_call(caller, vub_lines, invite)
    offer = body(ok)
    m = re.search(r"^m=audio (\d+) RTP/AVP ([\d ]+)\r$", offer, re.M)
    assert m and "0" in m.group(2).split(), offer
    qd_port = int(m.group(1))
    addr = re.search(r"^c=IN IP4 (\S+)\r$", offer, re.M).group(1)
    caller.rtp.settimeout(1.0)
    with pytest.raises(socket.timeout):
        caller.rtp.recvfrom(2048)
    caller.answers(0.05)
    caller.send(caller.in_dialog(invite, ok, "ACK", sdp=GOOD_SDP.format(port=caller.rtp_port)))
    caller.answers(0.2)
    assert not [a for a in caller.answers(1.2) if status(a) == 200]
    assert rtp_both_ways(caller, addr, qd_port)
    assert vub.poll() is None


@pytest.mark.skipif(shutil.which("stund") is None, reason="stund is not installed")
def test_with_a_stun_server_the_media_start_when_the_ack_comes(procs, tmp_path, vub_lines,
                                                               caller, stun_addresses):
    """With a STUN server the answer sets up no media; the ACK of the 200 starts qd's channel
    from the caller's offer (and is taken by vub, not passed on)."""
    procs.start(["stund", "-h", STUN_IP, "-a", STUN_ALT_IP], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
    wait_for(stund_ready, timeout=10)
    vub = start_vub(procs, tmp_path, vub_lines, "-x", STUN_IP)
    invite = caller.invite()
    ok = answer_call(caller, vub_lines, invite)
    sdp = body(ok)
    qd_port = int(re.search(r"^m=audio (\d+) ", sdp, re.M).group(1))
    addr = re.search(r"^c=IN IP4 (\S+)\r$", sdp, re.M).group(1)
    caller.rtp.settimeout(1.0)
    with pytest.raises(socket.timeout):
        caller.rtp.recvfrom(2048)
    caller.answers(0.05)
    caller.send(caller.in_dialog(invite, ok, "ACK"))
    caller.answers(0.2)
    assert not [a for a in caller.answers(1.2) if status(a) == 200]
    assert rtp_both_ways(caller, addr, qd_port)
    assert vub.poll() is None


def test_call_that_rings_unanswered_gets_408_after_the_ring_time(procs, tmp_path, vub_lines,
                                                                 caller):
    """The shortest ring time the store allows (32 s): then 408 with the dialog's tag, the
    missed-call words, the media session closed, and the line idle for the next call."""
    vub = start_vub(procs, tmp_path, vub_lines, defaults="UNANSWER_EXP=32\n")
    invite = caller.invite()
    tag = to_tag(ring(caller, vub_lines, invite)[-1])
    t0 = time.monotonic()
    final = caller.until(lambda a: status(a) >= 300, timeout=40)[-1]
    assert 31 <= time.monotonic() - t0 <= 36
    assert status(final) == 408 and to_tag(final) == tag
    caller.send(caller.in_dialog(invite, final, "ACK"))
    wait_for(lambda: has_words(vub_lines, ["ss", "idle", 'CDR I probe "Probe" 0 0']), timeout=5)
    wait_for(lambda: qd_connections() == 3, timeout=5)
    assert rings_again(caller, vub_lines)
    assert vub.poll() is None


def test_invite_with_replaces_takes_the_place_of_the_line_s_call(procs, tmp_path, vub_lines,
                                                                 caller):
    """An INVITE whose Replaces names the line's call: the old call gets BYE, the new one is
    answered at once (100, 180, 200 with one tag) and needs no ring."""
    vub = start_vub(procs, tmp_path, vub_lines)
    first = caller.invite()
    ok = answer_call(caller, vub_lines, first)
    caller.send(caller.in_dialog(first, ok, "ACK"))
    rings = vub_lines.words().count("rg1")
    other = Caller("third")
    try:
        replaces = (f"Replaces: {header(first, 'Call-ID')};to-tag={to_tag(ok)};from-tag=c1\r\n")
        invite = other.invite(extra=replaces)
        other.send(invite)
        got = other.until(lambda a: status(a) == 200)
        assert [status(a) for a in got] == [100, 180, 200]
        assert len({to_tag(a) for a in got}) == 1 and to_tag(got[0])
        assert "m=audio" in body(got[-1])
        other.send(other.in_dialog(invite, got[-1], "ACK"))
        caller.answers(1.0)
        byes = [r for r in caller.requests if r.startswith("BYE ")]
        assert len(byes) == 1 and header(byes[0], "Call-ID") == header(first, "Call-ID")
        assert vub_lines.words().count("rg1") == rings
    finally:
        other.close()
    assert vub.poll() is None
