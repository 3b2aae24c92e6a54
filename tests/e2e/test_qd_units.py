"""qd's media control units on the DSP simulator: a text-protocol client written here binds
DSP lines and a media gateway into one group, and the voice is checked where it comes out:
what line 0 says reaches the RTP peer of the gateway's channel (a UDP socket here), and what the
peer sends is played on line 1. A GSM unit's voice activity reports, in both builds."""

import math
import os
import select
import socket
import struct
import subprocess
import time

import pytest

from conftest import (QdSession, VpsimControl, alaw_decode, alaw_encode, binary, listening, log_file,
                      needs_isolation, power, qd_env, wait_for)


class Unit:
    """A client of one control unit: 2-byte little-endian length, then the command text."""

    def __init__(self, n):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.connect(f"/tmp/.qd_cli{n}")

    def say(self, *commands):
        for c in commands:
            self.s.sendall(struct.pack("<H", len(c)) + c.encode())

    def reports(self, timeout):
        """The bare report text that arrives within timeout seconds."""
        text = b""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            r, _, _ = select.select([self.s], [], [], end - time.monotonic())
            if not r:
                break
            chunk = self.s.recv(256)
            if not chunk:
                break
            text += chunk
        return text.decode()


class Session(QdSession):
    def open(self, cid, peer_port):
        body = (struct.pack("<IIB", cid, 0, 3) + bytes(12) + socket.inet_aton("127.0.0.1") +
                struct.pack(">H", peer_port) + bytes(6))
        r = self.ask(b"\x03" + body)
        assert r[0] == 4, r
        local_port = struct.unpack_from(">H", r, 1 + 13)[0]
        assert self.ask(b"\x07" + struct.pack("<IB", cid, 1)) == b"\x08"
        return local_port


@pytest.fixture
def setup(procs, tmp_path):
    subprocess.run(["ip", "route", "add", "127.0.0.0/8", "dev", "lo"], capture_output=True)

    def start(prog="qd", *args):
        sim = VpsimControl(procs)
        err = log_file(tmp_path / f"{prog}.err")
        p = procs.start([binary("qd", "main", prog), f"--vpdsp-device={sim.dir}/vpdsp", *args],
                        stderr=err, env=qd_env(tmp_path), cwd=tmp_path)
        wait_for(lambda: listening("/tmp/.qd_cli19"), timeout=15)
        err.seek(0)
        text = err.read()
        assert "using audio device: vpdsp" in text, text
        return sim, p
    return start


def rtp_stream(sock, count, timeout=10):
    got = []
    end = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < end:
        r, _, _ = select.select([sock], [], [], end - time.monotonic())
        if r:
            got.append(sock.recv(2048))
    return got


def send_tone_heard_on_line(sim, rec, peer, local, ssrc):
    """Sends 3 s of a 600 Hz tone in A-law RTP (one packet each 20 ms, marker on the first) from
    peer to qd's port local; vpsim's recording rec of DSP line 1 must hold the tone."""
    tone = [int(8000 * math.sin(2 * math.pi * 600 * n / 8000)) for n in range(160 * 150)]
    for i in range(150):
        payload = bytes(alaw_encode(s) for s in tone[160 * i:160 * i + 160])
        hdr = struct.pack(">BBHII", 0x80, 8 | (0x80 if i == 0 else 0), i, 160 * i, ssrc)
        peer.sendto(hdr + payload, ("127.0.0.1", local))
        time.sleep(0.02)
    wait_for(lambda: os.path.getsize(rec) >= 44 + 2 * 160 * 100, timeout=10)
    assert sim.ctl("record 1 stop") == "ok"
    data = open(rec, "rb").read()[44:]
    pcm = struct.unpack(f"<{len(data) // 2}h", data[:len(data) // 2 * 2])
    loud = [x for x in pcm if x != 0]
    assert len(loud) >= 160 * 80
    assert power(loud[800:], 600) > 0.5


@needs_isolation
def test_group_carries_voice_between_dsp_lines_and_rtp(setup, tmp_path):
    sim, qd = setup()
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    session = Session()
    local = session.open(1, peer.getsockname()[1])

    # Line 0 speaks a tone; a PTT unit reads it and a gateway unit writes it as RTP.
    assert sim.ctl("play 0 tone:1000") == "ok"
    reader = Unit(1)
    reader.say("group=1", "type=PTT", "hw=0", "codec=alaw", "opt=READ")
    writer = Unit(2)
    writer.say("group=1", "type=SFCLI", "protocal_sock=/tmp/qd0", "opt=WRITE")
    packets = [p for p in rtp_stream(peer, 60) if p[1] & 0x7F == 8]
    assert len(packets) >= 40, len(packets)
    seqs = [struct.unpack_from(">H", p, 2)[0] for p in packets]
    assert all((b - a) & 0xFFFF == 1 for a, b in zip(seqs, seqs[1:]))
    # 20 ms of A-law each: 160 bytes, and the timestamp steps by 160.
    stamps = [struct.unpack_from(">I", p, 4)[0] for p in packets]
    assert all(len(p) == 12 + 160 for p in packets)
    assert all((b - a) & 0xFFFFFFFF == 160 for a, b in zip(stamps, stamps[1:]))
    assert len({p[8:12] for p in packets}) == 1
    samples = [alaw_decode(b) for p in packets[5:] for b in p[12:]]
    assert power(samples, 1000) > 0.5
    reader.say("opt=PAUSE")
    writer.say("opt=PAUSE")

    # The peer's tone, read by a gateway unit, is played by a PTT unit on line 1.
    rec = os.path.join(sim.dir, "line1.wav")
    assert sim.ctl(f"record 1 {rec}") == "ok"
    player = Unit(3)
    player.say("group=1", "type=PTT", "hw=1", "opt=WRITE")
    listener = Unit(4)
    listener.say("group=1", "type=SFCLI", "protocal_sock=/tmp/qd0", "opt=READ")
    time.sleep(0.2)  # the commands are taken before the first packet
    send_tone_heard_on_line(sim, rec, peer, local, 0x1234)
    assert qd.poll() is None


@needs_isolation
@pytest.mark.parametrize("prog,threshold", [
    ("qd", []),                          # 16 samples, a window sum of 18905
    ("qd2", ["--vad_thr_p=300000"]),     # 130 samples, the threshold as given
])
def test_vad_reports_speech_then_silence(setup, tmp_path, prog, threshold):
    sim, qd = setup(prog, "--vad_active_exp=400", *threshold)
    gsm = Unit(5)
    gsm.say("group=2", "type=GSM", "hw=0", "codec=alaw", "opt=VADDETECT")
    assert gsm.reports(0.5) == ""  # silence: no report
    assert sim.ctl("play 0 tone:800") == "ok"
    assert gsm.reports(2).startswith("VAD=1")
    assert sim.ctl("play 0 silence") == "ok"
    text = gsm.reports(3)
    assert text == "VAD=0", text
    assert qd.poll() is None


@needs_isolation
def test_network_audio_reaches_the_file_device_through_a_writing_unit(procs, tmp_path):
    # The file device plays at its own pace, asking the writing unit for each packet.
    subprocess.run(["ip", "route", "add", "127.0.0.0/8", "dev", "lo"], capture_output=True)
    env = qd_env(tmp_path)
    env["AUFILE"] = str(tmp_path / "no-file.pcm")
    env["AUFILEPAT"] = str(tmp_path / "played-%d.raw")
    err = log_file(tmp_path / "qd.err")
    qd = procs.start([binary("qd", "main", "qd"), "--audio=file"], stderr=err, env=env,
                     cwd=tmp_path)
    wait_for(lambda: listening("/tmp/.qd_cli19"), timeout=15)
    played = tmp_path / "played-0.raw"
    player = Unit(1)
    player.say("group=1", "type=PTT", "hw=0", "codec=alaw", "opt=WRITE")
    wait_for(played.exists, timeout=10)  # the device channel is open for playing
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    session = Session()
    local = session.open(1, peer.getsockname()[1])
    listener = Unit(2)
    listener.say("group=1", "type=SFCLI", "protocal_sock=/tmp/qd0", "opt=READ")

    def reading():
        err.seek(0)
        return "MCU /tmp/.qd_cli2: type: 3: request read" in err.read()
    wait_for(reading, timeout=10)

    # 100 packets of a sweep, each one different, a little faster than they are played.
    sweep = [int(9000 * math.sin(2 * math.pi * (200 + 3 * n / 160) * n / 8000))
             for n in range(160 * 100)]
    payloads = [bytes(alaw_encode(s) for s in sweep[160 * i:160 * i + 160]) for i in range(100)]
    for i, pl in enumerate(payloads):
        peer.sendto(struct.pack(">BBHII", 0x80, 8, i, 160 * i, 0x4321) + pl,
                    ("127.0.0.1", local))
        time.sleep(0.012)
    # The first packet of a new source is held back by the sequence check; every later one is
    # played, in order, as 16-bit samples; silence (zeros) before, after and wherever the
    # device found nothing queued.
    want = b"".join(struct.pack("<160h", *(alaw_decode(b) for b in pl)) for pl in payloads[1:])

    def voice():
        data = played.read_bytes()
        blocks = [data[i:i + 160] for i in range(0, len(data) - len(data) % 160, 160)]
        v = b"".join(b for b in blocks if any(b))
        return v if len(v) >= len(want) else None
    assert wait_for(voice, timeout=10) == want
    assert qd.poll() is None
