"""The phone's STUN probing against stund in the test's own network namespace: the mapped
address of a real Binding Response is taken, while an RFC 5769 Binding Response and a classic
answer forged with the right transaction id, both from another port, change nothing."""

import shutil
import socket
import struct
import subprocess

import pytest

from conftest import binary, needs_isolation, wait_for

pytestmark = [
    needs_isolation,
    pytest.mark.skipif(shutil.which("stund") is None, reason="stund is not installed"),
]

PROBE_PORT = 26070

# RFC 5769 section 2.2: IPv4 Binding Response (XOR-MAPPED-ADDRESS 192.0.2.1:32853).
RFC5769_RESPONSE = bytes.fromhex(
    "0101003c2112a442b7e7a701bc34d686fa87dfae802200 0b7465737420766563746f7220"
    "00200008 0001a147e112a643"
    "00080014 2b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004 c07d4c96".replace(" ", ""))


def stund_ready():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.2)
    try:
        s.sendto(struct.pack(">HH", 1, 0) + bytes(16), ("127.0.0.1", 3478))
        return s.recv(2048)[:2] == b"\x01\x01"
    except OSError:
        return False
    finally:
        s.close()


def forged(txid: bytes) -> bytes:
    """A classic Binding Response for txid mapping to 6.6.6.6:6666."""
    attr = struct.pack(">HHBBH4s", 1, 8, 0, 1, 6666, bytes([6, 6, 6, 6]))
    return struct.pack(">HH", 0x0101, len(attr)) + txid + attr


def test_mapped_address_only_from_the_server(procs):
    procs.start(["stund", "-h", "127.0.0.1", "-a", "127.0.0.2"])
    wait_for(stund_ready, timeout=10)
    probe = procs.start([binary("tests", "vubphone", "vubphone_stunprobe"), "127.0.0.1", "3478",
                         PROBE_PORT], stdin=subprocess.PIPE, text=True)
    first = probe.stdout.readline().split()
    assert first[0] == "ID"
    txid = bytes.fromhex(first[1])

    evil = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    evil.bind(("127.0.0.1", 0))
    evil.sendto(RFC5769_RESPONSE, ("127.0.0.1", PROBE_PORT))
    evil.sendto(forged(txid), ("127.0.0.1", PROBE_PORT))
    evil.close()

    out, _ = probe.communicate("go\n", timeout=30)
    lines = out.splitlines()
    ignored = [line for line in lines if line.startswith("IGNORED")]
    assert len(ignored) == 2
    assert lines[-1] == f"MAPPED 127.0.0.1:{PROBE_PORT} first=1"
    assert all("6.6.6.6" not in line for line in lines)
