"""vub's signalling scramblers on the wire: vub registers its number at a SIP agent on the same
port, itself, so that its REGISTER and the 200 that answers it both travel scrambled by the one
scheme switched on, and both must be unscrambled by vub's receive path for the number to end up
registered (the line is told "SVRD0"). On the wire (a capture of loopback) no datagram of the
exchange is plain SIP text."""

import os
import signal
import subprocess
import time

import pytest

from conftest import binary, needs_isolation, wait_for

PORT = 5071

SCHEMES = ["--fast-crypt", "--rc4-crypt", "--et263-crypt", "--vos-crypt", "--avs-crypt",
           "--n2c-crypt", "--ecm-crypt", "--xor-crypt"]

pytestmark = needs_isolation


def payloads(pcap):
    r = subprocess.run(["tshark", "-r", str(pcap), "-Y", f"udp.port=={PORT}", "-T", "fields",
                        "-e", "udp.payload"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return [bytes.fromhex(line.replace(":", "")) for line in r.stdout.split() if line]


@pytest.mark.parametrize("scheme", SCHEMES, ids=[s[2:-6] for s in SCHEMES])
def test_vub_registers_with_itself_through_the_scrambler(procs, tmp_path, vub_lines, scheme):
    pcap = tmp_path / "lo.pcap"
    cap = procs.start(["dumpcap", "-q", "-i", "lo", "-f", f"udp port {PORT}", "-w", str(pcap)],
                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wait_for(lambda: pcap.exists() and pcap.stat().st_size > 0, timeout=10)
    env = dict(os.environ, SYSCFG_DB=str(tmp_path / "syscfg.db"),
               SYSCFG_DEFAULTS=str(tmp_path / "defaults"))
    vub = procs.start([binary("vub", "vub"), "-s", f"127.0.0.1:{PORT}", "--lport", str(PORT),
                       "--domain", "example.org", "-u", "1001", "-l", "1001", "-p", "pw",
                       "-e", "300", scheme], env=env, stdout=open(tmp_path / "vub.out", "w"),
                      stderr=subprocess.STDOUT)
    vub_lines.wait_word("SVRD0", timeout=15)
    assert vub.poll() is None
    time.sleep(0.2)
    cap.send_signal(signal.SIGINT)
    cap.wait(timeout=10)
    seen = payloads(pcap)
    assert len(seen) >= 2, len(seen)  # the REGISTER and its answer at least
    for p in seen:
        assert not p.startswith(b"REGISTER") and not p.startswith(b"SIP/2.0"), p[:40]
