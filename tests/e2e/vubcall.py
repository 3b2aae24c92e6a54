"""A call between one of vub's lines and a scripted far end, for the wire tests of what happens
inside a call: vub with its line registered at a registrar of the test, the real qd behind the
line (dummy audio device), the line's UI peer (new UI: every state is reported), and the far end
as a plain UDP SIP user agent of the test that answers vub's INVITE, sends its own requests in
the dialog and keeps every message it got. A second socket of the far end stands for its RTP
port."""

import os
import re
import socket
import subprocess
import time

from conftest import (UdpPeer, binary, gateway_info, listening, qd_env, qd_unit, store_env,
                      wait_for)

VUB_PORT = 25460


def header(text, name):
    """The first header of that name (no case) in a SIP message text; None when absent."""
    head = text.split("\r\n\r\n", 1)[0]
    for line in head.split("\r\n")[1:]:
        key, _, value = line.partition(":")
        if key.strip().lower() == name.lower():
            return value.strip()
    return None


def body(text):
    return text.split("\r\n\r\n", 1)[1] if "\r\n\r\n" in text else ""


def tag(value):
    m = re.search(r";\s*tag=([^;>\s]+)", value or "")
    return m.group(1) if m else None


def sdp_version(text):
    m = re.search(r"^o=\S+ \S+ (\d+) ", body(text), re.M)
    return int(m.group(1)) if m else None


def session_c(text):
    """The session-level c= address of the message's SDP."""
    sdp = body(text).split("\r\nm=", 1)[0]
    m = re.search(r"^c=IN IP4 (\S+)", sdp, re.M)
    return m.group(1) if m else None


def account_keys(registrar_port, proxy_port, vub_port=VUB_PORT):
    """vub's store keys of one group whose account 1001 (password "secret", domain example.org,
    600 s registrations) registers at 127.0.0.1:registrar_port and calls through
    127.0.0.1:proxy_port, vub listening on vub_port."""
    return {
        "SIP_KEEPALIVE_INTERVAL": "3600",
        "SIP_GROUP_NUM": "1",
        "SIP_REGISTRAR": f"127.0.0.1:{registrar_port}",
        "SIP_LOCAL_PORT": str(vub_port),
        "SIP_CONTACT0_GROUP": "0",
        "SIP_CONTACT0_DIAL_DIGITS": "1001",
        "SIP_CONTACT0_LOGIN": "1001",
        "SIP_CONTACT0_PASSWD": "secret",
        "SIP_CONTACT0_SERVER": f"127.0.0.1:{registrar_port}",
        "SIP_CONTACT0_PROXY": f"127.0.0.1:{proxy_port}",
        "SIP_CONTACT0_HOME_DOMAIN": "example.org",
        "SIP_CONTACT0_EXPIRED": "600",
    }


class FarEnd:
    """The far end of a call: one UDP SIP socket (and an RTP socket). It keeps every request and
    response it receives, answers INVITEs 200 with its SDP when told to, and sends requests in
    the dialog of the call it has."""

    def __init__(self, user="2002"):
        self.user = user
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]
        self.rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rtp.bind(("127.0.0.1", 0))
        self.rtp.setblocking(False)
        self.rtp_port = self.rtp.getsockname()[1]
        self.got = []        # every SIP message text, in order
        self.raw = []        # the same datagrams as bytes
        self.packets = []    # every RTP datagram
        self.cseq = 100
        self.dialog = None   # (call_id, local tag, remote tag, remote target, from, to)
        self.sdp_version = 1000
        self.n = 0

    def sdp(self, addr="127.0.0.1", extra="", media=None):
        self.sdp_version += 1
        media = media or (f"m=audio {self.rtp_port} RTP/AVP 0 101\r\n"
                          "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
                          "a=fmtp:101 0-15\r\n")
        return ("v=0\r\n"
                f"o=far 1 {self.sdp_version} IN IP4 127.0.0.1\r\ns=far\r\n"
                f"c=IN IP4 {addr}\r\nt=0 0\r\n{media}{extra}")

    def poll(self):
        while True:
            try:
                data = self.sock.recv(65535)
            except BlockingIOError:
                break
            self.raw.append(data)
            self.got.append(data.decode(errors="replace"))
        while True:
            try:
                self.packets.append(self.rtp.recv(65535))
            except BlockingIOError:
                break
        return self.got

    def requests(self, method):
        """The requests of that method, each once (a retransmission is the same Call-ID and
        CSeq)."""
        out, seen = [], set()
        for m in self.poll():
            key = (header(m, "Call-ID"), header(m, "CSeq"))
            if m.startswith(method + " ") and key not in seen:
                seen.add(key)
                out.append(m)
        return out

    def responses(self, cseq_method, status=None):
        out = []
        for m in self.poll():
            if not m.startswith("SIP/2.0 "):
                continue
            cseq = header(m, "CSeq") or ""
            if cseq.split()[-1:] != [cseq_method]:
                continue
            if (status is None or m.split()[1] == str(status)) and m not in out:
                out.append(m)
        return out

    def wait_request(self, method, count=1, timeout=10.0):
        wait_for(lambda: len(self.requests(method)) >= count, timeout=timeout)
        return self.requests(method)[count - 1]

    def wait_response(self, cseq_method, status=None, count=1, timeout=10.0):
        wait_for(lambda: len(self.responses(cseq_method, status)) >= count, timeout=timeout)
        return self.responses(cseq_method, status)[count - 1]

    def send(self, text, port=VUB_PORT):
        self.sock.sendto(text.encode() if isinstance(text, str) else text, ("127.0.0.1", port))

    def reply(self, request, status, reason, extra="", content="", ctype="application/sdp",
              to_tag="far1"):
        """An answer to a request vub sent (its Via, From, Call-ID and CSeq kept)."""
        keep = "".join(f"{h}: {header(request, h)}\r\n" for h in ("Via", "From", "Call-ID", "CSeq"))
        to = header(request, "To")
        if tag(to) is None and to_tag:
            to += f";tag={to_tag}"
        typ = f"Content-Type: {ctype}\r\n" if content else ""
        text = (f"SIP/2.0 {status} {reason}\r\n{keep}To: {to}\r\n"
                f"Contact: <sip:{self.user}@127.0.0.1:{self.port}>\r\n{extra}{typ}"
                f"Content-Length: {len(content)}\r\n\r\n{content}")
        self.send(text)
        return text

    def answer(self, invite, content=None):
        """200 with SDP to vub's INVITE; the dialog of this far end is the INVITE's."""
        content = self.sdp() if content is None else content
        self.reply(invite, 200, "OK", content=content)
        contact = re.search(r"<([^>]+)>", header(invite, "Contact") or "")
        self.dialog = dict(call_id=header(invite, "Call-ID"), local_tag="far1",
                           remote_tag=tag(header(invite, "From")),
                           target=contact.group(1) if contact else f"sip:1001@127.0.0.1:{VUB_PORT}",
                           local=header(invite, "To"), remote=header(invite, "From"))

    def request(self, method, extra="", content="", ctype=None):
        """A request of the far end in its dialog; the datagram sent."""
        d = self.dialog
        self.cseq += 1
        self.n += 1
        typ = f"Content-Type: {ctype}\r\n" if content and ctype else ""
        local = d["local"] if tag(d["local"]) else d["local"] + f";tag={d['local_tag']}"
        text = (f"{method} {d['target']} SIP/2.0\r\n"
                f"Via: SIP/2.0/UDP 127.0.0.1:{self.port};branch=z9hG4bKfar{time.monotonic_ns()}"
                f"x{self.n}\r\nMax-Forwards: 70\r\nFrom: {local}\r\nTo: {d['remote']}\r\n"
                f"Call-ID: {d['call_id']}\r\nCSeq: {self.cseq} {method}\r\n"
                f"Contact: <sip:{self.user}@127.0.0.1:{self.port}>\r\n{extra}{typ}"
                f"Content-Length: {len(content.encode() if isinstance(content, str) else content)}"
                f"\r\n\r\n")
        data = text.encode() + (content.encode() if isinstance(content, str) else content)
        self.send(data)
        return data

    def ack(self, response):
        d = self.dialog
        number = header(response, "CSeq").split()[0]
        self.send(f"ACK {d['target']} SIP/2.0\r\n"
                  f"Via: SIP/2.0/UDP 127.0.0.1:{self.port};branch=z9hG4bKack{time.monotonic_ns()}\r\n"
                  f"Max-Forwards: 70\r\nFrom: {d['local'] if tag(d['local']) else d['local'] + ';tag=far1'}\r\n"
                  f"To: {header(response, 'To')}\r\nCall-ID: {d['call_id']}\r\nCSeq: {number} ACK\r\n"
                  "Content-Length: 0\r\n\r\n")

    def close(self):
        self.sock.close()
        self.rtp.close()


class Registrar(UdpPeer):
    """A UDP registrar that answers every REGISTER 200 from a thread of its own and counts the
    REGISTERs it answered."""

    def __init__(self):
        self.answered = 0
        super().__init__()

    def handle(self, text, src):
        if text.startswith("REGISTER "):
            keep = "".join(f"{h}: {header(text, h)}\r\n"
                           for h in ("Via", "From", "Call-ID", "CSeq"))
            self.s.sendto((f"SIP/2.0 200 OK\r\n{keep}To: {header(text, 'To')};tag=reg1\r\n"
                           "Expires: 3600\r\nContent-Length: 0\r\n\r\n").encode(), src)
            self.answered += 1


class UiPeer:
    """The line's UI peer: a datagram socket at /tmp/.vubui0 that keeps the words vub sends."""

    def __init__(self):
        path = "/tmp/.vubui0"
        if os.path.exists(path):
            os.unlink(path)
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.s.bind(path)
        self.s.setblocking(False)
        self.seen = []

    def words(self):
        while True:
            try:
                data = self.s.recv(65535)
            except BlockingIOError:
                return list(self.seen)
            self.seen.append(data.rstrip(b"\0").decode(errors="replace"))

    def send(self, text):
        self.s.sendto(text.encode() + b"\0", "/tmp/.vubui_cli0")

    def wait_word(self, word, timeout=10.0):
        wait_for(lambda: word in self.words(), timeout=timeout)

    def close(self):
        self.s.close()


class LineStates:
    """The phone states a rig's line reported, for a rig with words() (the words its UI peer
    got) and log() (vub's log, shown when a wait fails)."""

    def states(self):
        """The phone states of the line's state reports, in order."""
        out = []
        for w in self.words():
            m = re.search(r"phone-state: (\S+)", w)
            if m:
                out.append(m.group(1))
        return out

    def wait_state(self, state, timeout=10.0):
        try:
            wait_for(lambda: self.states()[-1:] == [state], timeout=timeout)
        except AssertionError:
            raise AssertionError(f"no {state}: {self.states()}\n{self.log()}")


class CallRig(LineStates):
    """vub with one line registered at a registrar of the test, the real qd behind the line,
    the UI peer of the test (new UI: the line reports each state) and a far end that the line
    dials by its address."""

    def __init__(self, procs, tmp_path, *options):
        # qd finds a channel's local address by the route toward the peer.
        subprocess.run(["ip", "route", "add", "127.0.0.0/8", "dev", "lo"], capture_output=True)
        self.qd_log = open(tmp_path / "qd.log", "w")
        procs.start([binary("qd", "main", "qd"), "--audio=dummy"], env=qd_env(tmp_path),
                    cwd=tmp_path, stdout=self.qd_log, stderr=subprocess.STDOUT)
        wait_for(lambda: listening("/tmp/.qd_cli19"), timeout=15)
        self.unit = qd_unit("/tmp/.qd_cli1", "group=1", "type=SFCLI", "codec=ulaw",
                            "protocal_sock=/tmp/qd0")
        wait_for(lambda: gateway_info("/tmp/qd0")[:1] == b"\x02", timeout=10)
        self.lines = UiPeer()
        self.far = FarEnd()
        self.registrar = Registrar()
        self.log_path = tmp_path / "vub.log"
        log = open(self.log_path, "w")
        keys = account_keys(self.registrar.port, self.far.port)
        defaults = "".join(f"{k}={v}\n" for k, v in keys.items())
        self.vub = procs.start([binary("vub", "vub"), "--syscfg", "--newui", *options],
                               env=store_env(tmp_path, defaults), stdout=log,
                               stderr=subprocess.STDOUT)
        # vub's debug lines in its log: they show when the line's qd client is up, and what
        # went on in a failing case.
        wait_for(lambda: self.words() or self.vub.poll() is not None, timeout=15)
        self.lines.send("SIP_DEBUG 9")
        try:
            wait_for(lambda: self.states()[-1:] == ["IDLE"] or self.vub.poll() is not None,
                     timeout=15)
            wait_for(lambda: "type: simple qd" in self.log() or self.vub.poll() is not None,
                     timeout=15)
        except AssertionError:
            raise AssertionError(f"line not idle: {self.words()}\n{self.log()}")
        assert self.vub.poll() is None, self.log()

    def log(self):
        return self.log_path.read_text(errors="replace")[-6000:]

    def words(self):
        return self.lines.words()

    def connect(self, far=None):
        """An outgoing call from the line to the far end, answered and acknowledged; the
        INVITE's text."""
        far = far or self.far
        self.lines.send("hd")
        self.wait_state("DIAL")
        self.lines.send(f"{far.user}@127.0.0.1:{far.port}")
        try:
            invite = far.wait_request("INVITE")
        except AssertionError:
            raise AssertionError(f"no INVITE: {far.got}\n{self.log()}\nqd: "
                                 f"{(self.log_path.parent / 'qd.log').read_text()[-3000:]}")
        far.reply(invite, 180, "Ringing")
        far.answer(invite)
        far.wait_request("ACK")
        self.wait_state("CONNECTED")
        return invite

    def close(self):
        self.far.close()
        self.registrar.close()
        self.lines.close()
        self.unit.close()
