"""qd's STUN transport behind a NAT router: qd runs in a LAN namespace whose router namespace
masquerades toward a WAN (nftables), where a real STUN server (stund) and the far peer live.
The address qd advertises for a call is the mapping STUN found: the router's outside address.
A call toward a new peer first sends it the 2-byte probes; a packet from the peer ends them."""

import os
import select
import shutil
import socket
import struct
import subprocess
import time

import pytest

from conftest import QdSession, binary, listening, needs_isolation, qd_unit, wait_for

ROUTER_OUT = "198.51.100.254"
STUN_IP, STUN_ALT = "198.51.100.1", "198.51.100.2"
PEER_IP = "198.51.100.3"  # not the STUN server's address: its datagrams are no media


def sh(*cmd, ns=None):
    full = (["ip", "netns", "exec", ns] if ns else []) + list(cmd)
    subprocess.run(full, check=True, capture_output=True, text=True)


def build_nat():
    """The test's own namespace is the WAN; namespaces gw-router and gw-lan are made here."""
    for n in ("gw-router", "gw-lan"):
        subprocess.run(["ip", "netns", "del", n], capture_output=True)
        sh("ip", "netns", "add", n)
    sh("ip", "link", "add", "wan0", "type", "veth", "peer", "name", "rwan")
    sh("ip", "link", "set", "rwan", "netns", "gw-router")
    sh("ip", "addr", "add", f"{STUN_IP}/24", "dev", "wan0")
    sh("ip", "addr", "add", f"{STUN_ALT}/24", "dev", "wan0")
    sh("ip", "addr", "add", f"{PEER_IP}/24", "dev", "wan0")
    sh("ip", "link", "set", "wan0", "up")
    sh("ip", "link", "add", "rlan", "netns", "gw-router", "type", "veth", "peer", "name",
       "lan0", "netns", "gw-lan")
    sh("ip", "addr", "add", f"{ROUTER_OUT}/24", "dev", "rwan", ns="gw-router")
    sh("ip", "addr", "add", "192.168.50.1/24", "dev", "rlan", ns="gw-router")
    for dev in ("rwan", "rlan", "lo"):
        sh("ip", "link", "set", dev, "up", ns="gw-router")
    sh("sysctl", "-w", "net.ipv4.ip_forward=1", ns="gw-router")
    sh("ip", "addr", "add", "192.168.50.2/24", "dev", "lan0", ns="gw-lan")
    sh("ip", "link", "set", "lan0", "up", ns="gw-lan")
    sh("ip", "link", "set", "lo", "up", ns="gw-lan")
    sh("ip", "route", "add", "default", "via", "192.168.50.1", ns="gw-lan")
    sh("nft", "add table ip nat", ns="gw-router")
    sh("nft", "add chain ip nat post { type nat hook postrouting priority 100 ; }", ns="gw-router")
    sh("nft", "add rule ip nat post oifname rwan masquerade", ns="gw-router")


def nat_available():
    return shutil.which("nft") and shutil.which("stund") and os.geteuid() == 0


@needs_isolation
@pytest.mark.skipif(not nat_available(), reason="needs nft, stund and root")
def test_mapped_address_is_the_routers_outside_address(procs, tmp_path):
    build_nat()
    procs.start(["stund", "-h", STUN_IP, "-a", STUN_ALT], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind((PEER_IP, 0))
    env = dict(os.environ, SYSCFG_DB=str(tmp_path / "store.db"),
               SYSCFG_DEFAULTS=str(tmp_path / "none"), HOME=str(tmp_path))
    err = tmp_path / "qd.err"
    qd = procs.start(["ip", "netns", "exec", "gw-lan", binary("qd", "main", "qd"),
                      "--audio=dummy", "--transport=stun", f"--stun-server={STUN_IP}",
                      "--channels=1"], env=env, cwd=tmp_path,
                     stdout=open(tmp_path / "qd.out", "w"), stderr=open(err, "w"))
    wait_for(lambda: listening("/tmp/.qd_cli19"), timeout=30)
    s = QdSession("/tmp/qd0")
    body = (struct.pack("<IIB", 1, 0, 3) + bytes(12) + socket.inet_aton(PEER_IP) +
            struct.pack(">H", peer.getsockname()[1]) + bytes(6))
    r = s.ask(b"\x03" + body)
    assert r[0] == 4, r
    advertised = (socket.inet_ntoa(r[10:14]), struct.unpack_from(">H", r, 14)[0])
    assert advertised[0] == ROUTER_OUT, advertised
    # The probes toward the new peer come from the same mapping.
    probes = []
    end = time.monotonic() + 5
    while time.monotonic() < end and len(probes) < 3:
        ready, _, _ = select.select([peer], [], [], 0.5)
        if ready:
            data, src = peer.recvfrom(2048)
            if data == b"ha":
                probes.append(src)
    assert len(probes) >= 3, probes
    assert all(p == advertised for p in probes), (probes, advertised)
    # A packet from the peer to the advertised address passes the NAT and ends the probing.
    assert s.ask(b"\x07" + struct.pack("<IB", 1, 1)) == b"\x08"
    # A control unit reads the channel's media, so that the channel receives.
    unit = qd_unit("/tmp/.qd_cli1", "group=1", "type=SFCLI", "codec=alaw",
                   "protocal_sock=/tmp/qd0", "opt=READ")
    time.sleep(0.2)
    peer.sendto(struct.pack(">BBHII", 0x80, 8, 1, 160, 0xABCD) + bytes(160), advertised)
    wait_for(lambda: "stop rtp try send timer" in err.read_text(errors="replace"), timeout=5)
    assert qd.poll() is None
    unit.close()
    s.close()


@needs_isolation
def test_a_silent_server_gets_ten_requests_per_socket_and_leaves_nothing_to_advertise(
        procs, tmp_path):
    """Start-up asks 300 ms apart, ten times for each socket of each session, also while junk
    arrives; a socket that got no answer has no public address, so a channel cannot be opened
    with it."""
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    env = dict(os.environ, SYSCFG_DB=str(tmp_path / "store.db"),
               SYSCFG_DEFAULTS=str(tmp_path / "none"), HOME=str(tmp_path))
    err = tmp_path / "qd.err"
    qd = procs.start([binary("qd", "main", "qd"), "--audio=dummy", "--transport=stun",
                      "--stun-server=127.0.0.1:%d" % silent.getsockname()[1], "--channels=1"],
                     env=env, cwd=tmp_path, stdout=open(tmp_path / "qd.out", "w"),
                     stderr=open(err, "w"))
    arrivals = {}
    end = time.monotonic() + 15
    while time.monotonic() < end and sum(len(v) for v in arrivals.values()) < 20:
        ready, _, _ = select.select([silent], [], [], 0.5)
        if ready:
            data, src = silent.recvfrom(2048)
            assert struct.unpack(">H", data[:2])[0] == 0x0001  # Binding Request
            arrivals.setdefault(src, []).append(time.monotonic())
            # Junk from the server's port that answers nothing.
            silent.sendto(b"\x01\x01\x00\x00" + bytes(16), src)
            silent.sendto(b"junk", src)
    assert sorted(len(v) for v in arrivals.values()) == [10, 10], arrivals
    for times in arrivals.values():
        gaps = [b - a for a, b in zip(times, times[1:])]
        assert all(0.25 < g < 0.6 for g in gaps), gaps
    wait_for(lambda: listening("/tmp/.qd_cli19"), timeout=30)
    s = QdSession("/tmp/qd0")
    body = (struct.pack("<IIB", 1, 0, 3) + bytes(12) + socket.inet_aton("192.0.2.5") +
            struct.pack(">H", 5004) + bytes(6))
    r = s.ask(b"\x03" + body)
    assert r[0] == 0, r  # refused: nothing to advertise
    assert qd.poll() is None
    s.close()
