"""The VoicePump devices on the UI side: telephone events arriving for a line's voice channel
become "DTMF %c" datagrams on the line's UI path, and the datagram input device announces its
gateway on the info path and takes hook words and digits from it.

The UI program is played here by plain datagram sockets on /tmp/.vubui%d and /tmp/.vubinfo%d;
the device side is the test tool vpdev_tool driving the devices over the DSP simulator."""

import os
import select
import socket
import subprocess
import tempfile

import pytest

from conftest import binary, needs_isolation, wait_for

pytestmark = needs_isolation


class Tool:
    def __init__(self, procs):
        self.p = procs.start([binary("tests", "vpdev", "vpdev_tool")], stdin=subprocess.PIPE,
                             text=True, bufsize=1)
        self.lines = []

    def line(self, timeout=5.0):
        """The tool's next output line."""
        r, _, _ = select.select([self.p.stdout], [], [], timeout)
        assert r, "no answer from the tool"
        text = self.p.stdout.readline()
        assert text, "the tool ended"
        return text.rstrip("\n")

    def ask(self, command):
        self.p.stdin.write(command + "\n")
        self.p.stdin.flush()
        return self.line()


def dgram(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(path)
    s.setblocking(False)
    return s


def pending(sock):
    out = []
    while True:
        try:
            out.append(sock.recv(256))
        except BlockingIOError:
            return out


@pytest.fixture
def sim(procs):
    d = tempfile.mkdtemp(prefix="vpdev")
    procs.start([binary("platform", "vpsim", "vpsim"), "--dir", d, "--lines", "2"])
    wait_for(lambda: os.path.exists(os.path.join(d, "vpsim.ctl")))
    return d


def test_telephone_events_give_one_datagram_per_key_press(procs, sim):
    ui0, ui1 = dgram("/tmp/.vubui0"), dgram("/tmp/.vubui1")
    tool = Tool(procs)
    assert tool.ask(f"voice 0 {sim}/vpdsp") == "voice 0 ok"
    assert tool.ask(f"voice 1 {sim}/vpdsp") == "voice 1 ok"
    # Digit 5 as a sender sends it: growing durations, then the end packet three times.
    for dur, end in ((160, ""), (320, ""), (480, ""), (640, "end"), (640, "end"), (640, "end")):
        assert tool.ask(f"te 0 5 1000 {dur} {end}") == "te 0"
    assert pending(ui0) == [b"DTMF 5"]
    # The same digit pressed again later (beyond the end of the first), then 12 and an unknown
    # event 16; line 1's path hears only its own line.
    assert tool.ask("te 0 5 4000 160") == "te 0"
    assert tool.ask("te 0 12 5000 160") == "te 0"
    assert tool.ask("te 0 16 6000 160") == "te 0"
    assert tool.ask("te 1 11 1000 160") == "te 0"
    assert pending(ui0) == [b"DTMF 5", b"DTMF A"]
    assert pending(ui1) == [b"DTMF #"]


def test_datagram_input_announces_and_takes_words(procs):
    info = dgram("/tmp/.vubinfo0")
    tool = Tool(procs)
    assert tool.ask("uinput 1") == "uinput 1 none"  # no /tmp/.vubinfo1
    assert tool.ask("uinput 0") == "uinput 0 ok"
    wait_for(lambda: select.select([info], [], [], 0)[0])
    hello, peer = info.recvfrom(64)
    assert hello == b"qd0 ready\n"
    # Abstract address ".uinput<index>p<pid>".
    assert isinstance(peer, bytes) and peer.startswith(b"\0.uinput0p")

    for word, want in ((b"hd\n", "event 0 1 hd"), (b"123#", "event 0 2 123#"),
                       (b"HU  ", "event 0 1 hu")):
        info.sendto(word, peer)
        assert tool.line() == want
    # "quit" is no datagram word, and words from another socket are not taken: the next event
    # the tool shows is the digit sent after them.
    info.sendto(b"quit", peer)
    other = dgram("/tmp/other")
    other.sendto(b"hd", peer)
    info.sendto(b"7", peer)
    assert tool.line() == "event 0 2 7"

    assert tool.ask("uwrite 0 rg") == "uwrite 2"
    wait_for(lambda: select.select([info], [], [], 0)[0])
    assert info.recv(64) == b"rg"
