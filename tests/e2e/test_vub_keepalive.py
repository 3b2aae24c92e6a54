"""What vub sends once registered, checked on the wire with tshark and on the line's UI peer:
the 3-byte UDP keepalive after the configured silence, the OPTIONS keepalive to the server and
the message-summary SUBSCRIBE, the MESSAGE and read-receipt NOTIFY the UI asks for, all passing
kamailio's sanity checks, and the subscription's renewal at half the granted expiry, its growing
back-off after each 500 and its stop after a 403 against a sipp notifier, in one Call-ID with the
notifier's To tag kept."""

import os
import pathlib
import shutil
import socket
import subprocess
import time

import pytest

from conftest import binary, needs_isolation, wait_for
from test_vub_phone_register import KAM_PORT, can_bind, options_status, run_kamailio

VUB_PORT = 25180
REG_PORT = 25160

pytestmark = needs_isolation
needs_tshark = pytest.mark.skipif(shutil.which("tshark") is None, reason="tshark is missing")


def vub_env(tmp_path, defaults=""):
    (tmp_path / "defaults").write_text(defaults)
    env = dict(os.environ)
    env["SYSCFG_DB"] = str(tmp_path / "syscfg.db")
    env["SYSCFG_DEFAULTS"] = str(tmp_path / "defaults")
    return env


def start_vub(procs, tmp_path, server_port, *extra, defaults=""):
    out = open(tmp_path / "vub.log", "w")
    return procs.start([binary("vub", "vub"), "-s", f"127.0.0.1:{server_port}", "--domain",
                        "example.org", "--lport", VUB_PORT, "-u", "1001", "-l", "1001", "-p",
                        "secret", "-e", "3600", *extra],
                       env=vub_env(tmp_path, defaults), stdout=out, stderr=subprocess.STDOUT)


def pcap_fields(pcap, display_filter, names):
    """The named tshark fields of every packet of pcap (which may still be written) that passes
    the display filter."""
    out = subprocess.run(["tshark", "-r", pcap, "-Y", display_filter, "-T", "fields",
                          "-E", "separator=|"] + [a for n in names for a in ("-e", n)],
                         capture_output=True, text=True, timeout=60)
    return [line.split("|") for line in out.stdout.splitlines()]


class Capture:
    """tshark on lo for the given UDP ports, or the capture that is already running into pcap;
    fields() reads what it has written so far."""

    def __init__(self, procs=None, tmp_path=None, ports=(), running=None, pcap=None):
        if running is not None:
            self.proc, self.pcap = running, pcap
            return
        self.pcap = tmp_path / "wire.pcap"
        self.proc = procs.start(["tshark", "-q", "-i", "lo", "-f",
                                 " or ".join(f"udp port {p}" for p in ports), "-w", self.pcap])
        wait_for(lambda: self.pcap.exists() and self.pcap.stat().st_size > 0, timeout=15)

    def stop(self):
        time.sleep(0.5)  # let tshark write what it has seen
        self.proc.terminate()
        self.proc.wait(timeout=10)

    def fields(self, display_filter, names):
        return pcap_fields(self.pcap, display_filter, names)

    def wait_fields(self, display_filter, names, count=1, timeout=15.0):
        """Waits until at least count packets pass the filter; their fields."""
        return wait_for(lambda: (lambda r: r if len(r) >= count else None)(
            self.fields(display_filter, names)), timeout=timeout, interval=0.3)

    def complaints(self, display_filter="1"):
        return self.fields(f"({display_filter}) && (_ws.malformed || "
                           "_ws.expert.severity >= warning)",
                           ["frame.number", "_ws.expert.message"])


def registrar_reply(request: str) -> bytes:
    """A 200 granting an hour to a REGISTER text."""
    keep = "".join(line + "\r\n" for line in request.split("\r\n")
                   if line.split(":", 1)[0].lower() in ("via", "from", "call-id", "cseq"))
    to = next(line for line in request.split("\r\n") if line.lower().startswith("to:"))
    return (f"SIP/2.0 200 OK\r\n{keep}{to};tag=reg1\r\nExpires: 3600\r\n"
            "Content-Length: 0\r\n\r\n").encode()


@needs_tshark
def test_keepalive_after_the_configured_silence(procs, tmp_path, vub_lines):
    reg = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    reg.bind(("127.0.0.1", REG_PORT))
    reg.settimeout(0.2)
    cap = Capture(procs, tmp_path, [REG_PORT])
    vub = start_vub(procs, tmp_path, REG_PORT, defaults="SIP_KEEPALIVE_INTERVAL=2\n")
    keepalives = []  # arrival times
    deadline = time.monotonic() + 14
    while time.monotonic() < deadline and len(keepalives) < 3:
        try:
            data, src = reg.recvfrom(65535)
        except socket.timeout:
            continue
        if data.startswith(b"REGISTER "):
            registered_at = time.monotonic()
            reg.sendto(registrar_reply(data.decode()), src)
        else:
            assert data == b"\r\n\x00"
            keepalives.append(time.monotonic())
    reg.close()
    cap.stop()
    assert vub.poll() is None
    assert vub_lines.words()[:2] == ["RSIP", "SVRD0"]
    assert len(keepalives) == 3, keepalives
    # Checked every 2 s: the first after 2 to 4 s of silence, then one per check.
    assert 1.5 <= keepalives[0] - registered_at <= 5.0
    assert all(1.5 <= b - a <= 3.0 for a, b in zip(keepalives, keepalives[1:]))
    rows = cap.fields(f"udp.dstport == {REG_PORT} && !sip", ["udp.srcport", "udp.length",
                                                              "data.data"])
    assert rows and all(r == [str(VUB_PORT), "11", "0d0a00"] for r in rows), rows
    assert cap.complaints() == []


@pytest.fixture
def kamailio(procs, tmp_path):
    if shutil.which("kamailio") is None:
        pytest.skip("kamailio is not installed")
    kam = run_kamailio("1", procs, tmp_path, ports=(KAM_PORT, VUB_PORT))
    yield kam
    kam["log"].close()


@needs_tshark
def test_options_keepalive_and_subscribe_pass_kamailio(kamailio, procs, tmp_path, vub_lines):
    """kamailio registers the number, answers the OPTIONS keepalive and refuses the SUBSCRIBE
    with 405, which ends the subscription."""
    cap = Capture(running=kamailio["capture"], pcap=tmp_path / "sip.pcap")
    # reg-mode 1 names the home domain's address in To and From: a name the namespace knows.
    vub = start_vub(procs, tmp_path, KAM_PORT, "--reg-mode", "1", "--mwi", "1", "--domain",
                    "localhost")
    vub_lines.wait_word("SVRD0")
    assert options_status("1001") == 200
    # The OPTIONS keepalive starts a second after registration begins, the subscription two
    # seconds after; after the 405 the subscription stops for good: nothing more comes in the
    # next seconds.
    answered = f"sip && udp.dstport == {VUB_PORT} && sip.Status-Code"
    cap.wait_fields(f"{answered} && sip.CSeq.method == \"SUBSCRIBE\"", ["sip.Status-Code"])
    time.sleep(4)
    assert vub.poll() is None
    assert "SANITY-FAIL" not in (tmp_path / "kamailio.log").read_text()
    cap.stop()
    rows = cap.fields

    sent = f"sip && udp.srcport == {VUB_PORT}"
    options = rows(f"{sent} && sip.Method == \"OPTIONS\"", ["sip.r-uri", "sip.Call-ID"])
    assert len(options) == 1, options
    subscribes = rows(f"{sent} && sip.Method == \"SUBSCRIBE\"",
                      ["sip.Event", "sip.Expires", "sip.Accept"])
    assert subscribes == [["message-summary", "3600", "application/simple-message-summary"]]
    answers = rows(answered, ["sip.CSeq.method", "sip.Status-Code"])
    assert ["OPTIONS", "200"] in answers
    assert ["SUBSCRIBE", "405"] in answers
    assert cap.complaints(f"udp.srcport == {VUB_PORT}") == []


def start_sipp(procs, tmp_path, scenario):
    """sipp serving one call of the scenario (under vub_phone/) on the registrar's port."""
    sipp = procs.start(["sipp", "-sf", pathlib.Path(__file__).parent / "vub_phone" / scenario,
                        "-i", "127.0.0.1", "-p", REG_PORT, "-nostdin", "-m", "1", "-trace_err",
                        "-error_file", tmp_path / "sipp.err"],
                       cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: not can_bind(REG_PORT), timeout=10)
    return sipp


@pytest.mark.skipif(shutil.which("sipp") is None, reason="sipp is not installed")
@needs_tshark
def test_subscription_renews_backs_off_and_stops(procs, tmp_path, vub_lines):
    cap = Capture(procs, tmp_path, [REG_PORT])
    sipp = start_sipp(procs, tmp_path, "register_subscribe.xml")
    vub = start_vub(procs, tmp_path, REG_PORT, "--mwi", "1")
    vub_lines.wait_word("SVRD0")
    # Granted 4 s: renewed after 2 s; each 500 ends its transaction after the stack's linger
    # (5 s), then a back-off of 10 s per failure in a row (10 s, then 20 s); the 403 stops the
    # subscription.
    sipp.wait(timeout=70)
    assert sipp.returncode == 0, (tmp_path / "sipp.err").read_text(errors="replace")
    time.sleep(4)
    assert vub.poll() is None
    cap.stop()
    subs = cap.fields(f"sip.Method == \"SUBSCRIBE\" && udp.srcport == {VUB_PORT}",
                      ["frame.time_relative", "sip.Call-ID", "sip.CSeq.seq", "sip.To",
                       "sip.Via.branch"])
    # One row per transaction (retransmissions share their branch).
    first = {}
    for t, call_id, cseq, to, branch in subs:
        first.setdefault(branch, (float(t), call_id, int(cseq), to))
    rounds = sorted(first.values())
    assert len(rounds) == 4, rounds
    times = [r[0] for r in rounds]
    for (a, b), gap in zip(zip(times, times[1:]), (2.0, 15.0, 25.0)):
        assert gap - 0.05 <= b - a <= gap + 0.5, (gap, b - a)
    assert len({r[1] for r in rounds}) == 1
    # One counter numbers the number's requests: the REGISTER had the one before.
    assert [r[2] for r in rounds] == list(range(rounds[0][2], rounds[0][2] + 4))
    # The notifier's To tag is kept for the renewals.
    assert ";tag=mwi" not in rounds[0][3] and all(";tag=mwi" in r[3] for r in rounds[1:])
    assert cap.complaints() == []


@needs_tshark
def test_ui_message_and_read_receipt_pass_kamailio(kamailio, procs, tmp_path, vub_lines):
    cap = Capture(running=kamailio["capture"], pcap=tmp_path / "sip.pcap")
    vub = start_vub(procs, tmp_path, KAM_PORT)
    vub_lines.wait_word("SVRD0")
    vub_lines.send("MSG no line feed")  # not a message: nothing is sent
    vub_lines.send("MSG 1002\nhello there")
    vub_lines.send("NTF 1003 msg-77")
    # kamailio refuses both (405) once they passed its sanity checks.
    cap.wait_fields(f"sip.Status-Code == 405 && udp.dstport == {VUB_PORT}", ["sip.CSeq.method"],
                    count=2)
    assert vub.poll() is None
    assert "SANITY-FAIL" not in (tmp_path / "kamailio.log").read_text()
    cap.stop()
    out = subprocess.run(["tshark", "-r", tmp_path / "sip.pcap", "-Y",
                          f"sip.Method && udp.srcport == {VUB_PORT} && !(sip.Method == \"REGISTER\")",
                          "-T", "fields", "-E", "separator=|", "-e", "sip.Method", "-e",
                          "sip.r-uri.user", "-e", "sip.Event", "-e", "sip.Content-Type", "-e",
                          "sip.msg_body"],
                         capture_output=True, text=True, timeout=60, check=True)
    rows = [line.split("|") for line in out.stdout.splitlines()]
    methods = [r[0] for r in rows]
    assert methods == ["MESSAGE", "NOTIFY"], rows
    message, notify = rows
    assert message[1] == "1002"
    assert notify[1] == "1003" and notify[2] == "message-status"
    assert notify[3] == "application/simple-message-status"
    payloads = subprocess.run(["tshark", "-r", tmp_path / "sip.pcap", "-Y",
                               f"sip.Method && udp.srcport == {VUB_PORT} && "
                               "(sip.Method == \"MESSAGE\" || sip.Method == \"NOTIFY\")",
                               "-T", "fields", "-e", "udp.payload"],
                              capture_output=True, text=True, timeout=60, check=True).stdout
    texts = [bytes.fromhex(h.replace(":", "")).decode() for h in payloads.split()]
    assert texts[0].endswith("\r\n\r\nhello there"), texts[0]
    assert texts[1].endswith("\r\n\r\nMessages-Read: yes\r\nMessage-ID: msg-77"), texts[1]


@pytest.mark.skipif(shutil.which("sipp") is None, reason="sipp is not installed")
@needs_tshark
def test_challenged_subscribe_is_repeated_with_credentials(procs, tmp_path, vub_lines):
    cap = Capture(procs, tmp_path, [REG_PORT])
    sipp = start_sipp(procs, tmp_path, "register_subscribe_auth.xml")
    vub = start_vub(procs, tmp_path, REG_PORT, "--mwi", "1")
    sipp.wait(timeout=20)
    assert sipp.returncode == 0, (tmp_path / "sipp.err").read_text(errors="replace")
    assert vub.poll() is None
    cap.stop()
    answers = cap.fields(f"sip.Status-Code && udp.dstport == {VUB_PORT} && "
                         "sip.CSeq.method == \"SUBSCRIBE\"", ["sip.Status-Code"])
    assert [a[0] for a in answers] == ["401", "200"]
    subs = cap.fields(f"sip.Method == \"SUBSCRIBE\" && udp.srcport == {VUB_PORT}",
                      ["sip.Call-ID", "sip.CSeq.seq", "sip.auth.username", "sip.auth.realm"])
    assert len(subs) == 2, subs
    assert subs[0][2:] == ["", ""]
    assert subs[1][2:] == ['"1001"', '"example.org"']
    assert subs[0][0] == subs[1][0] and int(subs[1][1]) == int(subs[0][1]) + 1
    assert cap.complaints() == []
