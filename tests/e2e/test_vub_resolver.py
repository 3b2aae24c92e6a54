"""The agent's resolver against real name servers (dnsmasq and unbound) started in the test's own
network namespace: A records, CNAME completion, NXDOMAIN, a silent server among several, the
blocking look-up's time-out."""

import os
import socket
import subprocess
import time

import pytest

from conftest import binary, needs_isolation, wait_for

DNSMASQ_ADDR = "127.0.0.2"
UNBOUND_ADDR = "127.0.0.3"
SILENT_ADDR = "127.0.0.4"


def udp53_ready(addr):
    """True once something answers a DNS query on addr:53."""
    q = bytes.fromhex("abcd01000001000000000000") + b"\x05probe\x04test\x00\x00\x01\x00\x01"
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.2)
    try:
        s.sendto(q, (addr, 53))
        s.recvfrom(512)
        return True
    except OSError:
        return False
    finally:
        s.close()


@pytest.fixture
def servers(procs, tmp_path):
    procs.start(["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                 f"--listen-address={DNSMASQ_ADDR}", "--port=53", "--local=/test/",
                 "--host-record=a.test,10.1.1.1", "--host-record=target.test,10.1.1.2",
                 "--cname=alias.test,target.test", f"--pid-file={tmp_path}/dnsmasq.pid",
                 "--user=root"])
    conf = tmp_path / "unbound.conf"
    conf.write_text(f"""server:
    interface: {UNBOUND_ADDR}
    port: 53
    do-daemonize: no
    chroot: ""
    username: ""
    directory: "{tmp_path}"
    pidfile: ""
    use-syslog: no
    do-ip6: no
    access-control: 127.0.0.0/8 allow
    local-zone: "utest." static
    local-data: "b.utest. A 10.2.2.2"
""")
    procs.start(["unbound", "-d", "-c", str(conf)])
    # A server that takes queries and never answers.
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind((SILENT_ADDR, 53))
    wait_for(lambda: udp53_ready(DNSMASQ_ADDR), timeout=10)
    wait_for(lambda: udp53_ready(UNBOUND_ADDR), timeout=10)
    yield tmp_path
    silent.close()


def resolve(tmp_path, servers, mode, *names, timeout=30):
    conf = tmp_path / "resolv.conf"
    conf.write_text("".join(f"nameserver {s}\n" for s in servers))
    hosts = tmp_path / "hosts"
    hosts.write_text("10.9.9.9 fixed.test\n")
    out = subprocess.run([str(binary("tests", "vubcore", "vubcore_resolve")), str(conf), str(hosts),
                          mode, *names], capture_output=True, text=True, timeout=timeout)
    assert out.returncode == 0, out.stderr
    return dict(line.split(" ", 1) for line in out.stdout.splitlines())


@needs_isolation
def test_async_answers_from_both_servers_with_a_silent_one_first(servers):
    got = resolve(servers, [SILENT_ADDR, DNSMASQ_ADDR, UNBOUND_ADDR], "async",
                  "a.test", "alias.test", "b.utest")
    assert got == {"a.test": "ok 10.1.1.1", "alias.test": "ok 10.1.1.2",
                   "b.utest": "ok 10.2.2.2"}


@needs_isolation
def test_blocking_lookup_nxdomain_and_timeout(servers):
    got = resolve(servers, [DNSMASQ_ADDR], "instant:2", "a.test", "nx.test")
    assert got["a.test"] == "ok 10.1.1.1"
    assert got["nx.test"] == "timeout -"  # an NXDOMAIN answer carries no address
    got = resolve(servers, [SILENT_ADDR], "instant:1", "a.test")
    assert got["a.test"] == "timeout -"
    got = resolve(servers, [UNBOUND_ADDR], "instant:2", "b.utest", "alias.test")
    assert got == {"b.utest": "ok 10.2.2.2", "alias.test": "timeout -"}


# --- a flood through vub ------------------------------------------------------------------------

VUB_PORT = 25340


def options_via(sock, host, n):
    """An OPTIONS request whose Via names host (with the test socket's port)."""
    port = sock.getsockname()[1]
    return (f"OPTIONS sip:1001@127.0.0.1:{VUB_PORT} SIP/2.0\r\n"
            f"Via: SIP/2.0/UDP {host}:{port};branch=z9hG4bKf{n}\r\n"
            f"Max-Forwards: 70\r\nFrom: <sip:probe@example.org>;tag=f{n}\r\n"
            f"To: <sip:1001@example.org>\r\nCall-ID: flood{n}@test\r\n"
            f"CSeq: {n} OPTIONS\r\nContent-Length: 0\r\n\r\n").encode()


def answers(sock, timeout):
    """Every datagram that reaches sock until it stays quiet for timeout."""
    got = 0
    sock.settimeout(timeout)
    while True:
        try:
            sock.recv(65535)
            got += 1
        except socket.timeout:
            return got


def rss_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def queries(log, name):
    return sum(1 for line in log.read_text().splitlines() if f"query[A] {name} " in line)


@needs_isolation
def test_flood_of_via_names_makes_one_query_per_name(procs, tmp_path, vub_lines):
    log = tmp_path / "dnsmasq.log"
    procs.start(["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                 f"--listen-address={DNSMASQ_ADDR}", "--port=53", "--local=/test/",
                 "--host-record=back.test,127.0.0.1", "--log-queries",
                 f"--log-facility={log}", f"--pid-file={tmp_path}/dnsmasq.pid", "--user=root"])
    wait_for(lambda: udp53_ready(DNSMASQ_ADDR), timeout=10)
    conf = tmp_path / "resolv.conf"
    conf.write_text(f"nameserver {DNSMASQ_ADDR}\n")
    (tmp_path / "defaults").write_text("")
    env = dict(os.environ)
    env["SYSCFG_DB"] = str(tmp_path / "syscfg.db")
    env["SYSCFG_DEFAULTS"] = str(tmp_path / "defaults")
    env["ASAN_OPTIONS"] = "quarantine_size_mb=1:" + env.get("ASAN_OPTIONS", "")
    # vub reads /etc/resolv.conf: in a mount namespace of its own it reads the test's.
    vub = procs.start(["unshare", "-m", "--propagation", "private", "sh", "-c",
                       'mount --bind "$0" /etc/resolv.conf && exec "$@"', conf,
                       binary("vub", "vub"), "-s", "127.0.0.1:9", "--lport", VUB_PORT,
                       "-u", "1001", "-e", "0"], env=env, stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    wait_for(lambda: (s.sendto(options_via(s, "127.0.0.1", 0), ("127.0.0.1", VUB_PORT)),
                      answers(s, 0.3))[1] > 0 or vub.poll() is not None, timeout=15)
    assert vub.poll() is None
    total = 3000
    # Warm up with requests whose Via needs no look-up, then measure.
    for n in range(2000):
        s.sendto(options_via(s, "127.0.0.1", 10 * total + n), ("127.0.0.1", VUB_PORT))
        if n % 200 == 199:
            time.sleep(0.02)
    answers(s, 1.0)
    start_rss = rss_kb(vub.pid)

    # A name that does not exist, then one that does (it names this host): each is asked once,
    # however many requests name it.
    for n in range(total):
        s.sendto(options_via(s, "nx.test", n), ("127.0.0.1", VUB_PORT))
        if n % 200 == 199:
            time.sleep(0.02)
    assert answers(s, 1.0) == 0
    for n in range(total):
        s.sendto(options_via(s, "back.test", total + n), ("127.0.0.1", VUB_PORT))
        if n % 200 == 199:
            time.sleep(0.02)
    # Answered from the one look-up (how many of the flood vub's socket could take varies with
    # the build's speed; the count of queries is what matters).
    assert answers(s, 1.0) > 0
    assert vub.poll() is None
    assert queries(log, "nx.test") == 1
    assert queries(log, "back.test") == 1
    assert rss_kb(vub.pid) - start_rss < 4096
    s.close()
