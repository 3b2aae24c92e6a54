"""Calls placed by a vub line, driven by its UI peer and checked word by word in each of the
three UI styles: the off-hook, the number, the far end's challenge, ringing and answer, the
hang-up and the call detail record, and the refusals with their texts and the line's return to
idle 30 s later. The far end is sipp, the line's media go through the real qd on the DSP
simulator, and a small registrar of the test grants the line's account."""

import hashlib
import os
import pathlib
import re
import shutil
import socket
import subprocess
import time

import pytest

from conftest import (UdpPeer, VpsimControl, binary, gateway_info, listening,
                      needs_isolation, qd_env, qd_unit, store_env, wait_for)
from vubcall import Registrar, account_keys

pytestmark = [needs_isolation,
              pytest.mark.skipif(shutil.which("sipp") is None, reason="sipp is not installed")]

VUB_PORT = 25330
UAS_PORT = 5070
HERE = pathlib.Path(__file__).parent / "vub_line_calls"

STYLES = {"classic": [], "oldui": ["--oldui"], "newui": ["--newui"]}


def state(name, text=""):
    return f"STATE CCP/1.0\nphone-state: {name}\n{text}\n\n"


def cdr_info(direction, number, start=r"\d+", duration=r"\d+"):
    return re.compile(re.escape(f"INFO CCP/1.0\ninfo-type: CDR\ndirection: {direction}\n"
                                f"number: {number}\nname: \nstart: ") + start +
                      re.escape("\nduration: ") + duration + re.escape("\n\n"))


def matches(got, expected):
    """Whether the word list got is expected, word for word (a compiled pattern matches whole)."""
    if len(got) != len(expected):
        return False
    return all(e.fullmatch(g) if isinstance(e, re.Pattern) else e == g
               for g, e in zip(got, expected))


def qd_connections(path):
    """Connections that the qd gateway listening at path has accepted and keeps."""
    out = subprocess.run(["ss", "-xH", "state", "established"], capture_output=True,
                         text=True).stdout
    return sum(1 for row in out.splitlines() if len(row.split()) > 3 and
               row.split()[3] == path)


class Peer:
    """The UI peer of line 0: what vub sends it, in order, and the words it sends vub."""

    def __init__(self):
        if os.path.exists("/tmp/.vubui0"):
            os.unlink("/tmp/.vubui0")
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.s.bind("/tmp/.vubui0")
        self.s.setblocking(False)
        self.seen = []
        self.mark = 0

    def words(self):
        while True:
            try:
                data = self.s.recv(65535)
            except BlockingIOError:
                return self.seen
            self.seen.append(data.rstrip(b"\0").decode(errors="replace"))

    def since_mark(self):
        return self.words()[self.mark:]

    def set_mark(self):
        self.mark = len(self.words())

    def send(self, text):
        self.s.sendto(text.encode() + b"\0", "/tmp/.vubui_cli0")

    def try_send(self, text):
        """send, or False while the line's socket is not there yet."""
        try:
            self.send(text)
            return True
        except OSError:
            return False

    def close(self):
        self.s.close()


class Rig:
    """The programs of one call: registrar, DSP simulator, qd on it, the UI peer and vub."""

    def __init__(self, procs, tmp_path, style):
        self.procs, self.tmp, self.style = procs, tmp_path, style
        subprocess.run(["ip", "route", "add", "127.0.0.0/8", "dev", "lo"], capture_output=True)
        self.registrar = Registrar()
        self.sim = VpsimControl(procs, 2)
        env = qd_env(tmp_path)
        env["VPDSP_DEV"] = f"{self.sim.dir}/vpdsp"
        self.qd_log = open(tmp_path / "qd.log", "w")
        procs.start([binary("qd", "main", "qd")], env=env, cwd=tmp_path, stdout=self.qd_log,
                    stderr=subprocess.STDOUT)
        wait_for(lambda: listening("/tmp/.qd_cli19"), timeout=15)
        self.unit = qd_unit("/tmp/.qd_cli1", "group=1", "type=SFCLI", "codec=ulaw",
                            "protocal_sock=/tmp/qd0")
        wait_for(lambda: gateway_info("/tmp/qd0")[:1] == b"\x02", timeout=10)
        self.peer = Peer()
        self.sipp = None
        self.vub = None
        self.store_extra = {}  # further store keys of vub's

    def store(self, extra=None):
        keys = account_keys(self.registrar.port, UAS_PORT, VUB_PORT)
        keys.update(extra or {})
        return store_env(self.tmp, "".join(f"{k}={v}\n" for k, v in keys.items()))

    def start_sipp(self, scenario, target=None, calls=1, **fill):
        """sipp on the scenario; each [name] of fill is put into the scenario's text first (sipp
        reads a status line's code when it loads the scenario)."""
        text = (HERE / scenario).read_text()
        for k, v in fill.items():
            text = text.replace(f"[{k}]", str(v))
        (self.tmp / scenario).write_text(text)
        args = ["sipp", "-sf", self.tmp / scenario, "-i", "127.0.0.1", "-p", str(UAS_PORT),
                "-nostdin", "-m", str(calls), "-trace_msg", "-message_file", self.tmp / "sipp.msg",
                "-trace_err", "-error_file", self.tmp / "sipp.err", "-timeout", "60",
                "-timeout_error"]
        if target:
            args.insert(1, target)
        self.sipp = self.procs.start(args, cwd=self.tmp, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_for(lambda: self.sipp_bound(), timeout=10)

    @staticmethod
    def sipp_bound():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.bind(("127.0.0.1", UAS_PORT))
            return False
        except OSError:
            return True
        finally:
            s.close()

    def start_vub(self, *extra):
        log = open(self.tmp / "vub.log", "w")
        self.vub = self.procs.start([binary("vub", "vub"), "--syscfg", *STYLES[self.style],
                                     *extra],
                                    env=self.store(self.store_extra), stdout=log, stderr=subprocess.STDOUT)
        # Registered and idle: the registration's last word in each style.
        last = {"classic": "SVRD0", "oldui": "LOGIN",
                "newui": "INFO CCP/1.0\ninfo-type: REGISTER\nstate: LOGIN\n\n"}[self.style]
        wait_for(lambda: last in self.peer.words() or self.vub.poll() is not None, timeout=15)
        assert self.vub.poll() is None, self.why()
        # The line's qd link is up: its watch connection and its media client.
        wait_for(lambda: qd_connections("/tmp/qd0") >= 2, timeout=10)
        self.peer.send("SIP_DEBUG 1")  # vub.log tells what happened when a case fails
        self.peer.set_mark()

    def sent(self):
        """The SIP messages sipp received, in order (text of each)."""
        path = self.tmp / "sipp.msg"
        if not path.exists():
            return []
        text = path.read_text(errors="replace")
        out = []
        for block in re.split(r"^-{10,}[^\n]*\n", text, flags=re.M):
            head, _, body = block.partition("\n")
            if "received" not in head:
                continue
            m = re.search(r"^[A-Z]+ sip:.*", body, re.M | re.S)
            if m:
                out.append(m.group(0).replace("\r\n", "\n").strip("\n"))
        return out

    def requests(self, method):
        return [m for m in self.sent() if m.startswith(method + " ")]

    def why(self):
        parts = [f"words: {self.peer.words()[self.peer.mark:]!r}"]
        for name in ("vub.log", "sipp.err", "sipp.msg"):
            p = self.tmp / name
            if p.exists():
                parts.append(f"--- {name}\n" + p.read_text(errors="replace")[-4000:])
        return "\n".join(parts)

    def wait_words(self, expected, timeout=10.0):
        try:
            wait_for(lambda: len(self.peer.since_mark()) >= len(expected), timeout=timeout)
        except AssertionError:
            pass
        time.sleep(0.3)  # nothing more comes after the last expected word
        got = self.peer.since_mark()
        assert matches(got, expected), f"expected {expected!r}\n{self.why()}"

    def close(self):
        self.peer.close()
        self.unit.close()
        self.registrar.close()


@pytest.fixture
def rig(procs, tmp_path, request):
    r = Rig(procs, tmp_path, request.param)
    yield r
    r.close()


def header(msg, name):
    for line in msg.split("\n"):
        if line.lower().startswith(name.lower() + ":"):
            return line.split(":", 1)[1].strip()
    return ""


def digest_ok(invite, user, password, realm, nonce):
    """Whether the INVITE's Authorization carries the right RFC 2617 answer (no qop)."""
    auth = header(invite, "Authorization")
    fields = dict(re.findall(r'(\w+)="?([^",]*)"?', auth))
    if fields.get("username") != user or fields.get("realm") != realm or \
            fields.get("nonce") != nonce:
        return False
    method, uri = "INVITE", fields.get("uri", "")
    ha1 = hashlib.md5(f"{user}:{realm}:{password}".encode()).hexdigest()
    ha2 = hashlib.md5(f"{method}:{uri}".encode()).hexdigest()
    return fields.get("response") == hashlib.md5(f"{ha1}:{nonce}:{ha2}".encode()).hexdigest()


def cseq(msg):
    n, method = header(msg, "CSeq").split()
    return int(n), method


# One table: what the UI peer gets in each style, from the off-hook to the line at rest again.
# Each step is (words the peer sends, words it then gets).
CDR_CLASSIC = re.compile(r'CDR O 1002 "" \d+ \d+')
BASIC_CALL = {
    "classic": [
        (["hd"], ["dial", "dl"]),
        (["1002\n"], ["T_OB_DTMF 0", "ss", "display CONNECTING 1002", "wt", "ss",
                      "callstate 1002,,0", "SCRI", "LED:OFF", "CONNECTED"]),
        (["hu"], ["idle", "SCRI", "LED:OFF", CDR_CLASSIC]),
    ],
    "oldui": [
        (["hd"], ["dl"]),
        (["1002\n"], ["T_OB_DTMF 0", "wt"]),
        (["hu"], []),
    ],
    "newui": [
        (["hd"], [state("DIAL")]),
        (["1002\n"], ["T_OB_DTMF 0", state("DIALING", "number: 1002\n"),
                      state("REMOTE-RINGING"),
                      state("CONNECTED", "number: 1002\nname: \nduration: 0\npending: \n")]),
        (["hu"], [cdr_info("OUT", "1002"), state("IDLE", "pending: \n")]),
    ],
}


@pytest.mark.parametrize("rig", list(STYLES), indirect=True)
def test_outgoing_call_words_and_wire(rig):
    rig.start_sipp("uas_answer.xml")
    rig.start_vub()
    steps = BASIC_CALL[rig.style]
    expected = []
    for sends, gets in steps:
        for w in sends:
            rig.peer.send(w)
        if sends == ["hu"]:
            pass
        else:
            # The call is up once sipp has the ACK of its answer.
            if "1002\n" in sends:
                wait_for(lambda: len(rig.requests("ACK")) >= 2, timeout=10)
        expected += gets
        rig.wait_words(expected)
    rig.sipp.wait(timeout=10)
    assert rig.sipp.returncode == 0, rig.why()

    invites = rig.requests("INVITE")
    assert len(invites) == 2, rig.why()
    for inv in invites:
        # The number the peer sent ended in a newline: the Request-URI has the number alone.
        assert re.fullmatch(rf"INVITE sip:1002@127\.0\.0\.1:{UAS_PORT}(;transport=udp)? SIP/2\.0",
                            inv.split("\n")[0]), inv
        assert header(inv, "Content-Type") == "application/sdp"
        assert re.search(r"^m=audio \d+ RTP/AVP", inv, re.M), inv
        assert re.search(r"^c=IN IP4 \d+\.\d+\.\d+\.\d+", inv, re.M), inv
    assert header(invites[0], "Authorization") == ""
    assert digest_ok(invites[1], "1001", "secret", "example.org", "0c1d5e7a9b"), invites[1]
    assert header(invites[1], "Call-ID") == header(invites[0], "Call-ID")
    assert cseq(invites[1])[0] > cseq(invites[0])[0]
    acks = rig.requests("ACK")
    # The stack's ACK of the 401, then the line's ACK of the 200 with the INVITE's number.
    assert [cseq(a) for a in acks] == [(cseq(invites[0])[0], "ACK"),
                                       (cseq(invites[1])[0], "ACK")]
    # To the Contact of the answer.
    assert re.fullmatch(rf"ACK sip:1002@127\.0\.0\.1:{UAS_PORT}\S* SIP/2\.0",
                        acks[1].split("\n")[0]), acks[1]
    byes = rig.requests("BYE")
    assert len(byes) == 1 and header(byes[0], "Call-ID") == header(invites[0], "Call-ID")
    assert cseq(byes[0])[0] > cseq(invites[1])[0]
    # The record's start is the answer's time and its duration the talk time.
    if rig.style == "classic":
        start, duration = map(int, rig.peer.since_mark()[-1].split()[-2:])
        assert abs(start - time.time()) < 30 and 0 <= duration < 10
    assert rig.vub.poll() is None


# Refusals: status, reason, the text the line shows, and how the line comes back to rest (the
# call-end timer's 30 s, or the handset going down).
REFUSALS = [
    (486, "Busy Here", "LINE BUSY", "timer"),
    (404, "Not Found", "VACANT NUMBER", "hang-up"),
    (484, "Address Incomplete", "PARTIAL DIAL", "hang-up"),
]


def refusal_words(style, text):
    if style == "classic":
        return (["dial", "dl", "T_OB_DTMF 0", "ss", "display CONNECTING 1002",
                 f"display {text}", "bz", 'CDR O 1002 "" 0 0'],
                ["idle", "SCRI", "LED:OFF"])
    if style == "oldui":
        return ["dl", "T_OB_DTMF 0", "REASON LINEBUSY", "hu"], []
    return ([state("DIAL"), "T_OB_DTMF 0", state("DIALING", "number: 1002\n"),
             cdr_info("OUT", "1002", "0", "0"), state("REMOTE-BUSY", f"{text}\n")],
            [state("IDLE", "pending: \n")])


@pytest.mark.parametrize("status,reason,text,rest", REFUSALS, ids=[str(r[0]) for r in REFUSALS])
@pytest.mark.parametrize("rig", list(STYLES), indirect=True)
def test_refused_call_words_and_return_to_idle(rig, status, reason, text, rest):
    rig.start_sipp("uas_refuse.xml", calls=2, status=status, reason=reason)
    rig.start_vub()
    refused, at_rest = refusal_words(rig.style, text)
    rig.peer.send("hd")
    rig.peer.send("1002")
    rig.wait_words(refused)
    refused_at = time.monotonic()
    if rest == "hang-up":
        rig.peer.send("hu")
        rig.wait_words(refused + at_rest)
    elif at_rest:
        rig.wait_words(refused + at_rest, timeout=40)
        # Not before the call-end timer's 30 s.
        assert time.monotonic() - refused_at > 29
    else:
        # The old UI is told nothing: the line shows it is at rest by taking the next off-hook.
        wait_for(lambda: time.monotonic() - refused_at > 31, timeout=40)
        rig.wait_words(refused)
    rig.peer.send("hd")
    first = {"classic": ["dial", "dl"], "oldui": ["dl"], "newui": [state("DIAL")]}[rig.style]
    rig.wait_words(refused + at_rest + first)
    # The refused call has left the line: the next number is a new call, refused the same way.
    rig.peer.send("1002")
    rig.wait_words(refused + at_rest + first + refused[len(first):])
    rig.sipp.wait(timeout=10)
    assert rig.sipp.returncode == 0, rig.why()
    invites = rig.requests("INVITE")
    assert len(invites) == 2 and len(rig.requests("ACK")) == 2, rig.why()
    assert header(invites[0], "Call-ID") != header(invites[1], "Call-ID")
    assert rig.vub.poll() is None


# Hold and retrieve from this side, then a digit, on an answered call: what the peer gets per
# step (the hold key twice, the digit, the hang-up).
DURATION = r"\d+"
HOLD_CALL = {
    "classic": [
        (["hd"], ["dial", "dl"]),
        (["1002"], ["T_OB_DTMF 0", "ss", "display CONNECTING 1002", "ss", "callstate 1002,,0",
                    "SCRI", "LED:OFF", "CONNECTED"]),
        ([":hold"], ["LED:ON", "display HOLDING", "ss"]),
        ([":hold"], ["ss", re.compile(r"callstate 1002,,\d+"), "SCRI", "LED:OFF"]),
        (["5"], []),
        (["hu"], ["idle", "SCRI", "LED:OFF", CDR_CLASSIC]),
    ],
    # The old UI has no hold: its line takes no held call back by the hold key. A digit only.
    "oldui": [
        (["hd"], ["dl"]),
        (["1002"], ["T_OB_DTMF 0"]),
        (["5"], []),
        (["hu"], []),
    ],
    "newui": [
        (["hd"], [state("DIAL")]),
        (["1002"], ["T_OB_DTMF 0", state("DIALING", "number: 1002\n"),
                    state("CONNECTED", "number: 1002\nname: \nduration: 0\npending: \n")]),
        ([":hold"], [state("HOLDING", "number: 1002")]),
        ([":hold"], [re.compile(re.escape(
            "STATE CCP/1.0\nphone-state: CONNECTED\nnumber: 1002\nname: \nduration: ") +
            r"\d+" + re.escape("\npending: \n\n\n"))]),
        (["5"], [state("CONNECTED")]),
        (["hu"], [cdr_info("OUT", "1002"), state("IDLE", "pending: \n")]),
    ],
}

# What sipp has received once each step is done: (method, count).
HOLD_WIRE = [None, ("ACK", 1), ("ACK", 2), ("ACK", 3), ("INFO", 1), ("BYE", 1)]
DIGIT_WIRE = [None, ("ACK", 1), ("INFO", 1), ("BYE", 1)]


@pytest.mark.parametrize("rig", list(STYLES), indirect=True)
def test_hold_retrieve_and_digit_on_a_placed_call(rig):
    holds = rig.style != "oldui"
    rig.start_sipp("uas_hold_dtmf.xml" if holds else "uas_dtmf.xml")
    rig.start_vub("--obddtmf", "2")
    expected = []
    for (sends, gets), wire in zip(HOLD_CALL[rig.style], HOLD_WIRE if holds else DIGIT_WIRE):
        for w in sends:
            rig.peer.send(w)
        if wire is not None:
            method, count = wire
            try:
                wait_for(lambda: len(rig.requests(method)) >= count, timeout=10)
            except AssertionError:
                raise AssertionError(f"{sends}: no {method} #{count}\n{rig.why()}")
        expected += gets
        rig.wait_words(expected)
    rig.sipp.wait(timeout=10)
    assert rig.sipp.returncode == 0, rig.why()
    invites = rig.requests("INVITE")
    assert len(invites) == (3 if holds else 1), rig.why()
    call_id = header(invites[0], "Call-ID")
    assert all(header(m, "Call-ID") == call_id for m in rig.sent()), rig.why()
    if holds:
        # The hold offer: no address and send-only; the retrieve offer: the channel's address.
        hold, back = invites[1], invites[2]
        assert re.search(r"^c=IN IP4 0\.0\.0\.0$", hold, re.M), hold
        assert re.search(r"^a=sendonly$", hold, re.M), hold
        assert not re.search(r"^c=IN IP4 0\.0\.0\.0$", back, re.M), back
        assert re.search(r"^a=sendrecv$", back, re.M), back
    # Each answer acknowledged with its INVITE's number; every request numbered after the last.
    numbers = [cseq(m) for m in rig.sent()]
    assert [n for n, m in numbers if m == "ACK"] == [n for n, m in numbers if m == "INVITE"]
    order = [n for n, m in numbers if m != "ACK"]
    assert order == sorted(order) and len(set(order)) == len(order), numbers
    info = rig.requests("INFO")[0]
    assert header(info, "Content-Type") == "application/dtmf-relay", info
    assert re.search(r"^Signal=5$", info, re.M | re.I), info
    assert rig.vub.poll() is None


# A call to the line's number: it rings, the handset takes it, the far end hangs up, and the
# handset goes down after the call-end words.
CDR_IN_CLASSIC = re.compile(r'CDR I 2001 "Alice" \d+ \d+')
INCOMING_CALL = {
    "classic": [
        ([], ["T_OB_DTMF 0", "ci(2001,Alice)", "rg1"]),
        (["hd"], ["ss", "CONNECTED", "callstate 2001,Alice,0", "SCRI", "LED:OFF"]),
        ([], ["bz", "display CALL END", CDR_IN_CLASSIC]),
        (["hu"], ["idle", "SCRI", "LED:OFF"]),
    ],
    "oldui": [
        ([], ["T_OB_DTMF 0", "ci(2001,Alice)", "rg1"]),
        (["hd"], ["ss", "CONNECTED", "callstate 2001,Alice,0"]),
        ([], ["REASON CALLEND", "hu"]),
        (["hu"], []),
    ],
    "newui": [
        ([], ["T_OB_DTMF 0", "ci(2001,Alice)", "rg1", state("RINGING")]),
        (["hd"], ["ss", "CONNECTED", "callstate 2001,Alice,0",
                  state("CONNECTED", "pending: \n")]),
        ([], [re.compile(re.escape("INFO CCP/1.0\ninfo-type: CDR\ndirection: IN\n"
                                   "number: 2001\nname: Alice\nstart: ") + r"\d+" +
                         re.escape("\nduration: ") + r"\d+" + re.escape("\n\n")),
              state("CALL-END")]),
        (["hu"], [state("IDLE", "pending: \n")]),
    ],
}


@pytest.mark.parametrize("rig", list(STYLES), indirect=True)
def test_incoming_call_answered_and_ended_by_the_far_end(rig):
    rig.start_vub()
    rig.start_sipp("uac_call.xml", target=f"127.0.0.1:{VUB_PORT}")
    expected = []
    steps = INCOMING_CALL[rig.style]
    for i, (sends, gets) in enumerate(steps):
        for w in sends:
            rig.peer.send(w)
        if i == 3:
            rig.sipp.wait(timeout=15)  # the far end's BYE is answered
            assert rig.sipp.returncode == 0, rig.why()
        expected += gets
        rig.wait_words(expected, timeout=15)
    if rig.style == "classic":
        cdr = rig.peer.since_mark()[-4]
        start, duration = map(int, cdr.split()[-2:])
        assert abs(start - time.time()) < 30 and 1 <= duration < 10, cdr
    assert rig.vub.poll() is None


class ScriptedRegistrar(UdpPeer):
    """A registrar that answers the REGISTERs it gets with the given answers in turn (status line
    and extra headers) and then stays silent."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.seen = 0
        super().__init__()

    def handle(self, text, src):
        if not text.startswith("REGISTER "):
            return
        self.seen += 1
        if not self.answers:
            return
        status, extra = self.answers.pop(0)
        keep = "".join(f"{h}: {header(text.replace(chr(13), ''), h)}\r\n"
                       for h in ("Via", "From", "Call-ID", "CSeq"))
        to = header(text.replace(chr(13), ""), "To")
        self.s.sendto((f"SIP/2.0 {status}\r\n{keep}To: {to};tag=r{self.seen}\r\n{extra}"
                       "Content-Length: 0\r\n\r\n").encode(), src)


GREETING = "STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n"
LOGIN_INFO = "INFO CCP/1.0\ninfo-type: REGISTER\nstate: LOGIN\n\n"

# Registration outcomes the line tells its UI peer: the registration that a refresh then loses
# (its REGISTER never answered), and a challenge in the login mode for a number without login.
REGISTRATION = [
    ("lost", [("200 OK", "Expires: 4\r\n")], {"SIP_CONTACT0_EXPIRED": "4"}, [], {
        "classic": ["RSIP", "SVRD0", "SVRD0", "RSIP"],
        "oldui": ["LOGIN", "FAIL"],
        "newui": [GREETING, state("IDLE"), LOGIN_INFO, state("IDLE-ERROR")],
    }),
    ("challenge without login",
     [("401 Unauthorized", 'WWW-Authenticate: Digest realm="example.org", nonce="n1"\r\n')],
     {"SIP_CONTACT0_LOGIN": "", "SIP_CONTACT0_PASSWD": ""}, ["--login-logout"], {
         "classic": ["RSIP", "AUTH"],
         "oldui": [],
         "newui": [GREETING, state("IDLE-ERROR")],
     }),
]


@pytest.mark.parametrize("case,answers,keys,options,words", REGISTRATION,
                         ids=[r[0].replace(" ", "-") for r in REGISTRATION])
@pytest.mark.parametrize("rig", list(STYLES), indirect=True)
def test_registration_outcome_told_by_the_line(rig, case, answers, keys, options, words):
    reg = ScriptedRegistrar(answers)
    try:
        extra = dict(keys)
        extra.update({"SIP_REGISTRAR": f"127.0.0.1:{reg.port}",
                      "SIP_CONTACT0_SERVER": f"127.0.0.1:{reg.port}",
                      "NON_INVITE_TS_EXP": "2"})
        log = open(rig.tmp / "vub.log", "w")
        rig.vub = rig.procs.start([binary("vub", "vub"), "--syscfg", *STYLES[rig.style],
                                   *options], env=rig.store(extra), stdout=log,
                                  stderr=subprocess.STDOUT)
        # As soon as the line's UI socket takes words (vub.log then tells what happened).
        wait_for(lambda: rig.peer.try_send("SIP_DEBUG 1"), timeout=10)
        # Every answer taken, and for a lost registration the refresh that goes unanswered.
        wait_for(lambda: reg.seen >= len(answers) + (1 if case == "lost" else 0), timeout=15)
        rig.wait_words(words[rig.style], timeout=10)
        assert rig.vub.poll() is None, rig.why()
    finally:
        reg.close()


# The logout and login keys: the group's account un-registers and registers again, and the
# line tells each step (the words after the registration's own).
LOGOUT_LOGIN = {
    "classic": [([":logout"], ["logout"]), ([":login"], ["login", "SVRD0", "SVRD0"])],
    "oldui": [([":logout"], []), ([":login"], ["login", "LOGIN"])],
    "newui": [([":logout"], [state("LOGOUT"), LOGIN_INFO]),
              ([":login"], ["login", state("IDLE-ERROR"), state("IDLE"), LOGIN_INFO])],
}


@pytest.mark.parametrize("rig", list(STYLES), indirect=True)
def test_logout_and_login_keys(rig):
    reg = ScriptedRegistrar([("200 OK", "Expires: 600\r\n")] * 3)
    try:
        rig.registrar.close()
        rig.registrar = reg
        rig.start_vub()
        expected = []
        for n, (sends, gets) in enumerate(LOGOUT_LOGIN[rig.style]):
            for w in sends:
                rig.peer.send(w)
            wait_for(lambda: reg.seen >= n + 2, timeout=10)
            expected += gets
            rig.wait_words(expected)
        assert reg.seen == 3
        assert rig.vub.poll() is None
    finally:
        reg.close()


# An attempt that is never answered: the INVITE's transaction ends (INVITE_TS_EXP) without an
# answer, the line shows the call's end and gives the call up (its media session on qd closed;
# no CANCEL for a transaction that has ended), and the handset going down brings it to rest.
TIMED_OUT = {
    "classic": (["dial", "dl", "T_OB_DTMF 0", "ss", "display CONNECTING 1002",
                 "display CALL END", "bz", 'CDR O 1002 "" 0 0'], ["idle", "SCRI", "LED:OFF"]),
    "oldui": (["dl", "T_OB_DTMF 0", "REASON CALLEND", "hu"], []),
    "newui": ([state("DIAL"), "T_OB_DTMF 0", state("DIALING", "number: 1002\n"),
               cdr_info("OUT", "1002", "0", "0"), state("CALL-END", "reason: TIME OUT\n")],
              [state("IDLE", "pending: \n")]),
}


@pytest.mark.parametrize("rig", list(STYLES), indirect=True)
def test_unanswered_attempt_times_out_and_is_given_up(rig):
    rig.start_sipp("uas_silent.xml")
    rig.store_extra = {"INVITE_TS_EXP": "5"}
    rig.start_vub()
    ended, at_rest = TIMED_OUT[rig.style]
    rig.peer.send("hd")
    rig.peer.send("1002")
    # The call's media session is one more connection to qd while the call is there.
    wait_for(lambda: qd_connections("/tmp/qd0") == 3, timeout=5)
    rig.wait_words(ended, timeout=20)
    wait_for(lambda: qd_connections("/tmp/qd0") == 2, timeout=5)
    rig.peer.send("hu")
    rig.wait_words(ended + at_rest)
    rig.sipp.wait(timeout=15)
    assert rig.sipp.returncode == 0, rig.why()
    assert rig.requests("CANCEL") == [], rig.why()
    assert len({header(m, "Call-ID") for m in rig.requests("INVITE")}) == 1
    assert rig.vub.poll() is None
