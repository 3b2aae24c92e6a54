"""Two vub call each other through each signalling scrambler. Each vub has one line, its own qd
on a DSP simulator of one line, and its own /tmp (a folder of the test bound over /tmp in a
mount namespace of its own, so that the fixed socket paths of the two sides never meet); the
test plays both UI peers and both handsets. Both run the same scheme; each registers its number
at the other one's built-in registrar, and line A dials line B by its address: B rings and
answers, a tone said into each handset is heard in the other one (the RTP of each qd reached
the other's channel, unscrambled again where the scheme has a media side), A hangs up, B is told
the call ended and both lines are idle again. A capture of loopback taken through the whole
exchange holds SIP datagrams in both directions, none of them starts with a request or status
line, tshark dissects none of them as SIP, and none holds the text "SIP/2.0" - except with
ET263 at its default depth, which moves only the first 40 bytes of a datagram and leaves the
headers behind them legible.

VOS keys a datagram by the password of the account contact that its identifier (From user of a
request, To user of a response) names on the receiving side, so it carries a call only between
two agents that both hold that number's account: in its row both lines are number 1001 with the
same password. With different numbers the receiver finds no password for the identifier and
drops each datagram, and neither side's REGISTER is answered."""

import os
import re
import socket
import struct
import subprocess
import time

import pytest

from conftest import (binary, gateway_info, listening, needs_isolation, power, qd_unit,
                      wait_for)
from vubscramble import Capture as LoopbackCapture, registered, start_vub

pytestmark = needs_isolation

PORT_A, PORT_B = 25561, 25562

# (name, options of both vub, numbers of lines A and B, whether the whole datagram is scrambled,
# whether qd scrambles the call's RTP too: fast (the offer's X-ACrypt key answered), VOS2000,
# N2C and ECM have a media side; qd refuses "XOR", and RC4, ET263 and AVS have none)
SCHEMES = [
    ("fast", ["--fast-crypt"], ("1001", "1002"), True, True),
    ("rc4", ["--rc4-crypt"], ("1001", "1002"), True, False),
    ("rc4-key", ["--rc4-crypt", "--rc4-key", "k3y"], ("1001", "1002"), True, False),
    # Only the first 40 bytes are moved at the default depth: the request or status line is
    # no longer legible, the headers behind it are.
    ("et263", ["--et263-crypt"], ("1001", "1002"), False, False),
    ("et263-deep", ["--et263-crypt", "--et263-crypt-dep", "4096"], ("1001", "1002"), True,
     False),
    ("et263-pairs", ["--et263-crypt", "--et263-crypt-type", "3", "--et263-crypt-dep", "4096"],
     ("1001", "1002"), True, False),
    ("vos", ["--vos-crypt"], ("1001", "1001"), True, True),
    ("avs", ["--avs-crypt"], ("1001", "1002"), True, False),
    ("n2c", ["--n2c-crypt"], ("1001", "1002"), True, True),
    ("ecm", ["--ecm-crypt"], ("1001", "1002"), True, True),
    ("xor", ["--xor-crypt"], ("1001", "1002"), True, False),
]


# Puts folder ($0) over /tmp; the source and build trees, when they lie under /tmp, are bound
# back into it so that the programs are still found there.
OWN_TMP = r"""
set -e
keep=""
for d in "$GW_SOURCE_DIR" "$GW_BINARY_DIR"; do
    case "$d" in /tmp/*) keep="$keep $d" ;; esac
done
if [ -n "$keep" ]; then
    stash=$(mktemp -d /run/own-tmp.XXXXXX)
    mount --rbind /tmp "$stash"
fi
mount --bind "$0" /tmp
for d in $keep; do
    mkdir -p "$d"
    mount --bind "$stash${d#/tmp}" "$d"
done
exec "$@"
"""


def own_tmp(folder, args):
    """args run in a mount namespace of their own in which folder is /tmp."""
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", OWN_TMP, str(folder),
            *[str(a) for a in args]]


class Side:
    """One vub with its line's UI peer and its qd, in a /tmp of its own (self.dir)."""

    def __init__(self, procs, root, name, port, peer_port, number, options):
        self.name, self.port, self.number = name, port, number
        self.dir = root / name
        self.dir.mkdir()
        # qd scrambles ECM media only with a key in the store; vub's signalling takes the
        # same key from there.
        (self.dir / "defaults").write_text("ECM_CRYPT_KEY=both-sides-key\n")
        env = dict(os.environ, SYSCFG_DB="/tmp/syscfg.db", SYSCFG_DEFAULTS="/tmp/defaults",
                   HOME="/tmp")
        # The DSP simulator of the side's one line, in its /tmp: qd runs on it.
        (self.dir / "vps").mkdir()
        procs.start([binary("platform", "vpsim", "vpsim"), "--dir", self.dir / "vps",
                     "--lines", "1"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: listening(str(self.dir / "vps" / "vpsim.ctl")), timeout=10)
        self.ctl_sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.ctl_sock.settimeout(5)
        self.ctl_sock.connect(str(self.dir / "vps" / "vpsim.ctl"))
        self.ctl_file = self.ctl_sock.makefile("rb")
        self.qd_log = open(self.dir / "qd.log", "w")
        procs.start(own_tmp(self.dir, [binary("qd", "main", "qd")]),
                    env=dict(env, VPDSP_DEV="/tmp/vps/vpdsp"), cwd=self.dir,
                    stdout=self.qd_log, stderr=subprocess.STDOUT)
        wait_for(lambda: listening(str(self.dir / ".qd_cli19")), timeout=15)
        # The voice path of the line, one talk group each way: group 0 takes the handset's
        # voice to the gateway /tmp/qd0 (which sends it as RTP), group 1 takes the RTP the
        # gateway reads to the handset.
        self.units = [qd_unit(str(self.dir / f".qd_cli{n}"), *words) for n, words in (
            (1, ("group=0", "type=PTT", "hw=0", "codec=ulaw", "opt=READ")),
            (2, ("group=0", "type=SFCLI", "codec=ulaw", "protocal_sock=/tmp/qd0", "opt=WRITE")),
            (3, ("group=1", "type=SFCLI", "codec=ulaw", "protocal_sock=/tmp/qd0", "opt=READ")),
            (4, ("group=1", "type=PTT", "hw=0", "codec=ulaw", "opt=WRITE")))]
        wait_for(lambda: gateway_info(str(self.dir / "qd0"))[:1] == b"\x02", timeout=10)
        self.ui = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.ui.bind(str(self.dir / ".vubui0"))
        self.ui.setblocking(False)
        self.seen = []
        self.log_path = self.dir / "vub.log"
        self.vub = start_vub(procs, self.log_path, number, port, peer_port, options, "/tmp",
                             newui=True, wrap=lambda args: own_tmp(self.dir, args), cwd=self.dir,
                             HOME="/tmp")

    def words(self):
        while True:
            try:
                data = self.ui.recv(65535)
            except BlockingIOError:
                return list(self.seen)
            self.seen.append(data.rstrip(b"\0").decode(errors="replace"))

    def send(self, text):
        self.ui.sendto(text.encode() + b"\0", str(self.dir / ".vubui_cli0"))

    def states(self):
        return [m.group(1) for w in self.words() for m in [re.search(r"phone-state: (\S+)", w)]
                if m]

    def registered(self):
        return registered(self.words(), newui=True)

    def log(self):
        return self.log_path.read_text(errors="replace")

    def why(self):
        return (f"--- {self.name} words: {self.words()!r}\n--- {self.name} vub.log:\n"
                f"{self.log()[-5000:]}\n--- {self.name} qd.log:\n"
                f"{(self.dir / 'qd.log').read_text(errors='replace')[-2000:]}")

    def wait_state(self, state, other, timeout=10.0):
        try:
            wait_for(lambda: self.states()[-1:] == [state], timeout=timeout)
        except AssertionError:
            raise AssertionError(f"{self.name} not {state}: {self.states()}\n{self.why()}\n"
                                 f"{other.why()}")

    def sim(self, command):
        """One command to the side's DSP simulator; its answer line."""
        self.ctl_sock.sendall(command.encode() + b"\n")
        return self.ctl_file.readline().decode().rstrip("\n")

    def rearm(self):
        """The unit reading the gateway reads the channels it has now: the call's."""
        self.units[2].sendall(struct.pack("<H", 8) + b"opt=READ")

    def rtp_port(self):
        """The local RTP port of the channel qd opened last."""
        ports = re.findall(r"local rtp address: [\d.]+:(\d+)",
                           (self.dir / "qd.log").read_text(errors="replace"))
        return int(ports[-1]) if ports else None

    def heard(self, freq):
        """What the line's handset recorded: (seconds of sound, the median power of freq in
        its 50 ms windows with sound)."""
        data = (self.dir / "vps" / "heard.wav").read_bytes()[44:]
        pcm = struct.unpack(f"<{len(data) // 2}h", data[:len(data) // 2 * 2])
        windows = [pcm[at:at + 400] for at in range(0, len(pcm) - 399, 400)]
        windows = [w for w in windows if sum(x * x for x in w) > 400 * 1000 ** 2]
        if not windows:
            return 0.0, 0.0
        got = sorted(power(w, freq) for w in windows)
        return len(windows) * 0.05, got[len(got) // 2]

    def close(self):
        self.ui.close()
        for u in self.units:
            u.close()
        self.ctl_file.close()
        self.ctl_sock.close()


class Capture(LoopbackCapture):
    """All of loopback's UDP, with what the checks of the two SIP ports ask of it."""

    def sip(self):
        """The datagrams between the two SIP ports, in order, as (source port, payload)."""
        return [(s, p) for s, d, p in self.datagrams() if {s, d} == {PORT_A, PORT_B}]

    def tshark_sip(self):
        """What tshark, told that both SIP ports carry SIP, makes of the capture: the frames it
        dissects as SIP and the frames holding the text "SIP/2.0"."""
        ports = f"udp.port=={PORT_A},sip udp.port=={PORT_B},sip"
        out = {}
        for what, flt in (("sip", "sip"), ("text", 'frame contains "SIP/2.0"')):
            r = subprocess.run(["tshark", "-n", "-r", str(self.pcap), "-d", ports.split()[0],
                                "-d", ports.split()[1], "-Y", flt, "-T", "fields",
                                "-e", "frame.number"], capture_output=True, text=True,
                               timeout=60)
            assert r.returncode == 0, r.stderr
            out[what] = r.stdout.split()
        return out


def rtp_pairs(cap):
    """Pairs of ports (x, y), x < y, other than the SIP ports, with at least 10 datagrams from x
    to y and 10 from y to x."""
    count = {}
    for s, d, _ in cap.datagrams():
        if {s, d} & {PORT_A, PORT_B, cap.marker_port}:
            continue
        count[(s, d)] = count.get((s, d), 0) + 1
    return [(x, y) for (x, y), n in count.items()
            if x < y and n >= 10 and count.get((y, x), 0) >= 10]


def start_pair(procs, tmp_path, options, numbers):
    subprocess.run(["ip", "route", "add", "127.0.0.0/8", "dev", "lo"], capture_output=True)
    a = Side(procs, tmp_path, "a", PORT_A, PORT_B, numbers[0], options)
    b = Side(procs, tmp_path, "b", PORT_B, PORT_A, numbers[1], options)
    for side, other in ((a, b), (b, a)):
        wait_for(lambda: side.words() or side.vub.poll() is not None, timeout=15)
        assert side.vub.poll() is None, side.why()
        side.send("SIP_DEBUG 9")
    for side, other in ((a, b), (b, a)):
        # The line's media client is connected to its qd.
        try:
            wait_for(lambda: "type: simple qd" in side.log() or side.vub.poll() is not None,
                     timeout=15)
        except AssertionError:
            raise AssertionError(f"{side.name}: no qd client\n{side.why()}")
        assert side.vub.poll() is None, side.why()
    return a, b


@pytest.mark.parametrize("options,numbers,whole,media_scrambled", [r[1:] for r in SCHEMES],
                         ids=[r[0] for r in SCHEMES])
def test_two_vub_call_each_other_through_the_scrambler(procs, tmp_path, options, numbers, whole,
                                                       media_scrambled):
    cap = Capture(procs, tmp_path / "lo.pcap")
    a, b = start_pair(procs, tmp_path, options, numbers)
    try:
        for side, other in ((a, b), (b, a)):
            try:
                wait_for(side.registered, timeout=20)
            except AssertionError:
                raise AssertionError(f"{side.name} not registered\n{side.why()}\n{other.why()}")
            side.wait_state("IDLE", other)

        a.send("hd")
        a.wait_state("DIAL", b)
        a.send(f"{b.number}@127.0.0.1:{PORT_B}")
        b.wait_state("RINGING", a)
        b.send("hd")
        b.wait_state("CONNECTED", a)
        a.wait_state("CONNECTED", b)

        # A tone said into each handset is heard in the other one: the RTP of each qd reached
        # the other's channel (scrambled and unscrambled again where the scheme has a media
        # side), and the capture holds the stream both ways between the two channels' ports.
        tones = {"a": 1000, "b": 600}
        for side in (a, b):
            side.rearm()
            assert side.sim(f"play 0 tone:{tones[side.name]}") == "ok"
            assert side.sim(f"record 0 {side.dir / 'vps' / 'heard.wav'}") == "ok"
        for side, other in ((a, b), (b, a)):
            try:
                wait_for(lambda: side.heard(tones[other.name])[0] >= 1.5, timeout=10)
            except AssertionError:
                raise AssertionError(f"{side.name} hears nothing\n{a.why()}\n{b.why()}")
        for side in (a, b):
            assert side.sim("record 0 stop") == "ok"
            assert side.sim("play 0 silence") == "ok"
        for side, other in ((a, b), (b, a)):
            assert side.heard(tones[other.name])[1] > 0.5, (side.name,
                                                            side.heard(tones[other.name]))
            assert side.heard(tones[side.name])[1] < 0.1, (side.name, side.heard(tones[side.name]))
        ports = (a.rtp_port(), b.rtp_port())
        assert tuple(sorted(ports)) in rtp_pairs(cap), (rtp_pairs(cap), ports)
        # The media themselves: plain RTP packets of 20 ms of G.711 (version 2, type 0), or
        # none at all where qd scrambles them.
        media = [p for s, d, p in cap.datagrams() if (s, d) in (ports, ports[::-1])]
        plain = [p for p in media if len(p) == 172 and p[0] == 0x80 and p[1] & 0x7F == 0]
        assert len(media) >= 20, len(media)
        if media_scrambled:
            assert plain == [], (len(plain), len(media))
        else:
            assert len(media) - len(plain) <= 2, (len(plain), len(media))

        # A hangs up: B is told the call ended by A's BYE, and is idle once its handset is
        # down too.
        a.send("hu")
        a.wait_state("IDLE", b)
        b.wait_state("CALL-END", a)
        b.send("hu")
        b.wait_state("IDLE", a)
        # The BYE's answer: B has sent its last datagram of the call.
        time.sleep(0.5)
    finally:
        a.close()
        b.close()
        cap.stop()

    sip = cap.sip()
    assert {s for s, _ in sip} == {PORT_A, PORT_B}, sip
    for _, payload in sip:
        assert not re.match(rb"[A-Z]+ sip:|SIP/2\.0 ", payload), payload[:60]
        if whole:
            assert b"SIP/2.0" not in payload, payload[:60]
        else:
            assert b"CSeq: " in payload[40:], payload[:80]
    found = cap.tshark_sip()
    assert found["sip"] == [], found
    assert (found["text"] == []) == whole, found


def test_vos_frames_of_a_number_the_receiver_has_no_account_for_are_dropped(procs, tmp_path):
    """VOS between 1001 and 1002: each REGISTER leaves as a VOS frame naming its sender's
    number, the receiver finds no account contact with that number and so no password, and
    drops the datagram; neither registration is answered."""
    cap = Capture(procs, tmp_path / "lo.pcap")
    a, b = start_pair(procs, tmp_path, ["--vos-crypt"], ("1001", "1002"))
    try:
        for side in (a, b):
            wait_for(lambda: "can not get password!" in side.log(), timeout=15)
        time.sleep(1)
        for side in (a, b):
            assert not side.registered(), side.why()
            assert side.vub.poll() is None, side.why()
        # Each receiver told the fields of the frame it read, the other's number as the
        # identifier, and that no group holds that number.
        for side, other in ((a, b), (b, a)):
            log = side.log()
            for line in ("protocol id = 4b53", "reserve = 0", "algorithm = 1",
                         "identifier type = 0", f"identifier length = {len(other.number)}",
                         f"identifier = {other.number}", f"ID={other.number}",
                         "no group matched!"):
                assert line in log, (line, side.why())
    finally:
        a.close()
        b.close()
        cap.stop()
    frames = cap.sip()
    assert {s for s, _ in frames} == {PORT_A, PORT_B}, frames
    for source, payload in frames:
        number = {PORT_A: b"1001", PORT_B: b"1002"}[source]
        # Protocol id, reserve, algorithm 1, length, identifier type 0 and length, identifier.
        assert payload[:6] == b"\x4b\x53\x00\x00\x00\x01", payload[:16]
        assert struct.unpack_from(">H", payload, 6)[0] == len(payload) - 8
        assert payload[8:10 + len(number)] == b"\x00" + bytes([len(number)]) + number
        assert b"SIP/2.0" not in payload
