"""The OSS device on Debian's alsa-oss: libaoss preloaded, an ALSA file plugin in place of the
sound card. The device's three requests must come back unchanged (or it would not start);
the captured bytes go out as RTP and what arrives as RTP is what the card is given."""

import os
import pathlib
import socket
import struct
import subprocess
import time

import pytest

from conftest import binary, wait_for

PROBE = ("tests", "qdaudio", "qdaudio_probe")
LIBAOSS = pathlib.Path("/usr/lib/x86_64-linux-gnu/libaoss.so.0.0.0")


def have(tool):
    return subprocess.call(["sh", "-c", f"command -v {tool} >/dev/null"]) == 0


pytestmark = pytest.mark.skipif(not (LIBAOSS.exists() and have("sox")),
                                reason="alsa-oss or sox missing")


def sox(args, data=None):
    return subprocess.run(["sox"] + args, input=data, check=True, capture_output=True).stdout


def test_capture_and_playback_through_alsa_oss(procs, tmp_path):
    # Capture source: a tone on whole A-law steps of the 13-bit grid, so that sox's encoder
    # (which rounds) and the segment rule (which truncates) agree.
    tone = sox(["-n", "-r", "8000", "-c", "1", "-e", "signed", "-b", "16", "-L", "-t", "raw", "-",
                "synth", "3", "sine", "700", "vol", "0.7"])
    samples = [s & ~7 for s in struct.unpack(f"<{len(tone) // 2}h", tone)]
    infile = tmp_path / "in.raw"
    infile.write_bytes(struct.pack(f"<{len(samples)}h", *samples))
    outfile = tmp_path / "out.raw"
    # Capture from /dev/dsp (ALSA's dsp0), playback to PLAY_DEV /dev/dsp1 (dsp1): each opened
    # once, in its own direction.
    (tmp_path / ".asoundrc").write_text(
        'pcm.dsp0 {\n type file\n slave.pcm "null"\n'
        f' file "{tmp_path / "dsp0.raw"}"\n infile "{infile}"\n format "raw"\n}}\n'
        'pcm.dsp1 {\n type file\n slave.pcm "null"\n'
        f' file "{outfile}"\n format "raw"\n}}\n')
    expected_capture = sox(["-D", "-t", "raw", "-r", "8000", "-c", "1", "-e", "signed", "-b",
                            "16", "-L", str(infile), "-t", "raw", "-e", "a-law", "-b", "8", "-"])

    # What the network sends: 20 packets of another tone, and the samples sox makes of them.
    play_law = sox(["-n", "-r", "8000", "-c", "1", "-t", "raw", "-e", "a-law", "-b", "8", "-",
                    "synth", "0.4", "sine", "400", "vol", "0.5"])
    play_ref = sox(["-t", "raw", "-r", "8000", "-c", "1", "-e", "a-law", "-b", "8", "-", "-t",
                    "raw", "-e", "signed", "-b", "16", "-L", "-"], play_law)

    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind(("127.0.0.1", 0))
    rx.settimeout(5)
    probe_port = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe_port.bind(("127.0.0.1", 0))
    port = probe_port.getsockname()[1]
    probe_port.close()
    env = dict(os.environ, HOME=str(tmp_path), LD_PRELOAD=str(LIBAOSS))
    # In the sanitizer build the preloaded library comes before the sanitizer runtime.
    # In the sanitizer build the preloaded library comes before the sanitizer runtime, and
    # what it leaks is its own.
    env["ASAN_OPTIONS"] = ":".join(
        filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    (tmp_path / "lsan.supp").write_text("leak:libaoss.so\n")
    env["LSAN_OPTIONS"] = ":".join(
        filter(None, [env.get("LSAN_OPTIONS"), f"suppressions={tmp_path / 'lsan.supp'}"]))
    env.pop("RECORD_DEV", None)
    env["PLAY_DEV"] = "/dev/dsp1"
    p = procs.start([binary(*PROBE), "--device", "ossdsp", "--codec", "alaw", "--send",
                     f"127.0.0.1:{rx.getsockname()[1]}", "--recv", str(port), "--seconds", "2"],
                    env=env)
    line = p.stdout.readline()
    assert line.startswith(b"ready audio_dsp gsm alaw ulaw"), (line, p.stderr.read())
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for k in range(len(play_law) // 160):
        pkt = struct.pack(">BBHII", 0x80, 8, k, 160 * k, 7) + play_law[160 * k:160 * (k + 1)]
        tx.sendto(pkt, ("127.0.0.1", port))
        time.sleep(0.01)
    got = []
    deadline = time.monotonic() + 10
    while p.poll() is None and time.monotonic() < deadline:
        try:
            got.append(rx.recv(2048))
        except socket.timeout:
            break
    assert p.wait(timeout=10) == 0, p.stderr.read()
    rx.settimeout(0.2)
    try:
        while True:
            got.append(rx.recv(2048))
    except socket.timeout:
        pass

    # About 2 s of 20 ms packets of the captured file, in order from its start.
    assert len(got) >= 80, len(got)
    assert all(len(g) == 172 and g[1] & 0x7F == 8 for g in got)
    seqs = [struct.unpack(">H", g[2:4])[0] for g in got]
    tss = [struct.unpack(">I", g[4:8])[0] for g in got]
    assert all(b - a == 1 for a, b in zip(seqs, seqs[1:]))
    assert all((b - a) & 0xFFFFFFFF == 160 for a, b in zip(tss, tss[1:]))
    captured = b"".join(g[12:] for g in got)
    assert captured == expected_capture[:len(captured)]

    # The card was given silence and, in order, the samples of every packet.
    played = outfile.read_bytes()
    blocks = [played[i:i + 160] for i in range(0, len(played), 160)]
    voice = b"".join(b for b in blocks if any(b))
    assert voice == play_ref
