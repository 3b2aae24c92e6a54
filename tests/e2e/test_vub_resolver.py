"""The agent's resolver against real name servers (dnsmasq and unbound) started in the test's own
network namespace: A records, CNAME completion, NXDOMAIN, a silent server among several, the
blocking look-up's time-out."""

import socket
import subprocess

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
