"""What vub itself puts on the wire from its configuration: the answers to OPTIONS and INFO
(reason phrases of vub's own table, User-Agent from the "agent" option, the request's
Record-Routes, the outbound-proxy Route of the number's account), the SIP socket bound to the
local address that faces the server, and the User-Agent and login of its requests."""

import datetime
import os
import re
import socket
import subprocess
import time

import pytest

from conftest import binary, needs_isolation, store_env, wait_for

pytestmark = needs_isolation

VUB_PORT = 25280


vub_env = store_env


class Registrar:
    """A UDP socket standing in for the registrar: it takes every datagram vub sends it."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def next_request(self, method, timeout=15.0):
        """The next request of that method (others are passed over), with its source."""
        self.sock.settimeout(0.2)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                data, src = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            text = data.decode(errors="replace")
            if text.startswith(method + " "):
                return text, src
        raise AssertionError(f"no {method} within {timeout} s")

    def answer(self, request, src, status, extra=""):
        keep = "".join(f"{h}: {header(request, h)}\r\n" for h in ("Via", "From", "Call-ID", "CSeq"))
        self.sock.sendto((f"SIP/2.0 {status}\r\n{keep}To: {header(request, 'To')};tag=r1\r\n"
                          f"{extra}Content-Length: 0\r\n\r\n").encode(), src)

    def close(self):
        self.sock.close()


@pytest.fixture
def registrar():
    r = Registrar()
    yield r
    r.close()


def start_vub(procs, tmp_path, *args, env=None):
    log = open(tmp_path / "vub.log", "w")
    return procs.start([binary("vub", "vub"), *args], env=env or vub_env(tmp_path),
                       stdout=log, stderr=subprocess.STDOUT)


def command_line(registrar, *extra):
    return ["-s", f"127.0.0.1:{registrar.port}", "--domain", "example.org", "--lport",
            VUB_PORT, "-u", "1001", "-e", "3600", *extra]


def header(text, name):
    return next(iter(headers(text, name)), "")


def headers(text, name):
    """Every value of the header, in order."""
    out = []
    for line in text.split("\r\n")[1:]:
        if not line:
            break
        key, _, value = line.partition(":")
        if key.strip().lower() == name.lower():
            out.append(value.strip())
    return out


def ask(method, uri_user, extra="", to_addr="127.0.0.1", timeout=2.0):
    """One request to vub from a socket of the test; the answer text, or "" after the time-out."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.settimeout(timeout)
    user = f"{uri_user}@" if uri_user else ""
    msg = (f"{method} sip:{user}127.0.0.1:{VUB_PORT} SIP/2.0\r\n"
           f"Via: SIP/2.0/UDP 127.0.0.1:{port};branch=z9hG4bK{time.monotonic_ns()}\r\n"
           "Max-Forwards: 70\r\nFrom: <sip:probe@example.org>;tag=p1\r\n"
           f"To: <sip:{uri_user or 'x'}@example.org>\r\nCall-ID: {time.monotonic_ns()}@test\r\n"
           f"CSeq: 7 {method}\r\n{extra}Content-Length: 0\r\n\r\n")
    try:
        s.sendto(msg.encode(), (to_addr, VUB_PORT))
        return s.recv(65535).decode(errors="replace")
    except OSError:
        return ""
    finally:
        s.close()


def wait_answering(vub, tmp_path):
    wait_for(lambda: ask("OPTIONS", "1001", timeout=0.3) != "" or vub.poll() is not None,
             timeout=15)
    assert vub.poll() is None, (tmp_path / "vub.log").read_text()


RECORD_ROUTES = ("Record-Route: <sip:10.9.9.1;lr>\r\n"
                 "Record-Route: <sip:10.9.9.2;lr;ftag=x>, <sip:10.9.9.3;lr>\r\n")


def test_answers_carry_the_agent_record_routes_route_and_own_phrases(procs, tmp_path,
                                                                     registrar, vub_lines):
    vub = start_vub(procs, tmp_path, *command_line(registrar, "--agent", "GW-Test/2.1",
                                                   "--obdproxy", f"127.0.0.1:{registrar.port}"))
    wait_for(lambda: ask("OPTIONS", "1999", timeout=0.3) != "" or vub.poll() is not None,
             timeout=15)
    assert vub.poll() is None, (tmp_path / "vub.log").read_text()

    # The number's account sends through its outbound proxy: the answer goes there, not back
    # along the Via.
    assert ask("OPTIONS", "1001", RECORD_ROUTES, timeout=1.0) == ""
    ok, _ = registrar.next_request("SIP/2.0")
    assert ok.startswith("SIP/2.0 200 OK\r\n"), ok
    assert header(ok, "User-Agent") == "GW-Test/2.1"
    assert ";tag=" in header(ok, "To")
    # Every Record-Route of the request, in the received order.
    rr = ",".join(headers(ok, "Record-Route")).replace(" ", "")
    assert rr == "<sip:10.9.9.1;lr>,<sip:10.9.9.2;lr;ftag=x>,<sip:10.9.9.3;lr>", ok
    assert headers(ok, "Route") == [f"<sip:127.0.0.1:{registrar.port};lr>"], ok

    # A number of no account: no Route; the phrases are vub's own.
    missing = ask("OPTIONS", "1999", RECORD_ROUTES)
    assert missing.startswith("SIP/2.0 404 Not Found\r\n"), missing
    assert header(missing, "User-Agent") == "GW-Test/2.1"
    assert headers(missing, "Route") == []
    assert len(headers(missing, "Record-Route")) == 3
    info = ask("INFO", "1999")
    assert info.startswith("SIP/2.0 481 Call/Transaction Does Not Exist\r\n"), info
    assert header(info, "User-Agent") == "GW-Test/2.1"
    no_user = ask("OPTIONS", "")
    assert no_user.startswith("SIP/2.0 400 Bad Request\r\n"), no_user
    assert vub.poll() is None


def bound_udp_addresses(port):
    """Local addresses of the IPv4 UDP sockets bound to port, from /proc/net/udp."""
    out = []
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            local = line.split()[1]
            addr, p = local.split(":")
            if int(p, 16) == port:
                out.append(socket.inet_ntoa(bytes.fromhex(addr)[::-1]))
    return out


def test_sip_socket_is_bound_to_the_local_address_facing_the_server(procs, tmp_path, registrar,
                                                                    vub_lines):
    vub = start_vub(procs, tmp_path, *command_line(registrar))
    wait_answering(vub, tmp_path)
    assert bound_udp_addresses(VUB_PORT) == ["127.0.0.1"]
    # Loopback holds all of 127/8: a socket bound to any address would answer this one too.
    assert ask("OPTIONS", "1001", to_addr="127.0.0.2", timeout=1.0) == ""
    answer = ask("OPTIONS", "1001")
    assert answer.startswith("SIP/2.0 200 OK\r\n")
    # No "agent" option: the built-in User-Agent.
    assert header(answer, "User-Agent") == "KOR SIP"


def test_without_login_option_the_digest_user_is_empty(procs, tmp_path, registrar, vub_lines):
    """-u without -l: the number registers with the empty login, not with its dial digits."""
    start_vub(procs, tmp_path, *command_line(registrar, "-p", "pw"))
    first, src = registrar.next_request("REGISTER")
    assert header(first, "Authorization") == ""
    registrar.answer(first, src, "401 Unauthorized",
                     'WWW-Authenticate: Digest realm="example.org", nonce="n1"\r\n')
    second, _ = registrar.next_request("REGISTER")
    auth = header(second, "Authorization")
    assert 'username=""' in auth.replace(" ", ""), second
    assert header(second, "User-Agent") == "KOR SIP"


def test_subscribe_carries_the_date_of_the_stores_time_zone(procs, tmp_path, registrar,
                                                            vub_lines):
    start_vub(procs, tmp_path, *command_line(registrar, "--mwi", "1"),
              env=vub_env(tmp_path, "TZ=GMT+3\n"))
    request, src = registrar.next_request("REGISTER")
    registrar.answer(request, src, "200 OK", "Expires: 3600\r\n")
    subscribe, _ = registrar.next_request("SUBSCRIBE")
    date = header(subscribe, "Date")
    assert re.fullmatch(r"[A-Z][a-z]{2},  \d\d  [A-Z][a-z]{2}  \d{4}  \d\d:\d\d:\d\d GMT", date), date
    # The zone's wall-clock time, labelled GMT.
    sent = datetime.datetime.strptime(date, "%a,  %d  %b  %Y  %H:%M:%S GMT")
    expected = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None) + \
        datetime.timedelta(hours=3)
    assert abs((sent - expected).total_seconds()) < 60, (date, expected)


def test_store_peer_to_peer_account_and_vendor_agent(procs, tmp_path, vub_lines):
    """Peer to peer on and no valid account in the configuration: the "P2P" account of this
    host serves group 0 without registration; with the "agent" option VENID is the User-Agent."""
    env = vub_env(tmp_path, extra={"SIP_GROUP_NUM": "1", "SIP_P2P_ENABLE": "1",
                                   "SIP_LOCAL_PORT": str(VUB_PORT), "VENID": "Vendor-7",
                                   "SIP_CONTACT0_GROUP": "0"})
    vub = start_vub(procs, tmp_path, "--envcfg", "--agent", "x", env=env)
    # The dummy login word of peer-to-peer mode.
    vub_lines.wait_word("SVRD2")
    answer = wait_for(lambda: ask("OPTIONS", "127.0.0.1", timeout=0.3), timeout=10)
    assert answer.startswith("SIP/2.0 200 OK\r\n"), answer
    assert header(answer, "User-Agent") == "Vendor-7"
    assert header(answer, "Contact") == f"<sip:127.0.0.1@127.0.0.1:{VUB_PORT}>"
    assert vub.poll() is None


def test_store_without_group_count_starts_nothing(procs, tmp_path, vub_lines):
    env = vub_env(tmp_path, extra={"SIP_REGISTRAR": "127.0.0.1", "SIP_LOCAL_PORT": str(VUB_PORT)})
    vub = start_vub(procs, tmp_path, "--envcfg", env=env)
    log = tmp_path / "vub.log"
    wait_for(lambda: "SIP_GROUP_NUM" in log.read_text(), timeout=10)
    # Start-up stopped at the configuration: no SIP socket, but the process stays.
    assert bound_udp_addresses(VUB_PORT) == []
    assert vub.poll() is None
