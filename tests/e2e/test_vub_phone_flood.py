"""The SIP receive path (spam and STUN filters, parser, NAT rewrite, resend and re-receive
lists) under a flood of 20 000 hostile datagrams in the test's own network namespace: garbage,
truncated and over-long SIP, bad Content-Length, bad STUN. It keeps answering OPTIONS with the
Allow text, its memory stays flat and it never crashes. A SIP port that is taken is reported."""

import os
import random
import socket
import struct
import subprocess

from conftest import binary, needs_isolation, wait_for

pytestmark = needs_isolation

PORT = 25100

SIP = ("INVITE sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK{n}\r\n"
       "From: <sip:a@h>;tag={n}\r\nTo: <sip:1001@h>\r\nCall-ID: {n}@h\r\nCSeq: 1 INVITE\r\n"
       "Content-Length: {cl}\r\n\r\n{body}")


def options(sock, n):
    return (f"OPTIONS sip:vub@127.0.0.1 SIP/2.0\r\n"
            f"Via: SIP/2.0/UDP 127.0.0.1:{sock.getsockname()[1]};branch=z9hG4bKo{n}\r\n"
            f"From: <sip:probe@h>;tag=p{n}\r\nTo: <sip:vub@h>\r\nCall-ID: opt{n}@h\r\n"
            f"CSeq: {n} OPTIONS\r\nContent-Length: 0\r\n\r\n").encode()


def answers_options(n):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(0.3)
    try:
        for _ in range(20):
            s.sendto(options(s, n), ("127.0.0.1", PORT))
            try:
                data = s.recv(65535).decode(errors="replace")
            except socket.timeout:
                continue
            if data.startswith("SIP/2.0 200") and "Allow: INVITE, ACK, BYE" in data:
                return True
        return False
    finally:
        s.close()


def rss_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def hostile(rng, i):
    kind = i % 6
    if kind == 0:
        return os.urandom(rng.randint(1, 1400))
    if kind == 1:
        full = SIP.format(n=i, cl=4, body="abcd").encode()
        return full[:rng.randint(1, len(full) - 1)]
    if kind == 2:
        return SIP.format(n=i, cl=60000, body="x" * 60000).encode()
    if kind == 3:
        cl = rng.choice(["-1", "99999999999", "abc", "10", ""])
        return SIP.format(n=i, cl=cl, body="short").encode()
    if kind == 4:
        length = rng.choice([0, 8, 200, 65535])
        return struct.pack(">HH", 0x0101, length) + os.urandom(16) + os.urandom(rng.randint(0, 40))
    return SIP.format(n=i % 50, cl=0, body="").encode()  # repeated INVITEs


def test_flood_keeps_answering(procs):
    # Under the address sanitizer a small quarantine keeps freed memory from counting as growth.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = "quarantine_size_mb=1:" + env.get("ASAN_OPTIONS", "")
    p = procs.start([binary("tests", "vubphone", "vubphone_recvloop"), PORT],
                    stderr=subprocess.DEVNULL, env=env)
    assert p.stdout.readline().strip() == b"READY"
    assert answers_options(0)
    rng = random.Random(8)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    start_rss = None
    for i in range(20000):
        try:
            s.sendto(hostile(rng, i), ("127.0.0.1", PORT))
        except OSError:
            pass
        if i % 1000 == 999:
            assert answers_options(i), f"no answer after {i + 1} datagrams"
            assert p.poll() is None
            if i == 4999:
                start_rss = rss_kb(p.pid)
    s.close()
    assert answers_options(20001)
    assert p.poll() is None
    # Flat: the lists are bounded, so the last 15 000 datagrams add (almost) nothing.
    assert rss_kb(p.pid) - start_rss < 4096


def test_taken_port_is_reported(procs):
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("127.0.0.1", PORT + 1))
    out = subprocess.run([str(binary("tests", "vubphone", "vubphone_recvloop")), str(PORT + 1)],
                         capture_output=True, text=True, timeout=10)
    holder.close()
    assert out.returncode == 1
    assert f"cannot bind SIP socket 127.0.0.1:{PORT + 1}" in out.stdout
