"""Every request vub takes from the wire gets its answer on its server transaction: BYE, CANCEL,
REFER, MESSAGE, NOTIFY, SUBSCRIBE, REGISTER and INVITE outside any call, each with its code and
reason phrase, exactly once, and the same answer again for a retransmission. The message-waiting
NOTIFY and the MESSAGE reach the UI peer of the number's line as their words, and a flood of
such requests leaves vub's memory where it was."""

import os
import socket
import subprocess
import time

import pytest

from conftest import binary, needs_isolation, store_env, wait_for
from vubcall import header

pytestmark = needs_isolation

VUB_PORT = 25380


def vub_env(tmp_path):
    return store_env(tmp_path, extra={
        "ASAN_OPTIONS": "quarantine_size_mb=1:" + os.environ.get("ASAN_OPTIONS", "")})


class Peer:
    """A UDP socket of the test that sends requests to vub and collects what comes back."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.port = self.sock.getsockname()[1]
        self.n = 0

    def request(self, method, user="1001", extra="", body="", to_tag="", uri_extra="",
                call_id=None):
        """The text of one out-of-dialog request of the test."""
        self.n += 1
        uri_user = f"{user}@" if user else ""
        tag = f";tag={to_tag}" if to_tag else ""
        call_id = call_id or f"{time.monotonic_ns()}.{self.n}@test"
        if body and "content-type" not in extra.lower():
            extra += "Content-Type: text/plain\r\n"
        return (f"{method} sip:{uri_user}127.0.0.1:{VUB_PORT}{uri_extra} SIP/2.0\r\n"
                f"Via: SIP/2.0/UDP 127.0.0.1:{self.port};branch=z9hG4bK{time.monotonic_ns()}"
                f"x{self.n}\r\n"
                "Max-Forwards: 70\r\nFrom: \"Probe\" <sip:probe@example.org>;tag=p1\r\n"
                f"To: <sip:{user or 'x'}@example.org>{tag}\r\nCall-ID: {call_id}\r\n"
                f"CSeq: 7 {method}\r\n{extra}Content-Length: {len(body)}\r\n\r\n{body}")

    def send(self, text):
        self.sock.sendto(text.encode(), ("127.0.0.1", VUB_PORT))

    def answers(self, wait, first=3.0):
        """The datagrams that come: the first within first seconds, then every one that follows
        within wait seconds of it."""
        out = []
        deadline = time.monotonic() + first
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return out
            self.sock.settimeout(left)
            try:
                out.append(self.sock.recv(65535).decode(errors="replace"))
            except socket.timeout:
                return out
            if len(out) == 1:
                deadline = time.monotonic() + wait

    def close(self):
        self.sock.close()


@pytest.fixture
def peer():
    p = Peer()
    yield p
    p.close()


def start_vub(procs, tmp_path, *extra):
    """vub with the number 1001 on one line, registering at a socket that never answers."""
    registrar = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    registrar.bind(("127.0.0.1", 0))
    log = open(tmp_path / "vub.log", "w")
    vub = procs.start([binary("vub", "vub"), "-s", f"127.0.0.1:{registrar.getsockname()[1]}",
                       "--domain", "example.org", "--lport", str(VUB_PORT), "-u", "1001",
                       "-e", "3600", *extra],
                      env=vub_env(tmp_path), stdout=log, stderr=subprocess.STDOUT)
    probe = Peer()
    try:
        assert wait_for(lambda: vub.poll() is not None or
                        (probe.send(probe.request("OPTIONS", user="1999")) or
                         probe.answers(0.3, first=0.3)),
                        timeout=15)
    finally:
        probe.close()
    assert vub.poll() is None, (tmp_path / "vub.log").read_text()
    return vub, registrar


SUMMARY = "Event: message-summary\r\nContent-Type: application/simple-message-summary\r\n"

# (case, request arguments, status line, checks on the answer)
CASES = [
    ("bye outside a call", dict(method="BYE"), "481 Call/Transaction Does Not Exist", {}),
    ("cancel outside a call", dict(method="CANCEL"), "481 Call/Transaction Does Not Exist", {}),
    ("refer outside a call",
     dict(method="REFER", extra="Refer-To: <sip:2002@example.org>\r\n"), "400 Bad Request",
     {"to_tag": True}),
    ("message to no number", dict(method="MESSAGE", user="1999", body="hi"),
     "400 Bad Request", {}),
    ("message without text", dict(method="MESSAGE"), "400 Bad Request", {}),
    ("message", dict(method="MESSAGE", body="hi"), "200 OK", {"to_tag": True}),
    ("notify of no subscription", dict(method="NOTIFY", extra="Event: presence\r\n"),
     "481 Call/Transaction Does Not Exist", {}),
    ("notify without event", dict(method="NOTIFY"), "481 Call/Transaction Does Not Exist", {}),
    ("message summary", dict(method="NOTIFY", extra=SUMMARY, body="Messages-Waiting: no\r\n"),
     "200 OK", {"date": True, "to_tag": False}),
    ("transfer progress", dict(method="NOTIFY", extra="Event: refer\r\n",
                               body="SIP/2.0 200 OK\r\n"), "200 OK", {"to_tag": True}),
    ("subscribe", dict(method="SUBSCRIBE", extra="Event: presence\r\n"), "501 Not Implemented",
     {}),
    ("register", dict(method="REGISTER", extra="Contact: <sip:probe@127.0.0.1:5999>\r\n"),
     "200 OK", {"expires": "180"}),
    ("prack", dict(method="PRACK"), "501 Not Implemented", {}),
    ("invite to no number", dict(method="INVITE", user="1999"), "404 Not Found", {}),
    ("invite with a to tag", dict(method="INVITE", to_tag="old"), "400 Bad Request", {}),
    ("invite without user", dict(method="INVITE", user=""), "400 Bad Request", {}),
    ("invite to a line that is not there", dict(method="INVITE", uri_extra=";port=7"),
     "403 Forbidden", {}),
]


def ack_for(answer, invite):
    """The ACK of a final answer to an INVITE of the test (ends the answer's repetitions)."""
    via = header(invite, "Via")
    return (f"ACK {invite.split(' ')[1]} SIP/2.0\r\nVia: {via}\r\nMax-Forwards: 70\r\n"
            f"From: {header(invite, 'From')}\r\nTo: {header(answer, 'To')}\r\n"
            f"Call-ID: {header(invite, 'Call-ID')}\r\n"
            f"CSeq: 7 ACK\r\nContent-Length: 0\r\n\r\n")


def test_each_request_gets_its_one_answer_and_the_same_for_a_retransmission(procs, tmp_path,
                                                                            vub_lines, peer):
    vub, registrar = start_vub(procs, tmp_path)
    failures = []
    for name, args, status, checks in CASES:
        text = peer.request(**args)
        peer.send(text)
        first = peer.answers(0.4)
        peer.send(text)
        again = peer.answers(0.4)
        if args["method"] == "INVITE" and first:
            peer.send(ack_for(first[0], text))
        rest = peer.answers(0.6, first=0.6) if args["method"] != "INVITE" else []
        got = [a.split("\r\n")[0] for a in first + again + rest]
        if got[:1] != [f"SIP/2.0 {status}"] or len(first) != 1:
            failures.append(f"{name}: first {got[:len(first)]}")
            continue
        # The repetition is absorbed by the transaction: the same answer once more.
        if args["method"] != "INVITE" and (len(again) != 1 or again[0] != first[0] or rest):
            failures.append(f"{name}: again {got[1:]}")
        if args["method"] == "INVITE" and not all(g == got[0] for g in got):
            failures.append(f"{name}: again {got}")
        answer = first[0]
        to = header(answer, "To") or ""
        if checks.get("to_tag") is True and ";tag=" not in to:
            failures.append(f"{name}: no To tag in {to}")
        if checks.get("to_tag") is False and ";tag=" in to:
            failures.append(f"{name}: To tag in {to}")
        if checks.get("date") and not (header(answer, "Date") or "").endswith(" GMT"):
            failures.append(f"{name}: Date {header(answer, 'Date')}")
        if "expires" in checks and header(answer, "Expires") != checks["expires"]:
            failures.append(f"{name}: Expires {header(answer, 'Expires')}")
    assert not failures, "\n".join(failures)
    assert vub.poll() is None
    registrar.close()


def test_answers_for_a_number_with_an_outbound_proxy_go_through_it(procs, tmp_path, vub_lines,
                                                                   peer):
    proxy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    proxy.bind(("127.0.0.1", 0))
    proxy.settimeout(3)
    port = proxy.getsockname()[1]
    vub, registrar = start_vub(procs, tmp_path, "--obdproxy", f"127.0.0.1:{port}")
    peer.send(peer.request("BYE"))
    assert peer.answers(0.5, first=0.5) == []
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        data = proxy.recv(65535).decode(errors="replace")
        if data.startswith("SIP/2.0 "):
            break
    assert data.startswith("SIP/2.0 481 Call/Transaction Does Not Exist\r\n"), data
    assert header(data, "Route") == f"<sip:127.0.0.1:{port};lr>", data
    proxy.close()
    registrar.close()


@pytest.mark.parametrize("extra_args, statuses", [
    (("--nowait",), ["486 Busy Here"]),
    (("--nowait", "--gateway", "2"), ["503 Service Unavailable"]),
    (("--mode", "5"), ["180 Ringing", "486 Busy Here"]),
    # With call waiting the caller would wait, but the account takes calls only from its trunk
    # gateway.
    (("--trunk-gw", "10.1.1.1"), ["403 Forbidden"]),
])
def test_invite_while_every_line_is_busy_is_refused(procs, tmp_path, vub_lines, peer,
                                                    extra_args, statuses):
    """The one line is not free while its number is not registered (the registrar never
    answers): without call waiting the caller is refused busy; operation mode 5 rings first; a
    caller that is not the account's trunk gateway is refused."""
    vub, registrar = start_vub(procs, tmp_path, *extra_args)
    invite = peer.request("INVITE")
    peer.send(invite)
    got = peer.answers(0.4)
    assert [a.split("\r\n")[0] for a in got] == [f"SIP/2.0 {s}" for s in statuses]
    tags = {header(a, "To").partition(";tag=")[2] for a in got}
    assert len(tags) == 1 and "" not in tags, tags
    peer.send(ack_for(got[-1], invite))
    assert vub.poll() is None
    registrar.close()


@pytest.mark.parametrize("extra_args, body, word", [
    ((), "Messages-Waiting: yes\r\n", "MWI1"),
    ((), "Messages-Waiting: no\r\n", "MWI"),
    (("--mwi", "1"), "Messages-Waiting: yes\r\nVoice-Message: 2/8 (0/0)\r\n", "MWI2"),
    # The count decides; the waiting line after it is not read.
    (("--mwi", "1"), "Voice-Message: 0/3\r\nMessages-Waiting: yes\r\n", "MWI"),
])
def test_message_summary_reaches_the_line_ui(procs, tmp_path, vub_lines, peer, extra_args, body,
                                             word):
    vub, registrar = start_vub(procs, tmp_path, *extra_args)
    peer.send(peer.request("NOTIFY", extra=SUMMARY, body=body))
    answers = peer.answers(0.5)
    assert [a.split("\r\n")[0] for a in answers] == ["SIP/2.0 200 OK"]
    vub_lines.wait_word(word, timeout=5)
    assert [w for w in vub_lines.words() if w.startswith("MWI")] == [word]
    registrar.close()


def test_message_count_without_mwi_sends_no_word(procs, tmp_path, vub_lines, peer):
    vub, registrar = start_vub(procs, tmp_path)
    peer.send(peer.request("NOTIFY", extra=SUMMARY, body="Voice-Message: 2/8\r\n"))
    assert [a.split("\r\n")[0] for a in peer.answers(0.5)] == ["SIP/2.0 200 OK"]
    # A MESSAGE afterwards shows that the words get through.
    peer.send(peer.request("MESSAGE", body="after"))
    vub_lines.wait_word("MSG probe 0 after", timeout=5)
    assert not [w for w in vub_lines.words() if w.startswith("MWI")]
    registrar.close()


def test_message_reaches_the_line_ui(procs, tmp_path, vub_lines, peer):
    vub, registrar = start_vub(procs, tmp_path)
    peer.send(peer.request("MESSAGE", extra="Message-ID: 42\r\n", body="hello there"))
    assert [a.split("\r\n")[0] for a in peer.answers(0.5)] == ["SIP/2.0 200 OK"]
    vub_lines.wait_word("MSG probe 42 hello there", timeout=5)
    # Without Message-ID the id is 0; a long text is cut to the word's 1023 characters.
    long_text = "y" * 2000
    peer.send(peer.request("MESSAGE", body=long_text))
    assert [a.split("\r\n")[0] for a in peer.answers(0.5)] == ["SIP/2.0 200 OK"]
    word = "MSG probe 0 " + long_text
    vub_lines.wait_word(word[:1023], timeout=5)
    # A MESSAGE to a number vub does not have reaches no line.
    peer.send(peer.request("MESSAGE", user="1999", body="lost"))
    assert [a.split("\r\n")[0] for a in peer.answers(0.5)] == ["SIP/2.0 400 Bad Request"]
    assert not [w for w in vub_lines.words() if "lost" in w]
    registrar.close()


def rss_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


FLOOD_KINDS = [
    dict(method="BYE"), dict(method="CANCEL"), dict(method="SUBSCRIBE"),
    dict(method="REFER", extra="Refer-To: <sip:2@h>\r\n"),
    dict(method="MESSAGE", user="1999", body="x"),
    dict(method="NOTIFY", extra="Event: presence\r\n"),
    dict(method="INVITE", user="1999"),
]


def test_request_flood_is_answered_and_leaves_memory_flat(procs, tmp_path, vub_lines, peer):
    vub, registrar = start_vub(procs, tmp_path)
    answered = set()

    def collect(wait):
        deadline = time.monotonic() + wait
        peer.sock.setblocking(False)
        try:
            while time.monotonic() < deadline:
                try:
                    data = peer.sock.recv(65535).decode(errors="replace")
                except BlockingIOError:
                    time.sleep(0.001)
                    continue
                if data.startswith("SIP/2.0 ") and not data.startswith("SIP/2.0 1"):
                    answered.add(header(data, "Call-ID"))
        finally:
            peer.sock.setblocking(True)

    total = 21000
    bound_rss = None
    sent = 0
    deadline = time.monotonic() + 240
    while sent < total:
        assert time.monotonic() < deadline, f"flood not sent in time ({sent} sent)"
        # At most 64 outstanding, so that the kernel drops none of them.
        while sent < total and sent - len(answered) < 64:
            peer.send(peer.request(**FLOOD_KINDS[sent % len(FLOOD_KINDS)],
                                   call_id=f"flood{sent}@h"))
            sent += 1
            if sent == 7000:
                bound_rss = rss_kb(vub.pid)
        before = len(answered)
        collect(0.05)
        if len(answered) == before and sent - len(answered) >= 64:
            break
    collect(2.0)
    assert vub.poll() is None, (tmp_path / "vub.log").read_text()[-2000:]
    assert len(answered) == sent, f"{sent - len(answered)} of {sent} requests got no answer"
    end_rss = rss_kb(vub.pid)
    assert end_rss - bound_rss < 4096, f"RSS grew by {end_rss - bound_rss} kB"
    registrar.close()
