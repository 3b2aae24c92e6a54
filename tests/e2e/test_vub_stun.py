"""vub behind a STUN server, in the test's own network namespace: the STUN server (a socket of
the test first, then stund) listens on an address of its own on lo, so that the address it maps
for vub (10.9.9.9:<vub port>) differs from vub's local address towards the registrar
(127.0.0.1). vub probes every 3 s from its SIP socket and starts nothing before the first answer
from the server; the mapped address then goes into the Contact of every REGISTER. Binding
Responses from any other address or port, or for an id vub is not waiting for, change nothing;
checked on the registrar's socket, on the UI peer's socket and on the wire with tshark."""

import os
import shutil
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import UdpPeer, binary, needs_isolation, wait_for
from test_vub_register import VUB_PORT, header, options_to_vub, reply

# RFC 5769 section 2.2: IPv4 Binding Response (XOR-MAPPED-ADDRESS 192.0.2.1:32853).
RFC5769_RESPONSE = bytes.fromhex(
    "0101003c2112a442b7e7a701bc34d686fa87dfae802200 0b7465737420766563746f7220"
    "00200008 0001a147e112a643"
    "00080014 2b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004 c07d4c96".replace(" ", ""))


def forged(txid: bytes) -> bytes:
    """A classic Binding Response for txid mapping to 6.6.6.6:6666."""
    attr = struct.pack(">HHBBH4s", 1, 8, 0, 1, 6666, bytes([6, 6, 6, 6]))
    return struct.pack(">HH", 0x0101, len(attr)) + txid + attr


STUN_IP = "10.9.9.9"
STUN_ALT_IP = "10.9.9.10"
# vub's SIP socket is bound to the address that faces the registrar (127.0.0.1): stund sees
# its requests come from there.
MAPPED = f"127.0.0.1:{VUB_PORT}"

pytestmark = [
    needs_isolation,
    pytest.mark.skipif(shutil.which("stund") is None, reason="stund is not installed"),
]


@pytest.fixture
def stun_addresses():
    """Two more addresses on lo for the STUN server (its main and alternate address)."""
    for ip in (STUN_IP, STUN_ALT_IP):
        subprocess.run(["ip", "addr", "add", f"{ip}/32", "dev", "lo"], check=True)
    yield
    for ip in (STUN_IP, STUN_ALT_IP):
        subprocess.run(["ip", "addr", "del", f"{ip}/32", "dev", "lo"], check=False)


def stund_ready():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.2)
    try:
        s.sendto(struct.pack(">HH", 1, 0) + os.urandom(16), (STUN_IP, 3478))
        return s.recv(2048)[:2] == b"\x01\x01"
    except OSError:
        return False
    finally:
        s.close()


class Registrar(UdpPeer):
    """A registrar socket of the test on 127.0.0.1: answers every REGISTER with 200 and
    Expires: 2 (so that a refresh comes every second) and keeps (arrival time, text) of each."""

    def __init__(self):
        self.registers = []
        self.lock = threading.Lock()
        super().__init__()

    def handle(self, text, src):
        if not text.startswith("REGISTER "):
            return  # a keepalive
        with self.lock:
            self.registers.append((time.monotonic(), text))
        self.s.sendto(reply(text, "200 OK", "Expires: 2\r\n"), src)

    def since(self, t):
        with self.lock:
            return [text for when, text in self.registers if when >= t]


def spoofed(payload: bytes, src, dst=("127.0.0.1", VUB_PORT)):
    """Sends payload in a UDP datagram whose source is src, which no socket of the test could
    bind while stund holds it."""
    udp = struct.pack(">HHHH", src[1], dst[1], 8 + len(payload), 0) + payload
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                     socket.inet_aton(src[0]), socket.inet_aton(dst[0]))
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    try:
        raw.sendto(ip + udp, (dst[0], 0))
    finally:
        raw.close()


def contact_host(text):
    contact = header(text, "Contact")
    return contact.split("@", 1)[1].split(">", 1)[0].split(";", 1)[0]


def stun_rows(pcap, display_filter, fields):
    out = subprocess.run(["tshark", "-r", pcap, "-Y", display_filter, "-T", "fields"] +
                         [a for f in fields for a in ("-e", f)],
                         capture_output=True, text=True, timeout=60, check=True)
    return [line.split("\t") for line in out.stdout.splitlines()]


def test_mapped_address_from_the_server_only(procs, tmp_path, vub_lines, stun_addresses):
    pcap = tmp_path / "stun.pcap"
    capture = None
    if shutil.which("tshark"):
        capture = procs.start(["tshark", "-q", "-i", "lo", "-f",
                               f"udp port 3478 or udp port {VUB_PORT}", "-w", pcap])
        wait_for(lambda: pcap.exists() and pcap.stat().st_size > 0, timeout=15)

    # Until stund starts, the test itself holds the server's port: it sees vub's requests and
    # answers none of them.
    fake = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    fake.bind((STUN_IP, 3478))
    fake.settimeout(10)
    registrar = Registrar()
    env = dict(os.environ)
    env["SYSCFG_DB"] = str(tmp_path / "syscfg.db")
    env["SYSCFG_DEFAULTS"] = str(tmp_path / "defaults")
    log = open(tmp_path / "vub.log", "w")
    vub = procs.start([binary("vub", "vub"), "-s", f"127.0.0.1:{registrar.port}", "--domain",
                       "example.org", "--lport", VUB_PORT, "-u", "1001", "-p", "pw", "-e", "300",
                       "-x", STUN_IP], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        requests = []  # (arrival time, datagram)
        while len(requests) < 2:
            data, src = fake.recvfrom(2048)
            assert src[1] == VUB_PORT, src  # from vub's SIP socket
            requests.append((time.monotonic(), data))
        fake.close()
        for _, data in requests:
            kind, length = struct.unpack(">HH", data[:4])
            assert kind == 0x0001 and 20 + length == len(data), data.hex()
        assert requests[0][1][4:20] != requests[1][1][4:20]
        assert 2.0 <= requests[1][0] - requests[0][0] <= 6.0
        # No answer yet: no REGISTER, nothing for the UI peer but the greeting.
        assert registrar.since(0) == []
        assert vub_lines.words() == ["RSIP"]
        assert vub.poll() is None

        procs.start(["stund", "-h", STUN_IP, "-a", STUN_ALT_IP],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(stund_ready, timeout=10)
        wait_for(lambda: registrar.since(0) or vub.poll() is not None, timeout=15)
        assert vub.poll() is None, (tmp_path / "vub.log").read_text()
        assert contact_host(registrar.since(0)[0]) == MAPPED
        vub_lines.wait_word("SVRD0")
        wait_for(lambda: len(registrar.since(0)) >= 3, timeout=10)

        # Answers for a request vub is still waiting for (the last one the test saw), and
        # answers from the server's own address and port for ids vub is not waiting for: not
        # one of them moves the Contact.
        waiting = requests[-1][1][4:20]
        evil = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        evil.bind(("127.0.0.1", 0))
        evil.sendto(RFC5769_RESPONSE, ("127.0.0.1", VUB_PORT))
        evil.sendto(forged(waiting), ("127.0.0.1", VUB_PORT))
        evil.close()
        for src, payload in [
            ((STUN_IP, 40000), forged(waiting)),  # the server's address, another port
            ((STUN_IP, 3479), forged(waiting)),  # stund's other port
            ((STUN_ALT_IP, 3478), forged(waiting)),  # the server's port, another address
            ((STUN_IP, 3478), RFC5769_RESPONSE),  # from the server, an id never asked for
            ((STUN_IP, 3478), forged(os.urandom(16))),
        ]:
            spoofed(payload, src)
        injected = time.monotonic()
        wait_for(lambda: len(registrar.since(injected)) >= 3 or vub.poll() is not None,
                 timeout=10)
        assert vub.poll() is None, (tmp_path / "vub.log").read_text()
        contacts = {contact_host(t) for t in registrar.since(0)}
        assert contacts == {MAPPED}, contacts
        assert options_to_vub("stun-opt@test").startswith("SIP/2.0 200 ")

        # The same forged answer from the server's address and port is taken: the forgeries
        # above did reach vub, and were turned away for their source or their id alone.
        spoofed(forged(waiting), (STUN_IP, 3478))
        taken = time.monotonic()
        wait_for(lambda: any(contact_host(t) == "6.6.6.6:6666" for t in registrar.since(taken)),
                 timeout=10)
        assert vub.poll() is None
        assert options_to_vub("stun-opt2@test").startswith("SIP/2.0 200 ")
    finally:
        registrar.close()
        log.close()

    if capture is None:
        return
    time.sleep(0.5)  # let tshark write what it has seen
    capture.terminate()
    capture.wait(timeout=10)
    # vub's requests carry no magic cookie: tshark takes them (and stund's answers) as
    # classic STUN; the RFC 5769 answer is decoded as STUN.
    fields = ["frame.time_relative", "ip.src", "udp.srcport", "ip.dst", "udp.dstport",
              "udp.length"]
    rows = [r[:6] + [r[6] or r[9], r[7] or r[10], r[8] or r[11]] + r[12:]
            for r in stun_rows(pcap, "classicstun || stun",
                               fields + [f"{p}.{f}" for p in ("classicstun", "stun")
                                         for f in ("type", "length", "id")] +
                               ["classicstun.att.change.ip", "classicstun.att.change.port"])]
    sent = [r for r in rows if r[2] == str(VUB_PORT) and int(r[6], 0) == 0x0001]
    assert len(sent) >= 3, rows
    assert all(r[3:5] == [STUN_IP, "3478"] for r in sent)
    # A 20-byte header, then exactly the attributes its length tells of.
    assert all(int(r[5]) == 8 + 20 + int(r[7], 0) for r in sent)
    # A plain Binding Request: asking for the answer from another address or port would have
    # it turned away.
    assert all(flag in ("", "0", "False") for r in sent for flag in r[9:11]), sent
    times = [float(r[0]) for r in sent]
    assert all(2.0 <= b - a <= 6.0 for a, b in zip(times[:3], times[1:3]))
    # The first answer from stund is for one of vub's requests, and no REGISTER went out
    # before it.
    answers = [r for r in rows if r[1:3] == [STUN_IP, "3478"] and r[4] == str(VUB_PORT)
               and int(r[6], 0) == 0x0101]
    assert answers and answers[0][8] in {r[8] for r in sent}
    registers = stun_rows(pcap, "sip.Method == \"REGISTER\"", ["frame.time_relative"])
    assert registers and float(registers[0][0]) > float(answers[0][0])
    bad = stun_rows(pcap, f"udp.srcport == {VUB_PORT} && "
                    "(_ws.malformed || _ws.expert.severity >= warning)", ["frame.number"])
    assert bad == []
