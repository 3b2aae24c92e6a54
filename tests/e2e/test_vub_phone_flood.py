"""vub itself under floods in the test's own network namespace: 20 000 hostile datagrams
(garbage, truncated and over-long SIP, bad Content-Length, bad STUN) through its spam and STUN
filters, parser, NAT rewrite, resend and re-receive lists, and 40 000 INFO requests with
distinct branches, each of which makes a server transaction. vub keeps answering OPTIONS with
its Allow text, its memory stays flat (live server transactions are bounded) and it never
crashes. A SIP port that is taken is reported."""

import os
import random
import socket
import struct
import subprocess
import time

from conftest import binary, needs_isolation, wait_for

pytestmark = needs_isolation

PORT = 25100

SIP = ("INVITE sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK{n}\r\n"
       "From: <sip:a@h>;tag={n}\r\nTo: <sip:1001@h>\r\nCall-ID: {n}@h\r\nCSeq: 1 INVITE\r\n"
       "Content-Length: {cl}\r\n\r\n{body}")


def vub_env(tmp_path):
    (tmp_path / "defaults").write_text("")
    env = dict(os.environ)
    env["SYSCFG_DB"] = str(tmp_path / "syscfg.db")
    env["SYSCFG_DEFAULTS"] = str(tmp_path / "defaults")
    # Under the address sanitizer a small quarantine keeps freed memory from counting as growth.
    env["ASAN_OPTIONS"] = "quarantine_size_mb=1:" + env.get("ASAN_OPTIONS", "")
    return env


def start_vub(procs, tmp_path, port, log):
    """vub with one account whose registrar (a socket of the test) never answers."""
    registrar = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    registrar.bind(("127.0.0.1", 0))
    p = procs.start([binary("vub", "vub"), "-s", f"127.0.0.1:{registrar.getsockname()[1]}",
                     "--domain", "example.org", "--lport", port, "-u", "1001", "-e", "3600"],
                    env=vub_env(tmp_path), stdout=log, stderr=subprocess.STDOUT)
    return p, registrar


def options(sock, n):
    return (f"OPTIONS sip:1001@127.0.0.1:{PORT} SIP/2.0\r\n"
            f"Via: SIP/2.0/UDP 127.0.0.1:{sock.getsockname()[1]};branch=z9hG4bKo{n}\r\n"
            f"From: <sip:probe@h>;tag=p{n}\r\nTo: <sip:1001@example.org>\r\nCall-ID: opt{n}@h\r\n"
            f"CSeq: {n} OPTIONS\r\nContent-Length: 0\r\n\r\n").encode()


def answers_options(n):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(0.3)
    try:
        for k in range(20):
            s.sendto(options(s, n * 100 + k), ("127.0.0.1", PORT))
            deadline = time.monotonic() + 0.3
            while time.monotonic() < deadline:
                try:
                    data = s.recv(65535).decode(errors="replace")
                except socket.timeout:
                    break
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


def info(port, i):
    return (f"INFO sip:1001@127.0.0.1:{PORT} SIP/2.0\r\n"
            f"Via: SIP/2.0/UDP 127.0.0.1:{port};branch=z9hG4bKflood{i}\r\n"
            f"From: <sip:flood@h>;tag=f{i}\r\nTo: <sip:1001@example.org>\r\n"
            f"Call-ID: flood{i}@h\r\nCSeq: 1 INFO\r\nContent-Length: 0\r\n\r\n").encode()


def ready(tmp_path, procs):
    log = open(tmp_path / "vub.log", "w")
    vub, registrar = start_vub(procs, tmp_path, PORT, log)
    assert wait_for(lambda: answers_options(0) or vub.poll() is not None, timeout=15)
    assert vub.poll() is None, (tmp_path / "vub.log").read_text()
    return vub, registrar


def test_hostile_flood_keeps_answering(procs, tmp_path, vub_lines):
    vub, registrar = ready(tmp_path, procs)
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
            assert vub.poll() is None
            if i == 4999:
                start_rss = rss_kb(vub.pid)
    s.close()
    assert answers_options(20001)
    assert vub.poll() is None
    # Flat: the lists are bounded, so the last 15 000 datagrams add (almost) nothing.
    assert rss_kb(vub.pid) - start_rss < 4096
    registrar.close()


def test_request_flood_leaves_memory_where_it_was(procs, tmp_path, vub_lines):
    vub, registrar = ready(tmp_path, procs)
    start_rss = rss_kb(vub.pid)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s.setblocking(False)
    port = s.getsockname()[1]
    answered = 0

    def collect(target, wait):
        """Reads answers until target have come or wait seconds have passed."""
        nonlocal answered
        deadline = time.monotonic() + wait
        while answered < target and time.monotonic() < deadline:
            try:
                data = s.recv(65535)
            except BlockingIOError:
                time.sleep(0.001)
                continue
            if data.startswith(b"SIP/2.0 "):
                answered += 1

    # At most 64 requests unanswered at a time, so that vub takes (nearly) every one however
    # fast it runs rather than the kernel dropping them; each one makes a server transaction.
    # A request whose answer has not come within half a second counts as lost.
    bound_rss = None
    deadline = time.monotonic() + 240
    sent = lost = 0
    while sent < 40000:
        assert time.monotonic() < deadline, f"flood not sent in time ({sent} sent)"
        while sent < 40000 and sent - answered - lost < 64:
            s.sendto(info(port, sent), ("127.0.0.1", PORT))
            sent += 1
            if sent % 5000 == 0:
                assert answers_options(sent), f"no OPTIONS answer after {sent} requests"
                assert vub.poll() is None
                if sent == 5000:
                    bound_rss = rss_kb(vub.pid)
        collect(sent - lost - 32, 0.5)
        if sent - answered - lost >= 64:
            lost = sent - answered
    collect(sent, 2.0)
    s.close()
    assert answered >= 30000, answered
    assert answers_options(40001)
    assert vub.poll() is None
    # Without a bound each answered request would stay for 64 x T1: tens of megabytes. The
    # address sanitizer's allocator keeps more for itself, so there only the flatness counts.
    end_rss = rss_kb(vub.pid)
    assert end_rss - bound_rss < 4096, f"RSS grew by {end_rss - bound_rss} kB after the bound"
    sanitized = "libasan" in open(f"/proc/{vub.pid}/maps").read()
    if not sanitized:
        assert end_rss - start_rss < 4096, f"RSS grew by {end_rss - start_rss} kB"
    registrar.close()


def test_taken_port_is_reported(procs, tmp_path, vub_lines):
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("0.0.0.0", PORT + 1))
    log_path = tmp_path / "vub.log"
    log = open(log_path, "w")
    vub, registrar = start_vub(procs, tmp_path, PORT + 1, log)
    text = f"cannot open SIP socket on port {PORT + 1}"
    assert wait_for(lambda: text in log_path.read_text(), timeout=10), log_path.read_text()
    holder.close()
    registrar.close()
