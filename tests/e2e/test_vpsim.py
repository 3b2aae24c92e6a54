"""The DSP simulator on its sockets: the command socket, hook and key events on the control
node, tones and files said by the handsets, playout and recording, wired lines, the codecs and
the capture timestamps across their 16-bit wrap.

The DSP client here is written from the node protocol alone (hello, records, requests)."""

import math
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

import pytest

from conftest import binary, wait_for, alaw_decode, alaw_encode, power

CODEC, TONE, VAD, CAPS, TYPE = 0x40045609, 0x40045601, 0x4004561E, 0x80045650, 0x80045608
RING, DTMF_GEN, DTMF_DETECT = 0x40045602, 0x40045603, 0x4004560F
ULAW, ALAW, GSM, G729, G729B, G723, DISABLE = (0x80000050, 0x80010050, 0x80030050, 0x8010000A,
                                               0x8010001A, 0x80140016, 0x00FF0000)


# --- G.711 from the ITU-T formulas -----------------------------------------------------------
def ulaw_decode(u):
    u = ~u & 0xFF
    t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4)
    return (0x84 - t) if u & 0x80 else (t - 0x84)


# --- the node protocol -----------------------------------------------------------------------
class Node:
    def __init__(self, path, access=2):
        self.data = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.data.settimeout(3)
        self.data.connect(path)
        self.data.send(b"VPDS" + bytes([1, access, 0, 0]))
        ack = self.data.recv(64)
        assert ack[:4] == b"VPOK" and len(ack) == 8
        self.req = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.req.settimeout(3)
        self.req.connect(path)
        self.req.send(b"VPDS" + bytes([2, 0, 0, 0]) + ack[4:8])
        assert self.req.recv(64) == bytes(8)

    def ioctl(self, number, arg=None):
        flags = 0 if arg is None else 1
        if isinstance(arg, int):
            arg = struct.pack("<I", arg)
        self.req.send(struct.pack("<II", number, flags) + (arg or b""))
        r = self.req.recv(4096)
        result, err = struct.unpack("<ii", r[:8])
        return result, err, r[8:]

    def recv(self, timeout=3):
        self.data.settimeout(timeout)
        return self.data.recv(4096)

    def drain(self):
        self.data.setblocking(False)
        try:
            while True:
                self.data.recv(4096)
        except BlockingIOError:
            pass
        self.data.settimeout(3)

    def send(self, b):
        self.data.send(b)

    def close(self):
        self.data.close()
        self.req.close()


def frame(pid, seq, ts, payload):
    if len(payload) % 2:
        payload += b"\0"
    body = b"".join(bytes([payload[i + 1], payload[i]]) for i in range(0, len(payload), 2))
    rec = bytes([pid, 0, len(payload) // 2, seq & 0xFF]) + struct.pack("<H", ts & 0xFFFF) + body
    return rec + bytes(128 - len(rec))


def unframe(rec):
    words = rec[2]
    body = rec[6:6 + 2 * words]
    payload = b"".join(bytes([body[i + 1], body[i]]) for i in range(0, len(body), 2))
    return rec[0], words, rec[3], struct.unpack("<H", rec[4:6])[0], payload


class Sim:
    def __init__(self, procs, *args, lines=2):
        self.dir = tempfile.mkdtemp(prefix="vps")
        self.proc = procs.start([binary("platform", "vpsim", "vpsim"), "--dir", self.dir,
                                 "--lines", str(lines), *args])
        wait_for(self._connectable, timeout=10)

    def _connectable(self):
        try:
            self.ctl_sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.ctl_sock.settimeout(5)
            self.ctl_sock.connect(os.path.join(self.dir, "vpsim.ctl"))
            self.ctl_file = self.ctl_sock.makefile("rb")
            return True
        except OSError:
            return False

    def ctl(self, command):
        self.ctl_sock.sendall(command.encode() + b"\n")
        line = self.ctl_file.readline().decode().rstrip("\n")
        if command == "log" and line.startswith("ok "):
            return [self.ctl_file.readline().decode().rstrip("\n")
                    for _ in range(int(line.split()[1]))]
        return line

    def state(self, k):
        line = self.ctl(f"state {k}")
        assert line.startswith("ok "), line
        return dict(w.split("=", 1) for w in line.split()[1:])

    def node(self, name, access=2):
        return Node(os.path.join(self.dir, name), access)

    def finish(self):
        self.proc.terminate()
        assert self.proc.wait(timeout=10) == 0, self.proc.stderr.read().decode()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def sim(procs):
    s = Sim(procs)
    yield s
    s.finish()


def capture(node, count, decode):
    samples, frames = [], []
    while len(frames) < count:
        rec = node.recv()
        pid, words, seq, ts, payload = unframe(rec)
        frames.append((pid, words, seq, ts, payload))
        if decode:
            samples.extend(decode(b) for b in payload)
    return frames, samples


# --- tests ------------------------------------------------------------------------------------
def test_command_socket_answers_and_refuses(sim):
    assert sim.ctl("lines") == "ok 2"
    for bad, why in [("hook 2 off", "no such line"), ("frobnicate", "unknown command"),
                     ("key 0 Z", "bad key"), ("play 0 tone:9000", "bad frequency"),
                     ("play 0 /nonexistent.raw", "cannot open"), ("wire 1 1", "itself")]:
        answer = sim.ctl(bad)
        assert answer.startswith("error ") and why in answer, (bad, answer)
    # An over-long line is refused as a whole and the socket keeps working.
    assert sim.ctl("x" * 10000) == "error command too long"
    assert sim.ctl("lines") == "ok 2"
    ctl = binary("platform", "vpsim", "vpsim-ctl")
    r = subprocess.run([ctl, sim.dir, "state", "1"], capture_output=True, text=True, timeout=10)
    assert r.returncode == 0 and r.stdout.startswith("ok line=1 ")
    r = subprocess.run([ctl, sim.dir, "hook", "9", "on"], capture_output=True, text=True,
                       timeout=10)
    assert r.returncode == 1 and r.stdout.startswith("error")


def test_hook_and_keys_reach_the_control_node_and_requests_are_recorded(sim):
    ctl = sim.node("vpdspctl1")
    assert sim.ctl("hook 1 off") == "ok"
    m = ctl.recv()
    assert struct.unpack("<H", m[0:2])[0] == 0xEF and struct.unpack("<HH", m[6:10]) == (0, 0)
    for key, code in [("7", 7), ("0", 0), ("*", 10), ("#", 11), ("A", 12)]:
        assert sim.ctl(f"key 1 {key}") == "ok"
        m = ctl.recv()
        assert struct.unpack("<H", m[0:2])[0] == 0xEA and struct.unpack("<H", m[6:8])[0] == code
    assert sim.ctl("hook 1 on") == "ok"
    m = ctl.recv()
    assert struct.unpack("<H", m[0:2])[0] == 0xEF and struct.unpack("<H", m[8:10])[0] != 0
    assert sim.state(1)["hook"] == "on"
    # What qd's event device and jorvat ask of the control node is kept as the line's state.
    sim.ctl("log")
    for number, value, key, shown in [(DTMF_DETECT, 3, "dtmfdetect", "3"), (TONE, 1, "tone", "0x1"),
                                      (RING, 1, "ring", "1"), (TONE, 0x80000007, "tone",
                                                               "0x80000007"),
                                      (DTMF_GEN, 0x8105, "dtmfgen", "0x8105"),
                                      (DTMF_GEN, None, "dtmfgen", "0x0"), (RING, 0, "ring", "0")]:
        assert ctl.ioctl(number, value)[:2] == (0, 0)
        assert sim.state(1)[key] == shown
    assert sim.ctl("log") == [
        "vpdspctl1 0x4004560f 03000000", "vpdspctl1 0x40045601 01000000",
        "vpdspctl1 0x40045602 01000000", "vpdspctl1 0x40045601 07000080",
        "vpdspctl1 0x40045603 05810000", "vpdspctl1 0x40045603 -",
        "vpdspctl1 0x40045602 00000000"]
    ctl.close()


@pytest.mark.parametrize("tone,present,absent", [("tone:1000", [1000], [500, 1500]),
                                                 ("tone:350,440", [350, 440], [1000])])
def test_a_tone_said_into_the_handset_is_captured(sim, tone, present, absent):
    v = sim.node("vpdsp0")
    assert sim.ctl(f"play 0 {tone}") == "ok"
    assert v.ioctl(CODEC, ULAW)[:2] == (0, 0)
    frames, samples = capture(v, 20, ulaw_decode)
    assert all(f[0] == 0 and f[1] == 40 for f in frames)
    for f in present:
        assert power(samples, f) > 0.2, f
    for f in absent:
        assert power(samples, f) < 0.01, f
    v.close()


def test_timestamps_rise_by_a_frame_and_wrap(procs):
    s = Sim(procs, "--ts-start", "65300")
    v = s.node("vpdsp1")
    assert s.ctl("play 1 tone:700") == "ok"
    assert v.ioctl(CODEC, ALAW)[:2] == (0, 0)
    t0 = time.monotonic()
    frames, _ = capture(v, 30, None)
    elapsed = time.monotonic() - t0
    stamps = [f[3] for f in frames]
    assert stamps[0] == 65300
    assert all((b - a) & 0xFFFF == 40 for a, b in zip(stamps, stamps[1:]))
    assert any(b < a for a, b in zip(stamps, stamps[1:]))
    assert all((b[2] - a[2]) & 0xFF == 1 for a, b in zip(frames, frames[1:]))
    # Paced at the DSP's rate: 30 frames of 10 ms cannot all come at once.
    assert elapsed > 0.2
    # G.723.1: one 20-byte frame per 30 ms, 120 timestamp units apart, the clock started again.
    assert v.ioctl(CODEC, DISABLE)[:2] == (0, 0)
    v.drain()
    assert v.ioctl(CODEC, G723)[:2] == (0, 0)
    frames, _ = capture(v, 6, None)
    assert frames[0][3] == 65300
    assert all(f[0] == 20 and f[1] == 10 and f[4][0] & 3 == 1 for f in frames)
    assert all((b[3] - a[3]) & 0xFFFF == 120 for a, b in zip(frames, frames[1:]))
    v.close()
    s.finish()


def test_silence_detection_sends_descriptors_on_silence(sim):
    v = sim.node("vpdsp0")
    assert sim.ctl("play 0 tone:800") == "ok"
    assert v.ioctl(CODEC, G729B)[:2] == (0, 0)
    frames, _ = capture(v, 10, None)
    assert all(f[0] == 16 and f[1] == 5 for f in frames)
    assert sim.ctl("play 0 silence") == "ok"
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        f = unframe(v.recv())
        if f[1] == 1:
            break
    else:
        pytest.fail("no comfort-noise descriptor")
    # G.723.1 with the vad request: one 4-byte descriptor, then nothing while silent.
    assert v.ioctl(CODEC, DISABLE)[:2] == (0, 0)
    v.drain()
    assert v.ioctl(VAD, 1)[:2] == (0, 0)
    assert v.ioctl(CODEC, G723)[:2] == (0, 0)
    f = unframe(v.recv())
    assert f[0] == 20 and f[1] == 2 and f[4][0] & 3 == 2
    with pytest.raises(socket.timeout):
        v.recv(timeout=0.3)
    v.close()


def test_playout_is_recorded_and_heard_on_the_wired_line(sim):
    rec = os.path.join(sim.dir, "line0.wav")
    assert sim.ctl(f"record 0 {rec}") == "ok"
    assert sim.ctl("wire 0 1") == "ok"
    assert sim.state(0)["wired"] == "1" and sim.state(1)["wired"] == "0"
    out = sim.node("vpdsp0", access=1)  # write only, as the prompt player opens it
    inp = sim.node("vpdsp1")
    assert inp.ioctl(CODEC, ULAW)[:2] == (0, 0)
    inp.drain()
    tone = [int(8000 * math.sin(2 * math.pi * 600 * n / 8000)) for n in range(80 * 50)]
    for i in range(50):
        payload = bytes(alaw_encode(s) for s in tone[80 * i:80 * i + 80])
        out.send(frame(1, i, 40 * i, payload))
    frames = []
    while len(frames) < 1000:
        frames.append([ulaw_decode(b) for b in unframe(inp.recv())[4]])
        loud = [max(map(abs, f)) > 4000 for f in frames]
        if any(loud) and loud[-20:] == [False] * 20:
            break
    heard = [x for f, l in zip(frames, loud) if l for x in f]
    assert len(heard) >= 48 * 80
    assert power(heard, 600) > 0.5
    # The write-only node gets no capture.
    with pytest.raises(socket.timeout):
        out.recv(timeout=0.2)
    wait_for(lambda: int(sim.state(0)["frames_in"]) == 50)
    # The queue plays out at 10 ms a frame; stop once it has.
    wait_for(lambda: os.path.getsize(rec) >= 44 + 2 * len(tone), timeout=5)
    assert sim.ctl("record 0 stop") == "ok"
    data = open(rec, "rb").read()
    assert data[:4] == b"RIFF" and data[8:16] == b"WAVEfmt "
    assert struct.unpack("<HHI", data[20:28]) == (1, 1, 8000)
    size = struct.unpack("<I", data[40:44])[0]
    assert size == len(data) - 44
    pcm = struct.unpack(f"<{size // 2}h", data[44:])
    assert power(pcm, 600) > 0.2
    assert sim.ctl("unwire 1") == "ok" and sim.state(0)["wired"] == "-1"
    out.close()
    inp.close()


def test_file_said_into_the_handset(sim):
    path = os.path.join(sim.dir, "say.raw")
    with open(path, "wb") as f:
        f.write(struct.pack("<800h", *[int(9000 * math.sin(2 * math.pi * 1200 * n / 8000))
                                        for n in range(800)]))
    v = sim.node("vpdsp0")
    assert v.ioctl(CODEC, ALAW)[:2] == (0, 0)
    v.drain()
    assert sim.ctl(f"play 0 {path}") == "ok"
    # Frames until the tone has come and 20 silent frames have followed it.
    levels = []
    while len(levels) < 1000 and not (any(levels) and levels[-20:] == [False] * 20):
        levels.append(max(abs(alaw_decode(b)) for b in unframe(v.recv())[4]) > 4000)
    assert levels.count(True) == 10  # 100 ms of tone, then silence
    first = levels.index(True)
    assert levels[first:first + 10] == [True] * 10
    assert sim.state(0)["play"] == "silence"
    v.close()


@pytest.mark.parametrize("codec,pid", [(ULAW, 0), (ALAW, 1), (GSM, 3), (G729, 16)])
def test_codecs_round_trip_through_the_simulator(sim, codec, pid):
    """Line 0 codes what its handset says; its frames played out on line 1 are recorded."""
    rec = os.path.join(sim.dir, "line1.raw")
    src, dst = sim.node("vpdsp0"), sim.node("vpdsp1")
    assert sim.ctl("play 0 tone:1000") == "ok"
    assert src.ioctl(CODEC, codec)[:2] == (0, 0)
    assert sim.ctl(f"record 1 {rec}") == "ok"
    for _ in range(60):
        f = src.recv()
        assert f[0] == pid
        dst.send(f)
    wait_for(lambda: os.path.getsize(rec) >= 2 * 8000 * 0.5, timeout=5)
    assert sim.ctl("record 1 stop") == "ok"
    raw = open(rec, "rb").read()
    pcm = struct.unpack(f"<{len(raw) // 2}h", raw)
    start = next(i for i, x in enumerate(pcm) if abs(x) > 1000)
    voiced = pcm[start + 800:start + 4000]
    assert len(voiced) >= 2000
    assert power(voiced, 1000) > (0.5 if pid < 2 else 0.1), power(voiced, 1000)
    assert int(sim.state(1)["bad"]) == 0
    src.close()
    dst.close()


def test_bad_records_and_requests_are_dropped(sim):
    v = sim.node("vpdsp0")
    for bad in [b"", b"\x00", bytes([0, 0, 62, 0, 0, 0]) + bytes(122), bytes([0, 0, 10, 0, 0, 0])]:
        v.send(bad)
    assert v.ioctl(0x12345678, 1)[:2] == (-1, 25)  # ENOTTY
    assert v.ioctl(CODEC, b"\x01")[:2] == (-1, 22)  # EINVAL: short argument
    v.req.send(b"\x01\x02")
    assert struct.unpack("<ii", v.req.recv(64)[:8]) == (-1, 71)  # EPROTO
    wait_for(lambda: int(sim.state(0)["bad"]) == 4)
    # A connection that starts without a valid hello is closed.
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.settimeout(3)
    s.connect(os.path.join(sim.dir, "vpdsp0"))
    s.send(b"hello")
    assert s.recv(64) == b""
    assert v.ioctl(CAPS, b"")[0] == 0
    result, err, data = v.ioctl(TYPE, b"")
    assert result == 0 and data.split(b"\0")[0] == b"140"
    v.close()


def test_packet_interface_exchanges_rtp_packets(sim):
    assert sim.ctl("caps 0 1") == "ok" and sim.ctl("caps 1 1") == "ok"
    src, dst = sim.node("vpdsp0"), sim.node("vpdsp1")
    assert src.ioctl(CAPS, b"")[2] == struct.pack("<I", 1)
    assert sim.ctl("play 0 tone:500") == "ok"
    for n in (src, dst):
        assert n.ioctl(0x40045651, 2)[:2] == (0, 0)  # read threshold: two 10 ms frames
        assert n.ioctl(CODEC, ULAW | 0x40000000)[:2] == (0, 0)
    rec = os.path.join(sim.dir, "pkt.raw")
    assert sim.ctl(f"record 1 {rec}") == "ok"
    packets = []
    for _ in range(25):
        p = src.recv()
        packets.append(p)
        dst.send(p)
    for i, p in enumerate(packets):
        assert len(p) == 12 + 160 and p[0] == 0x80
        assert p[1] & 0x7F == 0 and bool(p[1] & 0x80) == (i == 0)
    seqs = [struct.unpack("!H", p[2:4])[0] for p in packets]
    stamps = [struct.unpack("!I", p[4:8])[0] for p in packets]
    assert all((b - a) & 0xFFFF == 1 for a, b in zip(seqs, seqs[1:]))
    assert all(b - a == 160 for a, b in zip(stamps, stamps[1:]))
    wait_for(lambda: os.path.getsize(rec) >= 2 * 3000, timeout=5)
    assert sim.ctl("record 1 stop") == "ok"
    raw = open(rec, "rb").read()
    pcm = struct.unpack(f"<{len(raw) // 2}h", raw)
    start = next(i for i, x in enumerate(pcm) if abs(x) > 1000)
    assert power(pcm[start:start + 2400], 500) > 0.5
    src.close()
    dst.close()


def test_t38_records_pass_between_wired_fax_lines(sim):
    assert sim.ctl("wire 0 1") == "ok"
    a, b = sim.node("vpdsp0"), sim.node("vpdsp1")
    for n in (a, b):
        assert n.ioctl(CODEC, 0x80950000)[:2] == (0, 0)
    packet = bytes(range(256)) + bytes(44)  # 300 bytes: fragments of 118, 118 and 64
    frags = []
    for i, off in enumerate(range(0, 300, 118)):
        part = packet[off:off + 118]
        last = off + 118 >= 300
        words = 60 if not last else (len(part) + 1) // 2 + 1
        padded = part + (b"\0" if len(part) % 2 else b"")
        swapped = b"".join(bytes([padded[j + 1], padded[j]]) for j in range(0, len(padded), 2))
        rec = bytes([149, 0, words, i, 0, 0, len(part), 1 if last else 0]) + swapped
        frags.append(rec + bytes(128 - len(rec)))
    for f in frags:
        a.send(f)
    got = [b.recv() for _ in frags]
    assert got == frags
    assert int(sim.state(0)["t38"]) == 3
    a.close()
    b.close()


def test_a_long_request_log_reaches_a_slow_reader(sim):
    v = sim.node("vpdsp0")
    sim.ctl("log")
    for i in range(20000):
        assert v.ioctl(0x40045651, i)[0] == 0
    sim.ctl_sock.sendall(b"log\n")
    # The answer is larger than the socket buffer.
    first = sim.ctl_file.readline().decode()
    assert first == "ok 20000\n"
    lines = [sim.ctl_file.readline().decode().rstrip("\n") for _ in range(20000)]
    assert lines[0] == "vpdsp0 0x40045651 00000000"
    assert lines[-1] == "vpdsp0 0x40045651 " + struct.pack("<I", 19999).hex()
    assert sim.ctl("lines") == "ok 2"
    v.close()


@pytest.mark.parametrize("args,message", [
    (["--lines", "2"], "usage"),
    (["--dir", "D", "--lines", "0"], "--lines"),
    (["--dir", "D", "--lines", "17"], "--lines"),
    (["--dir", "D", "--ts-start", "65536"], "--ts-start"),
    (["--dir", "D", "--caps", "x1"], "--caps"),
    (["--dir", "D", "--type", "x" * 32], "--type"),
    (["--dir", "D", "--lines"], "usage"),
    (["--dir", "D", "--bogus", "1"], "usage"),
])
def test_bad_command_lines_are_refused(args, message):
    d = tempfile.mkdtemp(prefix="vps")
    args = [d if a == "D" else a for a in args]
    r = subprocess.run([binary("platform", "vpsim", "vpsim"), *args], capture_output=True,
                       text=True, timeout=10)
    assert r.returncode == 2 and message in r.stderr
    assert os.listdir(d) == []
    shutil.rmtree(d)


def test_a_file_in_the_way_of_a_node_is_kept():
    d = tempfile.mkdtemp(prefix="vps")
    keep = os.path.join(d, "vpdspctl0")
    with open(keep, "w") as f:
        f.write("mine")
    r = subprocess.run([binary("platform", "vpsim", "vpsim"), "--dir", d, "--lines", "1"],
                       capture_output=True, text=True, timeout=10)
    assert r.returncode == 1 and keep in r.stderr
    assert open(keep).read() == "mine"
    shutil.rmtree(d)


def test_packet_interface_plays_what_the_payload_type_names(sim):
    """GSM packets written to a packet-interface line programmed for u-law are played as GSM."""
    assert sim.ctl("caps 1 1") == "ok"
    src, dst = sim.node("vpdsp0"), sim.node("vpdsp1")
    assert sim.ctl("play 0 tone:800") == "ok"
    assert src.ioctl(CODEC, GSM)[:2] == (0, 0)
    assert dst.ioctl(CODEC, ULAW | 0x40000000)[:2] == (0, 0)
    rec = os.path.join(sim.dir, "gsm.raw")
    assert sim.ctl(f"record 1 {rec}") == "ok"
    for seq in range(40):
        gsm = unframe(src.recv())[4][:33]
        dst.send(struct.pack("!BBHII", 0x80, 3, seq, seq * 160, 1) + gsm)
    wait_for(lambda: os.path.getsize(rec) >= 2 * 4000, timeout=5)
    assert sim.ctl("record 1 stop") == "ok"
    raw = open(rec, "rb").read()
    pcm = struct.unpack(f"<{len(raw) // 2}h", raw)
    start = next(i for i, x in enumerate(pcm) if abs(x) > 1000)
    assert power(pcm[start + 800:start + 4000], 800) > 0.1
    assert int(sim.state(1)["bad"]) == 0
    src.close()
    dst.close()


def test_a_second_simulator_leaves_a_live_ones_folder_alone(sim):
    before = sorted(os.listdir(sim.dir))
    inodes = {n: os.stat(os.path.join(sim.dir, n)).st_ino for n in before}
    r = subprocess.run([binary("platform", "vpsim", "vpsim"), "--dir", sim.dir, "--lines", "2"],
                       capture_output=True, text=True, timeout=10)
    assert r.returncode == 1, r.stderr
    assert "another simulator answers on" in r.stderr and sim.dir in r.stderr, r.stderr
    # The live simulator keeps its sockets (the very same files) and still answers on them.
    assert sorted(os.listdir(sim.dir)) == before
    assert {n: os.stat(os.path.join(sim.dir, n)).st_ino for n in before} == inodes
    assert sim.ctl("lines") == "ok 2"
    node = sim.node("vpdsp1")
    assert node.ioctl(CODEC, ULAW)[0] == 0
    assert len(node.recv()) == 128
    node.close()
    fresh = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    fresh.connect(os.path.join(sim.dir, "vpsim.ctl"))
    fresh.close()


def test_sockets_left_by_a_simulator_that_is_gone_are_taken_over(procs):
    first = Sim(procs, lines=1)
    os.killpg(first.proc.pid, signal.SIGKILL)
    first.proc.wait(timeout=10)
    assert os.path.exists(os.path.join(first.dir, "vpsim.ctl"))  # left behind, nobody answers
    p = procs.start([binary("platform", "vpsim", "vpsim"), "--dir", first.dir, "--lines", "1"])

    def answering():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(os.path.join(first.dir, "vpsim.ctl"))
            s.sendall(b"lines\n")
            return s.makefile("rb").readline() == b"ok 1\n"
        except OSError:
            return False
        finally:
            s.close()
    wait_for(lambda: answering() or p.poll() is not None, timeout=10)
    assert p.poll() is None, p.stderr.read().decode()
    node = Node(os.path.join(first.dir, "vpdsp0"))
    assert node.ioctl(CODEC, ULAW)[0] == 0
    assert len(node.recv()) == 128
    node.close()
    p.terminate()
    assert p.wait(timeout=10) == 0
    assert not os.path.exists(os.path.join(first.dir, "vpsim.ctl"))
    shutil.rmtree(first.dir, ignore_errors=True)
