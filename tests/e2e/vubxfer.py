"""Calls with more than one party on one of vub's lines, for the wire tests of transfers, call
waiting, the local conference, the dispatch choices and the operation modes: vub registered at a
registrar of the test, the real qd behind the line (VubLines), the line's UI peer in the UI style
the test asks for, and far ends of the test (vubcall.FarEnd) that answer vub's calls, call the
line themselves and send requests in their dialogs."""

import re
import subprocess
import threading
import time

from conftest import VubLines, binary, store_env, wait_for
from vubcall import VUB_PORT, FarEnd, LineStates, Registrar, body, header, tag

SIPFRAG = "message/sipfrag"


def take(far, method, timeout=10.0):
    """The next request of that method the far end got that no earlier take returned."""
    taken = far.__dict__.setdefault("taken", {})
    k = taken.get(method, 0) + 1
    try:
        msg = far.wait_request(method, count=k, timeout=timeout)
    except AssertionError:
        raise AssertionError(f"no {method} #{k} at {far.user}: "
                             f"{[m.split(chr(13))[0] for m in far.poll()]}")
    taken[method] = k
    return msg


def none_more(far, method, wait=0.6):
    """True when no request of that method beyond those taken comes within wait seconds."""
    time.sleep(wait)
    return len(far.requests(method)) == far.__dict__.setdefault("taken", {}).get(method, 0)


def refer_to(refer):
    return header(refer, "Refer-To") or header(refer, "r") or ""


class XferRig(LineStates):
    """vub with one line (UI style "new", "classic" or "old"), registered; far ends on demand."""

    def __init__(self, procs, tmp_path, *options, ui="new"):
        # qd finds a channel's local address by the route toward the peer.
        subprocess.run(["ip", "route", "add", "127.0.0.0/8", "dev", "lo"], capture_output=True)
        self.ui = ui
        self.lines = VubLines(procs, tmp_path)
        # A UI peer reads its words as they come: the line's datagram socket queues only a few
        # for a peer that does not.
        self.lock = threading.Lock()
        self.stopped = False
        self.reader = threading.Thread(target=self._read_ui, daemon=True)
        self.reader.start()
        self.registrar = Registrar()
        self.fars = []
        self.log_path = tmp_path / "vub.log"
        log = open(self.log_path, "w")
        style = {"new": ["--newui"], "old": ["--oldui"], "classic": []}[ui]
        self.vub = procs.start([binary("vub", "vub"), "-s", f"127.0.0.1:{self.registrar.port}",
                                "--domain", "example.org", "-u", "1001", "--lport",
                                str(VUB_PORT), "-e", "3600", *style, *options],
                               env=store_env(tmp_path), stdout=log, stderr=subprocess.STDOUT)
        try:
            if ui == "new":
                wait_for(lambda: self.states()[-1:] == ["IDLE"] or self.vub.poll() is not None,
                         timeout=15)
            elif ui == "classic":
                wait_for(lambda: any(w.startswith("SVRD") for w in self.words())
                         or self.vub.poll() is not None, timeout=15)
            else:
                wait_for(lambda: "LOGIN" in self.words() or self.vub.poll() is not None,
                         timeout=15)
        except AssertionError:
            raise AssertionError(f"line not idle: {self.words()}\n{self.log()}")
        assert self.vub.poll() is None, self.log()

    def far(self, user):
        f = FarEnd(user)
        self.fars.append(f)
        return f

    def log(self):
        return self.log_path.read_text(errors="replace")[-8000:]

    def _read_ui(self):
        while not self.stopped:
            with self.lock:
                self.lines.words()
            time.sleep(0.005)

    def words(self):
        with self.lock:
            return self.lines.words()

    def mark(self):
        """Where the words the line gets from now on begin."""
        return len(self.words())

    def words_since(self, mark):
        return self.words()[mark:]

    def wait_word(self, word, since=0, timeout=10.0):
        try:
            wait_for(lambda: any(w == word or (word.endswith("*") and w.startswith(word[:-1]))
                                 for w in self.words()[since:]), timeout=timeout)
        except AssertionError:
            raise AssertionError(f"no word {word!r}: {self.words()[since:]}\n{self.log()}")

    def send(self, text):
        self.lines.send(text)

    def dial(self, far):
        """The line, off hook already, dials the far end; the INVITE it sends."""
        self.send(f"{far.user}@127.0.0.1:{far.port}")
        return take(far, "INVITE")

    def _off_hook(self):
        self.send("hd")
        if self.ui == "new":
            self.wait_state("DIAL")
        else:
            time.sleep(0.2)

    def call(self, far):
        """An outgoing call from an idle line to the far end, answered and acknowledged."""
        # The line's media link to qd comes up a moment after registration: a number dialled
        # before that places no call, so the line hangs up and dials again.
        seen = far.__dict__.setdefault("taken", {}).get("INVITE", 0)
        for _ in range(20):
            self._off_hook()
            self.send(f"{far.user}@127.0.0.1:{far.port}")
            try:
                wait_for(lambda: len(far.requests("INVITE")) > seen, timeout=1.0)
                break
            except AssertionError:
                self.send("hu")
                if self.ui == "new":
                    self.wait_state("IDLE")
                else:
                    time.sleep(0.2)
        invite = take(far, "INVITE")
        far.reply(invite, 180, "Ringing")
        far.answer(invite)
        take(far, "ACK")
        if self.ui == "new":
            self.wait_state("CONNECTED")
        return invite

    def close(self):
        self.stopped = True
        self.reader.join(timeout=2)
        for f in self.fars:
            f.close()
        self.registrar.close()
        self.lines.close()
        # Under the sanitizers a fault of vub shows in its output even when the test passed.
        log = self.log_path.read_text(errors="replace")
        assert "AddressSanitizer" not in log and "runtime error:" not in log, log[-6000:]


def accept_reinvite(far, kind_check=None):
    """Answers vub's next re-INVITE 200 with the far end's SDP; the re-INVITE's text."""
    reinvite = take(far, "INVITE")
    if kind_check is not None:
        assert kind_check(reinvite), reinvite
    far.reply(reinvite, 200, "OK", content=far.sdp())
    take(far, "ACK")
    return reinvite


def is_hold(msg):
    return re.search(r"^c=IN IP4 0\.0\.0\.0", body(msg), re.M) is not None


def call_in(far, extra=""):
    """The far end calls vub's line 1001; the INVITE's text."""
    far.n += 1
    call_id = f"{far.user}-{time.monotonic_ns()}@127.0.0.1"
    sdp = far.sdp()
    text = (f"INVITE sip:1001@127.0.0.1:{VUB_PORT} SIP/2.0\r\n"
            f"Via: SIP/2.0/UDP 127.0.0.1:{far.port};branch=z9hG4bKin{time.monotonic_ns()}\r\n"
            "Max-Forwards: 70\r\n"
            f"From: <sip:{far.user}@127.0.0.1:{far.port}>;tag=in{far.n}\r\n"
            f"To: <sip:1001@127.0.0.1:{VUB_PORT}>\r\nCall-ID: {call_id}\r\nCSeq: 1 INVITE\r\n"
            f"Contact: <sip:{far.user}@127.0.0.1:{far.port}>\r\n{extra}"
            f"Content-Type: application/sdp\r\nContent-Length: {len(sdp)}\r\n\r\n{sdp}")
    far.send(text)
    return text


def answered(far, invite, status=200, timeout=10.0):
    """vub's final answer of that status to the far end's INVITE; with 200 it is acknowledged
    and becomes the far end's dialog."""
    call_id = header(invite, "Call-ID")

    def found():
        for m in far.responses("INVITE", status):
            if header(m, "Call-ID") == call_id:
                return m
        return None

    try:
        wait_for(lambda: found() is not None, timeout=timeout)
    except AssertionError:
        raise AssertionError(f"no {status} for {far.user}: "
                             f"{[m.split(chr(13))[0] for m in far.poll()]}")
    answer = found()
    if status == 200:
        contact = re.search(r"<([^>]+)>", header(answer, "Contact") or "")
        far.dialog = dict(call_id=call_id, local_tag=tag(header(invite, "From")),
                          remote_tag=tag(header(answer, "To")),
                          target=contact.group(1) if contact else f"sip:1001@127.0.0.1:{VUB_PORT}",
                          local=header(invite, "From"), remote=header(answer, "To"))
        far.ack(answer)
    return answer


def notify(far, status_line, state="terminated"):
    """The far end's NOTIFY of a REFER's outcome in its dialog; waits for vub's 200."""
    n = len(far.responses("NOTIFY", 200))
    far.request("NOTIFY", extra=f"Event: refer\r\nSubscription-State: {state}\r\n",
                content=status_line + "\r\n", ctype=SIPFRAG)
    far.wait_response("NOTIFY", 200, count=n + 1)


def bye_from(far):
    """The far end ends its call; waits for vub's 200."""
    n = len(far.responses("BYE", 200))
    far.request("BYE")
    far.wait_response("BYE", 200, count=n + 1)


def ok(far, request):
    """200 without a body to a request vub sent the far end."""
    far.reply(request, 200, "OK", content="", ctype="")
