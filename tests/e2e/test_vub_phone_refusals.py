"""Requests that vub refuses, seen on the wire: the RFC 4475 torture messages that no transaction
can serve (another SIP version: 505; a CSeq method that is not the request's: 400) and a method
vub does not serve (501), each answered once and with nothing else; junk datagrams that leave
standard output alone and reach standard error only as rate-limited debug lines; and the spam
filter working with the pattern that start-up compiled."""

import os
import re
import socket
import subprocess
import time

import pytest

from conftest import SOURCE_DIR, binary, needs_isolation, store_env, wait_for

pytestmark = needs_isolation

VUB_PORT = 25350
TORTURE = SOURCE_DIR / "tests" / "sipstack" / "fixtures" / "torture"
# The rate limit of the parser's lines in vub: lines per window.
PARSE_LOG_BURST = 10


vub_env = store_env


class Registrar:
    """A UDP socket standing in for the registrar; it only takes what vub sends it."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()


@pytest.fixture
def registrar():
    r = Registrar()
    yield r
    r.close()


class Peer:
    """A SIP peer of the test: sends datagrams to vub and reads what vub answers it."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def send(self, data: bytes):
        self.sock.sendto(data, ("127.0.0.1", VUB_PORT))

    def receive(self, timeout=3.0) -> bytes:
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(65535)
        except socket.timeout:
            return b""

    def options(self, user="1001", extra=""):
        """An OPTIONS to the number; its Call-ID."""
        call_id = f"probe{time.monotonic_ns()}@test"
        self.send((f"OPTIONS sip:{user}@127.0.0.1:{VUB_PORT} SIP/2.0\r\n"
                   f"Via: SIP/2.0/UDP 127.0.0.1:{self.port};branch=z9hG4bK{time.monotonic_ns()}\r\n"
                   "Max-Forwards: 70\r\nFrom: <sip:probe@example.org>;tag=p1\r\n"
                   f"To: <sip:{user}@example.org>\r\nCall-ID: {call_id}\r\nCSeq: 7 OPTIONS\r\n"
                   f"{extra}Content-Length: 0\r\n\r\n").encode())
        return call_id

    def close(self):
        self.sock.close()


@pytest.fixture
def peer():
    p = Peer()
    yield p
    p.close()


def start_vub(procs, tmp_path, registrar, *extra):
    out = open(tmp_path / "vub.out", "w")
    err = open(tmp_path / "vub.err", "w")
    return procs.start([binary("vub", "vub"), "-s", f"127.0.0.1:{registrar.port}", "--domain",
                        "example.org", "--lport", VUB_PORT, "-u", "1001", "-e", "3600", *extra],
                       env=vub_env(tmp_path), stdout=out, stderr=err)


def header(text: bytes, name: bytes) -> bytes:
    for line in text.split(b"\r\n")[1:]:
        if not line:
            break
        key, _, value = line.partition(b":")
        if key.strip().lower() == name.lower():
            return value.strip()
    return b""


def same(printed: bytes, received: bytes) -> bool:
    """A header value as vub prints it again: the same but for <> around an address and
    blanks."""
    def norm(v):
        return re.sub(rb"[<>\s]", b"", v)
    return norm(printed) == norm(received)


def answered_probe(peer, call_id):
    """The next datagram vub sends the peer is the 200 to the probe of that Call-ID."""
    got = peer.receive()
    assert got.startswith(b"SIP/2.0 200 OK\r\n"), got
    assert header(got, b"Call-ID") == call_id.encode(), got


def wait_answering(vub, peer, tmp_path):
    def probe():
        peer.options()
        return peer.receive(timeout=0.3) or vub.poll() is not None
    wait_for(probe, timeout=15)
    assert vub.poll() is None, (tmp_path / "vub.err").read_text()
    # Answers to probes still under way.
    while peer.receive(timeout=0.3):
        pass


def with_our_via(message: bytes, peer) -> bytes:
    """The torture message with its first Via pointing at the peer (same version and branch)."""
    head, sep, body = message.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    for i, line in enumerate(lines):
        if line.lower().startswith(b"via:"):
            m = re.match(rb"via:\s*(SIP/[0-9.]+)/\w+\s+[^;]*(;.*)?$", line, re.I)
            assert m, line
            lines[i] = (b"Via: " + m.group(1) + b"/UDP 127.0.0.1:" + str(peer.port).encode() +
                        (m.group(2) or b""))
            break
    return b"\r\n".join(lines) + sep + body


# name, status line of the one answer vub gives.
TORTURE_ANSWERS = [
    ("badvers", b"SIP/2.0 505 Version Not Supported\r\n"),
    ("mismatch01", b"SIP/2.0 400 Bad Request\r\n"),
    ("mismatch02", b"SIP/2.0 400 Bad Request\r\n"),
    ("intmeth", b"SIP/2.0 501 Not Implemented\r\n"),
]


def test_torture_requests_get_one_answer_each(procs, tmp_path, registrar, peer, vub_lines):
    vub = start_vub(procs, tmp_path, registrar)
    wait_answering(vub, peer, tmp_path)
    for name, status in TORTURE_ANSWERS:
        request = with_our_via((TORTURE / f"{name}.sip").read_bytes(), peer)
        for attempt in range(2):
            # Sent twice: a repeated request is answered the same way.
            peer.send(request)
            answer = peer.receive()
            assert answer.startswith(status), (name, attempt, answer)
            for h in (b"From", b"Call-ID", b"CSeq", b"Via"):
                assert same(header(answer, h), header(request, h)), (name, h, answer)
            to = header(answer, b"To")
            assert b";tag=" in to, (name, answer)
            assert header(answer, b"Content-Length") == b"0", (name, answer)
            # Nothing else comes for it: the next datagram is the answer to a later probe.
            answered_probe(peer, peer.options())
        if name == "intmeth":
            # The display name ends where its escaped NUL stood; the rest of the To as it came.
            original = header(request, b"To")
            assert to.startswith(b'"BEL:\\\x07 NUL:" <sip:1_unusual.URI~(to-be!sure)&isn\'t+it$/'
                                 b"crazy?,/;;*@example.com>;tag="), to
            assert b"\0" in original and b"\0" not in answer
    assert vub.poll() is None


def stderr_lines(tmp_path):
    return (tmp_path / "vub.err").read_bytes().decode(errors="replace").splitlines()


def test_junk_prints_nothing_and_its_debug_lines_are_rate_limited(procs, tmp_path, registrar,
                                                                  peer, vub_lines):
    vub = start_vub(procs, tmp_path, registrar)
    wait_answering(vub, peer, tmp_path)
    # Without debug level: junk leaves both outputs alone.
    stdout = (tmp_path / "vub.out").read_bytes()
    before = len(stderr_lines(tmp_path))
    for _ in range(20):
        peer.send(b"hello junk\r\n\r\n")
    answered_probe(peer, peer.options())
    assert (tmp_path / "vub.out").read_bytes() == stdout
    assert len(stderr_lines(tmp_path)) == before

    vub_lines.send("SIP_DEBUG 1")
    wait_for(lambda: (peer.options(), peer.receive(timeout=0.3))[1] and
             any("user name = 1001" in line for line in stderr_lines(tmp_path)), timeout=10)
    while peer.receive(timeout=0.3):
        pass
    before = len(stderr_lines(tmp_path))
    junk = [b"hello junk\r\n\r\n", b"OPTIONS sip:a@b SIP/2.0\r\nno colon here\r\n\r\n"]
    count = 300
    for batch in range(10):
        # In batches that the socket's buffer holds, each followed by a probe.
        for i in range(count // 10):
            peer.send(junk[i % 2])
        answered_probe(peer, peer.options())
    new = stderr_lines(tmp_path)[before:]
    parser = [line for line in new if "Could not parse start line" in line or
              "error in msg_header_parse" in line]
    # The parser's lines go to the debug output, limited per window (the run may cross into a
    # second window).
    assert 1 <= len(parser) <= 2 * PARSE_LOG_BURST, new
    # Every line of the run, whatever its source, stays well below one per datagram.
    assert len(new) < count // 2, new
    assert (tmp_path / "vub.out").read_bytes() == stdout
    assert vub.poll() is None


SPAM = "Subject: Bye for now\r\nUser-Agent: RTC/1.2\r\n"
NOT_SPAM = "Subject: Bye for now\r\nUser-Agent: RTC/1.3\r\n"


@pytest.mark.parametrize("spam_option", [True, False])
def test_spam_filter_uses_the_pattern_compiled_at_start(procs, tmp_path, registrar, peer,
                                                        vub_lines, spam_option):
    vub = start_vub(procs, tmp_path, registrar, *(["--spam"] if spam_option else []))
    wait_answering(vub, peer, tmp_path)
    # "BYE" anywhere, later "User-Agent" and "RTC/1.2": the built-in pattern's third alternative.
    spam_call = peer.options(extra=SPAM)
    if spam_option:
        # Dropped unanswered: the next answer is the one to the probe after it.
        answered_probe(peer, peer.options(extra=NOT_SPAM))
    else:
        answered_probe(peer, spam_call)
    assert vub.poll() is None
