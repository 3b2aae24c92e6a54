"""vub's signalling scramblers on the wire: vub registers its number at a SIP agent on the same
port, itself, so that its REGISTER and the 200 that answers it both travel scrambled by the one
scheme switched on, and both must be unscrambled by vub's receive path for the number to end up
registered (the line is told "SVRD0"). On the wire (a capture of loopback) no datagram of the
exchange is plain SIP text."""

import os
import signal
import socket
import struct
import subprocess
import time

import pytest

from conftest import binary, needs_isolation, wait_for

PORT = 5071
MARKER = b"capture-marker"

SCHEMES = ["--fast-crypt", "--rc4-crypt", "--et263-crypt", "--vos-crypt", "--avs-crypt",
           "--n2c-crypt", "--ecm-crypt", "--xor-crypt"]

pytestmark = needs_isolation


def payloads(pcap):
    """UDP payloads to or from PORT in a classic pcap of loopback (Ethernet frames), read here
    rather than by a dissector that might claim scrambled bytes as some protocol."""
    data = pcap.read_bytes()
    out = []
    at = 24
    while at + 16 <= len(data):
        caplen = struct.unpack_from("<I", data, at + 8)[0]
        frame = data[at + 16:at + 16 + caplen]
        at += 16 + caplen
        if len(frame) < 14 + 20 + 8 or frame[12:14] != b"\x08\x00" or frame[23] != 17:
            continue
        ihl = (frame[14] & 0x0F) * 4
        udp = frame[14 + ihl:]
        sport, dport, length = struct.unpack_from(">HHH", udp, 0)
        if PORT in (sport, dport):
            out.append(udp[8:length])
    return out


@pytest.mark.parametrize("scheme", SCHEMES, ids=[s[2:-6] for s in SCHEMES])
def test_vub_registers_with_itself_through_the_scrambler(procs, tmp_path, vub_lines, scheme):
    pcap = tmp_path / "lo.pcap"
    cap = procs.start(["dumpcap", "-q", "-P", "-i", "lo", "-f", f"udp port {PORT}", "-w", str(pcap)],
                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wait_for(lambda: pcap.exists() and pcap.stat().st_size > 0, timeout=10)
    # The capture runs once it holds a marker sent to the port before vub starts.
    marker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def marker_seen():
        marker.sendto(MARKER, ("127.0.0.1", PORT))
        time.sleep(0.1)
        return MARKER in payloads(pcap)

    wait_for(marker_seen, timeout=10)
    marker.close()
    env = dict(os.environ, SYSCFG_DB=str(tmp_path / "syscfg.db"),
               SYSCFG_DEFAULTS=str(tmp_path / "defaults"))
    vub = procs.start([binary("vub", "vub"), "-s", f"127.0.0.1:{PORT}", "--lport", str(PORT),
                       "--domain", "example.org", "-u", "1001", "-l", "1001", "-p", "pw",
                       "-e", "300", scheme], env=env, stdout=open(tmp_path / "vub.out", "w"),
                      stderr=subprocess.STDOUT)
    vub_lines.wait_word("SVRD0", timeout=15)
    assert vub.poll() is None
    # The REGISTER and its answer at least, once the capture has written them.
    wait_for(lambda: len([p for p in payloads(pcap) if p != MARKER]) >= 2, timeout=10)
    cap.send_signal(signal.SIGINT)
    cap.wait(timeout=10)
    seen = [p for p in payloads(pcap) if p != MARKER]
    for p in seen:
        assert not p.startswith(b"REGISTER") and not p.startswith(b"SIP/2.0"), p[:40]
