"""The file audio device driven by a small probe: a sox-made tone played from AUFILE comes out
as an RTP stream that tshark dissects, and RTP sent to it lands in the AUFILEPAT file as the
Debian tools (sox, untoast) decode the same payloads."""

import os
import socket
import struct
import subprocess
import time

import pytest

from conftest import binary, wait_for

PROBE = ("tests", "qdaudio", "qdaudio_probe")
CODECS = {"alaw": 8, "ulaw": 0, "gsm": 3}


def have(tool):
    return subprocess.call(["sh", "-c", f"command -v {tool} >/dev/null"]) == 0


needs_tools = pytest.mark.skipif(not (have("sox") and have("tshark") and have("toast")),
                                 reason="sox, tshark or libgsm-tools missing")


def write_pcap(path, port, packets):
    """Raw-IP pcap of UDP datagrams from 127.0.0.1:5004 to 127.0.0.1:port."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))
        for i, (t, data) in enumerate(packets):
            udp = struct.pack(">HHHH", 5004, port, 8 + len(data), 0) + data
            ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), i & 0xFFFF, 0, 64, 17, 0,
                             socket.inet_aton("127.0.0.1"), socket.inet_aton("127.0.0.1"))
            rec = ip + udp
            f.write(struct.pack("<IIII", int(t), int((t % 1) * 1e6), len(rec), len(rec)))
            f.write(rec)


def tshark_rtp(pcap, port):
    out = subprocess.run(
        ["tshark", "-n", "-r", pcap, "-d", f"udp.port=={port},rtp", "-T", "fields",
         "-e", "rtp.p_type", "-e", "rtp.seq", "-e", "rtp.timestamp", "-e", "rtp.marker",
         "-e", "_ws.malformed", "-e", "_ws.expert.severity"],
        check=True, capture_output=True, text=True).stdout
    return [line.split("\t") for line in out.splitlines()]


@needs_tools
def test_tone_from_aufile_is_an_rtp_stream(procs, tmp_path):
    tone = tmp_path / "tone.raw"
    subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-e", "signed", "-b", "16", "-L",
                    "-t", "raw", str(tone), "synth", "3", "sine", "300-3000", "vol", "0.8"],
                   check=True)
    streams = {}
    for name in CODECS:
        rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rx.bind(("127.0.0.1", 0))
        rx.setblocking(False)
        env = dict(os.environ, AUFILE=str(tone))
        p = procs.start([binary(*PROBE), "--device", "file", "--codec", name, "--send",
                         f"127.0.0.1:{rx.getsockname()[1]}", "--seconds", "10.2"], env=env)
        streams[name] = (rx, p, [])
    deadline = time.monotonic() + 30
    while any(p.poll() is None for _, p, _ in streams.values()) and time.monotonic() < deadline:
        for rx, _, got in streams.values():
            try:
                while True:
                    got.append((time.time(), rx.recv(2048)))
            except BlockingIOError:
                pass
        time.sleep(0.005)
    for name, (rx, p, got) in streams.items():
        assert p.wait(timeout=5) == 0, p.stderr.read()
        try:
            while True:
                got.append((time.time(), rx.recv(2048)))
        except BlockingIOError:
            pass
        pcap = tmp_path / f"{name}.pcap"
        port = rx.getsockname()[1]
        write_pcap(pcap, port, got)
        rows = tshark_rtp(str(pcap), port)
        # 10 s of 20 ms packets, all voice: none suppressed.
        assert len(rows) >= 495, (name, len(rows))
        pts = {r[0] for r in rows}
        assert pts == {str(CODECS[name])}, (name, pts)
        assert not any(r[4] for r in rows), "malformed"
        seqs = [int(r[1]) for r in rows]
        tss = [int(r[2]) for r in rows]
        assert all((b - a) & 0xFFFF == 1 for a, b in zip(seqs, seqs[1:])), name
        assert all((b - a) & 0xFFFFFFFF == 160 for a, b in zip(tss, tss[1:])), name
        markers = [r[3] in ("1", "True") for r in rows]
        # GSM marks its first packet; a G.711 stream of voice carries no marker.
        assert markers[0] == (name == "gsm"), name
        assert not any(markers[1:]), name
        # Paced by the device's clock, not faster than real time.
        assert got[-1][0] - got[0][0] > 9.5, name
        lens = {len(d) for _, d in got}
        assert lens == {12 + (33 if name == "gsm" else 160)}, (name, lens)


def rtp(pt, seq, ts, payload):
    return struct.pack(">BBHII", 0x80, pt, seq, ts, 0x1234) + payload


@needs_tools
@pytest.mark.parametrize("name", list(CODECS))
def test_what_is_played_lands_in_aufilepat(procs, tmp_path, name):
    tone = tmp_path / "tone.raw"
    subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-e", "signed", "-b", "16", "-L",
                    "-t", "raw", str(tone), "synth", "1", "sine", "500", "vol", "0.6"],
                   check=True)
    pcm = tone.read_bytes()
    # Payloads made by the Debian tools from the same tone.
    if name == "gsm":
        frames = subprocess.run(["toast", "-l", "-c", str(tone)], check=True,
                                capture_output=True).stdout
        payloads = [frames[i:i + 33] for i in range(0, len(frames), 33)]
        ref = subprocess.run(["untoast", "-l", "-c"], input=frames, check=True,
                             capture_output=True).stdout
    else:
        enc = "a-law" if name == "alaw" else "u-law"
        law = subprocess.run(["sox", "-D", "-t", "raw", "-r", "8000", "-c", "1", "-e", "signed",
                              "-b", "16", "-L", str(tone), "-t", "raw", "-e", enc, "-b", "8", "-"],
                             check=True, capture_output=True).stdout
        payloads = [law[i:i + 160] for i in range(0, len(law), 160)]
        ref = subprocess.run(["sox", "-t", "raw", "-r", "8000", "-c", "1", "-e", enc, "-b", "8",
                              "-", "-t", "raw", "-e", "signed", "-b", "16", "-L", "-"],
                             input=law, check=True, capture_output=True).stdout
    assert len(payloads) == 50 and len(ref) == len(pcm)

    port_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    port_sock.bind(("127.0.0.1", 0))
    port = port_sock.getsockname()[1]
    port_sock.close()
    out_pattern = tmp_path / "played-%d.raw"
    env = dict(os.environ, AUFILEPAT=str(out_pattern), AUFILE=str(tmp_path / "none"))
    p = procs.start([binary(*PROBE), "--device", "file", "--codec", name, "--recv", str(port),
                     "--seconds", "2.5"], env=env)
    wait_for(lambda: p.stdout.readline().startswith(b"ready"), timeout=10)
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for k, pl in enumerate(payloads):
        tx.sendto(rtp(CODECS[name], k, 160 * k, pl), ("127.0.0.1", port))
        time.sleep(0.01)  # faster than the device plays: they queue up
    assert p.wait(timeout=10) == 0, p.stderr.read()
    played = (tmp_path / "played-0.raw").read_bytes()
    # Silence (written in blocks of 10 or 20 ms) before the first packet, after the last and
    # wherever a packet came late; the packets' samples in order between.
    blocks = [played[i:i + 160] for i in range(0, len(played), 160)]
    voice = [b for b in blocks if any(b)]
    assert b"".join(voice) == ref
