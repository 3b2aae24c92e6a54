"""The vub program itself registers with kamailio as registrar (digest with and without qop) and
answers OPTIONS: REGISTER, 401, REGISTER with credentials in the same Call-ID with the next
CSeq, 200, the binding visible in kamailio, all checked on the wire with tshark; a wrong password
never gives a binding and keeps the challenged retries apart."""

import os
import shutil
import socket
import subprocess
import time

import pytest

from conftest import binary, needs_isolation, sip_request_to, wait_for
from test_vub_phone_register import (KAM_PORT, SIP_FIELDS, captured_fields, options_status,
                                     run_kamailio)

VUB_PORT = 25080

pytestmark = [needs_isolation,
              pytest.mark.skipif(shutil.which("kamailio") is None,
                                 reason="kamailio is not installed")]


@pytest.fixture(params=["1", "0"], ids=["qop-auth", "no-qop"])
def kamailio(request, procs, tmp_path):
    kam = run_kamailio(request.param, procs, tmp_path, ports=(KAM_PORT, VUB_PORT))
    yield kam
    kam["log"].close()


def vub_env(tmp_path):
    """vub's environment: a scratch store and defaults file of the test's own."""
    env = dict(os.environ)
    env["SYSCFG_DB"] = str(tmp_path / "syscfg.db")
    env["SYSCFG_DEFAULTS"] = str(tmp_path / "defaults")
    return env


def start_vub(procs, tmp_path, user, password):
    env = vub_env(tmp_path)
    log = open(tmp_path / "vub.log", "w")
    return procs.start([binary("vub", "vub"), "-s", f"127.0.0.1:{KAM_PORT}",
                        "--domain", "example.org", "--lport", VUB_PORT, "-u", user, "-l", user,
                        "-p", password, "-e", "300"],
                       env=env, stdout=log, stderr=subprocess.STDOUT)


def sip_rows(kam):
    """(method, status, Call-ID, CSeq number, qop, Authorization, Allow) of every SIP packet, and
    what tshark finds malformed or suspicious."""
    return captured_fields(kam, SIP_FIELDS + ["sip.Allow"])


def options_to_vub(call_id: str, user: str = "1001", method: str = "OPTIONS") -> str:
    """Sends one OPTIONS (or another request) for user to vub from a socket of the test; the
    answer text, or "" after 2 s."""
    return sip_request_to(VUB_PORT, call_id, user, method, timeout=2.0)


def header(text: str, name: str) -> str:
    for line in text.split("\r\n"):
        key, _, value = line.partition(":")
        if key.strip().lower() == name.lower():
            return value.strip()
    return ""


def test_vub_registers_with_digest_and_answers_options(kamailio, procs, tmp_path, vub_lines):
    vub = start_vub(procs, tmp_path, "1001", "secret")
    wait_for(lambda: options_status("1001") == 200 or vub.poll() is not None, timeout=15)
    assert vub.poll() is None, (tmp_path / "vub.log").read_text()
    assert options_status("1001") == 200
    # The line's UI peer was greeted, then told the account is registered.
    vub_lines.wait_word("SVRD0")
    assert vub_lines.words()[:2] == ["RSIP", "SVRD0"]

    answer = options_to_vub("opt-1@test")
    assert answer.startswith("SIP/2.0 200 "), answer
    assert header(answer, "Call-ID") == "opt-1@test"
    assert header(answer, "CSeq") == "7 OPTIONS"
    assert "INVITE" in header(answer, "Allow") and "OPTIONS" in header(answer, "Allow")
    assert ";tag=" in header(answer, "To")
    # A datagram that is no SIP at all is dropped, and the next OPTIONS is still answered.
    junk = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    junk.sendto(b"\x00\xffREGISTER garbage\r\nContent-Length: 99999\r\n\r\n", ("127.0.0.1", VUB_PORT))
    junk.close()
    assert options_to_vub("opt-2@test").startswith("SIP/2.0 200 ")
    # An INFO outside any call of vub is in no dialog.
    assert options_to_vub("info-1@test", method="INFO").startswith("SIP/2.0 481 ")
    assert vub.poll() is None

    assert "SANITY-FAIL" not in (kamailio["dir"] / "kamailio.log").read_text()
    if kamailio["capture"] is None:
        return
    rows, bad = sip_rows(kamailio)
    assert bad == ""
    registers = [r for r in rows if r[0] == "REGISTER"]
    assert len(registers) == 2, rows
    assert registers[0][2] == registers[1][2]
    assert int(registers[1][3]) == int(registers[0][3]) + 1
    assert registers[0][5] == "" and registers[1][5] != ""
    assert registers[1][4] == ("auth" if kamailio["qop"] else "")
    answers = [r[1] for r in rows if r[0] == "" and r[2] == registers[0][2]]
    assert answers == ["401", "200"]


def test_wrong_password_never_binds(kamailio, procs, tmp_path, vub_lines):
    vub = start_vub(procs, tmp_path, "1002", "wrong")
    log = kamailio["dir"] / "kamailio.log"
    # The first challenge is answered at once, the next ones 4 s later each: four REGISTERs
    # seen by kamailio take some 8 s, with no binding at any time.
    wait_for(lambda: log.read_text().count("REGISTER-SEEN") >= 4 or vub.poll() is not None,
             timeout=25)
    assert vub.poll() is None, (tmp_path / "vub.log").read_text()
    assert options_status("1002") == 404
    assert vub_lines.words() == ["RSIP"]
    if kamailio["capture"] is None:
        return
    rows, _ = captured_fields(kamailio, SIP_FIELDS + ["frame.time_relative"])
    registers = [r for r in rows if r[0] == "REGISTER"]
    assert len(registers) >= 4
    assert len({r[2] for r in registers}) == 1
    cseqs = [int(r[3]) for r in registers]
    assert cseqs == list(range(cseqs[0], cseqs[0] + len(cseqs)))
    assert all(r[5] != "" for r in registers[1:])
    times = [float(r[6]) for r in registers]
    assert times[1] - times[0] < 1.0
    assert all(3.5 <= b - a <= 6.0 for a, b in zip(times[1:4], times[2:4]))


def test_silent_server_gets_retransmissions_then_a_new_register(procs, tmp_path, vub_lines):
    """A registrar that never answers: the stack re-sends the REGISTER in its transaction until
    the transaction times out, and only then, after the retry interval, a new REGISTER (new
    branch, next CSeq, same Call-ID) starts."""
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    port = silent.getsockname()[1]
    (tmp_path / "defaults").write_text("RETRANSMIT_T1=200\nNON_INVITE_TS_EXP=2\n")
    env = vub_env(tmp_path)
    vub = procs.start([binary("vub", "vub"), "-s", f"127.0.0.1:{port}", "--domain",
                       "example.org", "--lport", VUB_PORT, "-u", "1005", "-p", "pw",
                       "--rereg-inval", "1"], env=env)
    seen = []  # (arrival time, branch, CSeq, Call-ID)
    silent.settimeout(0.2)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and len({s[1] for s in seen}) < 2:
        try:
            data = silent.recv(65535).decode(errors="replace")
        except socket.timeout:
            continue
        if not data.startswith("REGISTER "):
            continue  # a keepalive after the silence
        via = header(data, "Via")
        seen.append((time.monotonic(), via.split("branch=")[1].split(";")[0],
                     int(header(data, "CSeq").split()[0]), header(data, "Call-ID")))
    silent.close()
    assert vub.poll() is None
    branches = list(dict.fromkeys(s[1] for s in seen))
    assert len(branches) == 2, seen
    first = [s for s in seen if s[1] == branches[0]]
    second = [s for s in seen if s[1] == branches[1]]
    assert len(first) >= 3  # re-sent within its transaction
    assert len({s[2] for s in first}) == 1
    assert second[0][2] == first[0][2] + 1
    assert second[0][3] == first[0][3]
    # Timer F ends the first transaction (2 s); the retry waits its interval (1 s) after that.
    assert second[0][0] - first[0][0] >= 2.5
    assert second[0][0] - first[-1][0] >= 0.8


def reply(request: str, status: str, extra: str) -> bytes:
    keep = "".join(f"{h}: {header(request, h)}\r\n" for h in ("Via", "From", "Call-ID", "CSeq"))
    return (f"SIP/2.0 {status}\r\n{keep}To: {header(request, 'To')};tag=reg1\r\n{extra}"
            "Content-Length: 0\r\n\r\n").encode()


@pytest.mark.parametrize("status,extra,expires,gap", [
    # Granted 2 s: the refresh comes at half the expiry (1 s) and asks for the granted 2 s.
    ("200 OK", "Expires: 2\r\n", "2", 1.0),
    # Interval too brief: the larger expiry is asked for at once.
    ("423 Interval Too Brief", "Min-Expires: 600\r\n", "600", 0.0),
    # Any other failure: the transaction lingers 5 s after the answer, then the number retries
    # 5 s after its end.
    ("404 Not Found", "", "300", 10.0),
], ids=["refresh", "423", "404"])
def test_outcome_sets_the_next_register(procs, tmp_path, status, extra, expires, gap, vub_lines):
    reg = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    reg.bind(("127.0.0.1", 0))
    port = reg.getsockname()[1]
    env = vub_env(tmp_path)
    vub = procs.start([binary("vub", "vub"), "-s", f"127.0.0.1:{port}", "--domain",
                       "example.org", "--lport", VUB_PORT, "-u", "1006", "-p", "pw", "-e", "300"],
                      env=env)
    reg.settimeout(0.2)
    registers = []  # (arrival time, text) of every new REGISTER (repeats within one branch left out)
    branches = set()
    answered = None  # when the answer under test was sent
    deadline = time.monotonic() + gap + 10
    while time.monotonic() < deadline and len(registers) < 2:
        try:
            data, src = reg.recvfrom(65535)
        except socket.timeout:
            continue
        text = data.decode(errors="replace")
        if not text.startswith("REGISTER "):
            continue  # a keepalive after the silence
        branch = header(text, "Via").split("branch=")[1].split(";")[0]
        if branch not in branches:
            branches.add(branch)
            registers.append((time.monotonic(), text))
        # The first REGISTER gets the answer under test, the later ones nothing.
        if len(registers) == 1:
            reg.sendto(reply(text, status, extra), src)
            answered = answered or time.monotonic()
    reg.close()
    assert vub.poll() is None
    assert len(registers) == 2
    (_, first), (t1, second) = registers
    assert header(first, "Expires") == "300"
    assert header(second, "Expires") == expires
    assert header(second, "Call-ID") == header(first, "Call-ID")
    assert int(header(second, "CSeq").split()[0]) == int(header(first, "CSeq").split()[0]) + 1
    # Taken from when the answer left the test's socket and the next REGISTER arrived at it: the
    # rule's delay, and no more than the time vub takes to read and send.
    assert gap - 0.05 <= t1 - answered <= gap + 0.3, t1 - answered


def test_account_from_the_environment_configuration_registers(kamailio, procs, tmp_path, vub_lines):
    env = vub_env(tmp_path)
    env.update({
                "SIP_GROUP_NUM": "1", "SIP_REGISTRAR": f"127.0.0.1:{KAM_PORT}",
                "SIP_LOCAL_PORT": str(VUB_PORT), "SIP_CONTACT0_GROUP": "0",
                "SIP_CONTACT0_DIAL_DIGITS": "1007", "SIP_CONTACT0_LOGIN": "1007",
                "SIP_CONTACT0_PASSWD": "secret", "SIP_CONTACT0_SERVER": f"127.0.0.1:{KAM_PORT}",
                "SIP_CONTACT0_HOME_DOMAIN": "example.org", "SIP_CONTACT0_EXPIRED": "600"})
    vub = procs.start([binary("vub", "vub"), "--envcfg"], env=env)
    wait_for(lambda: options_status("1007") == 200 or vub.poll() is not None, timeout=15)
    assert vub.poll() is None
    assert options_to_vub("opt-env@test", "1007").startswith("SIP/2.0 200 ")
    # A number that no group of vub holds is not found.
    assert options_to_vub("opt-none@test", "1999").startswith("SIP/2.0 404 ")


def test_expiry_zero_needs_no_registration(procs, tmp_path, vub_lines):
    """An account that asks for no registration counts as registered at once: its lines get
    "SVRD" (and each line its own word for the registered account) and no REGISTER goes
    out."""
    reg = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    reg.bind(("127.0.0.1", 0))
    reg.settimeout(0.2)
    env = vub_env(tmp_path)
    vub = procs.start([binary("vub", "vub"), "-s", f"127.0.0.1:{reg.getsockname()[1]}",
                       "--lport", VUB_PORT, "-u", "1001", "-e", "0"], env=env)
    vub_lines.wait_word("SVRD0")
    assert vub_lines.words() == ["RSIP", "SVRD", "SVRD0"]
    # Answered as a number of vub, and still nothing for the registrar.
    assert options_to_vub("opt-e0@test").startswith("SIP/2.0 200 ")
    got = []
    try:
        while True:
            got.append(reg.recv(65535))
    except socket.timeout:
        pass
    reg.close()
    assert vub.poll() is None
    assert not any(d.startswith(b"REGISTER ") for d in got), got


# The new UI also hears the state the registration moved the line to (idle), before the
# registration's own message; the classic and old UIs hear the line's own word first.
@pytest.mark.parametrize("ui,greeting,line_word,report,registered", [
    ([], "RSIP", "SVRD0", None, "SVRD0"),
    (["--newui"], "STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n", None,
     "STATE CCP/1.0\nphone-state: IDLE\n\n\n",
     "INFO CCP/1.0\ninfo-type: REGISTER\nstate: LOGIN\n\n"),
    (["--oldui"], None, "LOGIN", None, None),
], ids=["classic", "new", "old"])
def test_registration_as_each_ui_is_told(procs, tmp_path, vub_lines, ui, greeting, line_word,
                                         report, registered):
    reg = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    reg.bind(("127.0.0.1", 0))
    reg.settimeout(5)
    env = vub_env(tmp_path)
    vub = procs.start([binary("vub", "vub"), "-s", f"127.0.0.1:{reg.getsockname()[1]}",
                       "--lport", VUB_PORT, "-u", "1001", *ui], env=env)
    data, src = reg.recvfrom(65535)
    assert data.startswith(b"REGISTER ")
    reg.sendto(reply(data.decode(), "200 OK", "Expires: 3600\r\n"), src)
    # vub reads its datagrams in order: once it has answered an OPTIONS sent after the 200, it
    # has taken the 200 too (and told the UI whatever it tells it).
    wait_for(lambda: options_to_vub("opt-ui@test").startswith("SIP/2.0 200 "), timeout=10)
    expected = [w for w in (greeting, line_word, report, registered) if w is not None]
    wait_for(lambda: len(vub_lines.words()) >= len(expected), timeout=10)
    reg.close()
    assert vub.poll() is None
    assert vub_lines.words() == expected


def test_sip_port_in_use_is_reported(procs, tmp_path, vub_lines):
    taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    taken.bind(("0.0.0.0", VUB_PORT))
    env = vub_env(tmp_path)
    log = tmp_path / "vub.log"
    with open(log, "w") as out:
        vub = procs.start([binary("vub", "vub"), "-s", "127.0.0.1:5999", "--lport", VUB_PORT,
                           "-u", "1008"], env=env, stdout=out, stderr=subprocess.STDOUT)
    wait_for(lambda: "cannot open SIP socket" in log.read_text() or vub.poll() is not None,
             timeout=10)
    taken.close()
    assert f"port {VUB_PORT}" in log.read_text()


def rss_kb(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_hostile_flood_leaves_options_answered_and_memory_flat(procs, tmp_path, vub_lines):
    import random
    env = vub_env(tmp_path)
    # Under the address sanitizer freed memory would be held back, growing the figure.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                 "quarantine_size_mb=0"]))
    # The parser reports every refused datagram on standard output: it goes to a file, so that
    # a pipe nobody reads never holds the program up.
    with open(tmp_path / "vub.log", "w") as out:
        vub = procs.start([binary("vub", "vub"), "-s", "127.0.0.1:5999", "--lport", VUB_PORT,
                           "-u", "1001"],
                          env=env, stdout=out, stderr=subprocess.STDOUT)
    wait_for(lambda: options_to_vub("warm@test").startswith("SIP/2.0 200 "), timeout=10)
    rng = random.Random(8)
    good = ("OPTIONS sip:a@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK{n}\r\n"
            "From: <sip:p@e>;tag=1\r\nTo: <sip:a@e>\r\nCall-ID: f{n}\r\nCSeq: 1 OPTIONS\r\n"
            "Content-Length: {cl}\r\n\r\n")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def flood(count):
        for n in range(count):
            kind = n % 4
            if kind == 0:
                data = bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 600)))
            elif kind == 1:
                text = good.format(n=n, cl=0).encode()
                data = text[:rng.randint(1, len(text) - 1)]
            elif kind == 2:
                data = good.format(n=n, cl=rng.choice([99999, -5, "x"])).encode() + b"abc"
            else:
                data = (b"\x01\x01" + rng.getrandbits(16).to_bytes(2, "big") +
                        bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 60))))
            s.sendto(data, ("127.0.0.1", VUB_PORT))
            if n % 200 == 0:  # keep the socket's receive buffer from overflowing
                assert options_to_vub(f"mid{n}@test").startswith("SIP/2.0 200 ")

    flood(4000)  # warm-up: the first datagrams settle the allocator
    before = rss_kb(vub.pid)
    flood(16000)  # 20 000 hostile datagrams in all
    after = rss_kb(vub.pid)
    s.close()
    assert vub.poll() is None
    assert options_to_vub("after@test").startswith("SIP/2.0 200 ")
    assert after - before < 2048


def first_register(procs, tmp_path, args, vub_lines):
    """The first REGISTER that vub, started with args against a registrar socket of the test,
    sends; that socket's port."""
    reg = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    reg.bind(("127.0.0.1", 0))
    port = reg.getsockname()[1]
    reg.settimeout(10)
    vub = procs.start([binary("vub", "vub"), *[a.format(port=port) for a in args],
                       "--lport", VUB_PORT, "-u", "1001", "-p", "pw"], env=vub_env(tmp_path))
    try:
        while True:
            data = reg.recv(65535).decode(errors="replace")
            if data.startswith("REGISTER "):
                break
    finally:
        reg.close()
    assert vub.poll() is None
    return data, port


@pytest.mark.parametrize("args,uri,host", [
    (["-s", "127.0.0.1:{port}", "--domain", "localhost"], "sip:127.0.0.1:{port}", "localhost"),
    # reg-mode 1: the home domain as the dotted address in To and From.
    (["-s", "127.0.0.1:{port}", "--domain", "localhost", "--reg-mode", "1"],
     "sip:127.0.0.1:{port}", "127.0.0.1"),
    (["-s", "localhost:{port}"], "sip:localhost:{port}", "localhost"),
    # non-domain: the registrar's name is made an address once, at start.
    (["-s", "localhost:{port}", "--non-domain"], "sip:127.0.0.1:{port}", "127.0.0.1"),
], ids=["domain", "reg-mode-1", "server-name", "non-domain"])
def test_register_names_its_hosts(procs, tmp_path, vub_lines, args, uri, host):
    text, port = first_register(procs, tmp_path, args, vub_lines)
    assert text.split("\r\n", 1)[0] == f"REGISTER {uri.format(port=port)} SIP/2.0"
    for name in ("To", "From"):
        assert header(text, name).split(">")[0].split(";")[0].strip("<") == f"sip:1001@{host}"


@pytest.mark.parametrize("answered", [None, 25], ids=["never", "once"])
def test_roip_ends_after_thirty_failed_registers(procs, tmp_path, vub_lines, answered):
    """In roip mode the 30th REGISTER transaction of the group that gets no answer ends vub with
    status -1. Four numbers fail four transactions a round: the 30th ends the 8th round. A 200
    to one REGISTER (the 25th) starts the count again: 30 more failures after it."""
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    port = silent.getsockname()[1]
    silent.settimeout(0.2)
    (tmp_path / "defaults").write_text(
        "RETRANSMIT_T1=200\nNON_INVITE_TS_EXP=2\nSIP_KEEPALIVE_INTERVAL=3600\n")
    log = tmp_path / "vub.log"
    with open(log, "w") as out:
        vub = procs.start([binary("vub", "vub"), "-s", f"127.0.0.1:{port}", "--lport", VUB_PORT,
                           "-u", "1001", "--u2", "1002", "--u3", "1003", "--u4", "1004",
                           "--rereg-inval", "1", "--roip"],
                          env=vub_env(tmp_path), stdout=out, stderr=subprocess.STDOUT)
    branches = {}  # branch: number
    deadline = time.monotonic() + 100
    while time.monotonic() < deadline and vub.poll() is None:
        try:
            data, src = silent.recvfrom(65535)
        except socket.timeout:
            continue
        text = data.decode(errors="replace")
        if text.startswith("REGISTER "):
            branch = header(text, "Via").split("branch=")[1].split(";")[0]
            if branch not in branches and len(branches) + 1 == answered:
                silent.sendto(reply(text, "200 OK", "Expires: 3600\r\n"), src)
            branches[branch] = header(text, "From").split("@")[0].split(":")[-1]
    silent.close()
    assert vub.wait(timeout=5) == 255, log.read_text()
    assert "registration failed 30 times" in log.read_text()
    if answered is None:
        assert len(branches) == 32, branches
        assert sorted(branches.values()) == sorted(["1001", "1002", "1003", "1004"] * 8)
    else:
        # The three others of the answered round fail after the 200 and count; the answered
        # number's own retry (5 s after its transaction ended) may fall among the later ones.
        after = len(branches) - answered
        assert 30 <= after <= 36, after


def test_register_from_a_peer_is_answered(procs, tmp_path, vub_lines):
    """vub's built-in registrar answers every REGISTER 200 with Expires 180 and its Allow list,
    adds no To tag, and goes on answering when the From names no user."""
    vub = procs.start([binary("vub", "vub"), "-s", "127.0.0.1:5999", "--lport", VUB_PORT,
                       "-u", "1001"], env=vub_env(tmp_path))
    wait_for(lambda: options_to_vub("warm-reg@test").startswith("SIP/2.0 200 "), timeout=10)
    for n, sender in enumerate(["<sip:2002@10.0.0.5>", "<sip:10.0.0.6>"]):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.settimeout(2.0)
        port = s.getsockname()[1]
        msg = (f"REGISTER sip:127.0.0.1:{VUB_PORT} SIP/2.0\r\n"
               f"Via: SIP/2.0/UDP 127.0.0.1:{port};branch=z9hG4bKreg{n}\r\n"
               f"Max-Forwards: 70\r\nFrom: {sender};tag=r{n}\r\nTo: {sender}\r\n"
               f"Call-ID: peer-reg-{n}@test\r\nCSeq: 3 REGISTER\r\n"
               f"Contact: <sip:2002@127.0.0.1:{port}>\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n")
        s.sendto(msg.encode(), ("127.0.0.1", VUB_PORT))
        answer = s.recv(65535).decode(errors="replace")
        s.close()
        assert answer.startswith("SIP/2.0 200 "), answer
        assert header(answer, "Expires") == "180"
        assert header(answer, "Allow") == ("INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, "
                                           "REGISTER, MESSAGE, INFO, SUBSCRIBE")
        assert header(answer, "Call-ID") == f"peer-reg-{n}@test"
        assert header(answer, "CSeq") == "3 REGISTER"
        assert ";tag=" not in header(answer, "To")
        assert header(answer, "Contact") == ""
    assert vub.poll() is None
