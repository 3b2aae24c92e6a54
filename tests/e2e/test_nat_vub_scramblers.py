"""vub's signalling scramblers on the wire: vub registers its number at a SIP agent on the same
port, itself, so that its REGISTER and the 200 that answers it both travel scrambled by the one
scheme switched on, and both must be unscrambled by vub's receive path for the number to end up
registered (the line is told "SVRD0"). On the wire (a capture of loopback) no datagram of the
exchange is plain SIP text."""

import pytest

from conftest import needs_isolation, wait_for
from vubscramble import MARKER, Capture, registered, start_vub

PORT = 5071

SCHEMES = ["--fast-crypt", "--rc4-crypt", "--et263-crypt", "--vos-crypt", "--avs-crypt",
           "--n2c-crypt", "--ecm-crypt", "--xor-crypt"]

pytestmark = needs_isolation


@pytest.mark.parametrize("scheme", SCHEMES, ids=[s[2:-6] for s in SCHEMES])
def test_vub_registers_with_itself_through_the_scrambler(procs, tmp_path, vub_lines, scheme):
    cap = Capture(procs, tmp_path / "lo.pcap", PORT)
    vub = start_vub(procs, tmp_path / "vub.out", "1001", PORT, PORT, [scheme], tmp_path)
    wait_for(lambda: registered(vub_lines.words()), timeout=15)
    assert vub.poll() is None

    def seen():
        return [p for _, _, p in cap.datagrams() if p != MARKER]

    # The REGISTER and its answer at least, once the capture has written them.
    wait_for(lambda: len(seen()) >= 2, timeout=10)
    cap.stop()
    for p in seen():
        assert not p.startswith(b"REGISTER") and not p.startswith(b"SIP/2.0"), p[:40]
