"""vub's SIP socket through a relay server, bound at start-up: its REGISTER leaves through the
relay (our stand-in of the private relay with method 219, whose key scrambles the payload; and
dante with RFC 1929), arrives at the registrar from the relay's outside endpoint, and the answer
sent back there reaches vub, which then stops retransmitting. A relay list none of whose servers
can be bound ends vub with status -1, after five attempts on a server that refuses; a server that
never answers is given up after its first attempt, and the next one in the list is taken."""

import os
import select
import socket
import subprocess
import threading
import time

import pytest

from conftest import binary, needs_isolation, wait_for
from test_nat_relay import PASSWORD, USER, start_dante, start_standin

REGISTRAR = ("127.0.0.2", 5060)

pytestmark = needs_isolation


def vub_env(tmp_path):
    env = dict(os.environ)
    env["SYSCFG_DB"] = str(tmp_path / "syscfg.db")
    env["SYSCFG_DEFAULTS"] = str(tmp_path / "defaults")
    return env


def start_vub(procs, tmp_path, relay, *extra, password=PASSWORD):
    return procs.start([binary("vub", "vub"), "-s", "%s:%d" % REGISTRAR, "--domain",
                        "example.org", "-u", "1001", "-l", "1001", "-p", "secret", "-e", "300",
                        "--relay-server", relay, "--relay-user", USER, "--relay-passwd",
                        password, *extra], env=vub_env(tmp_path),
                       stdout=open(tmp_path / "vub.out", "w"),
                       stderr=open(tmp_path / "vub.err", "w"))


def answer_register(registrar, timeout=10):
    """Waits for the first REGISTER; answers 200 to where it came from. (text, source)."""
    r, _, _ = select.select([registrar], [], [], timeout)
    assert r, "no REGISTER reached the registrar"
    data, src = registrar.recvfrom(65535)
    text = data.decode(errors="replace")
    assert text.startswith("REGISTER sip:"), text[:60]
    head = {}
    for line in text.split("\r\n")[1:]:
        if not line:
            break
        k, _, v = line.partition(":")
        head.setdefault(k.strip().lower(), v.strip())
    answer = ("SIP/2.0 200 OK\r\n"
              f"Via: {head['via']}\r\nFrom: {head['from']}\r\nTo: {head['to']};tag=reg1\r\n"
              f"Call-ID: {head['call-id']}\r\nCSeq: {head['cseq']}\r\n"
              f"Contact: {head.get('contact', '<sip:1001@127.0.0.1>')};expires=300\r\n"
              "Content-Length: 0\r\n\r\n")
    registrar.sendto(answer.encode(), src)
    return text, src, head


def no_retransmission(registrar, call_id, seconds=4.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        r, _, _ = select.select([registrar], [], [], 0.2)
        if r:
            data, _ = registrar.recvfrom(65535)
            if call_id in data.decode(errors="replace") and data.startswith(b"REGISTER"):
                return False
    return True


@pytest.fixture
def registrar():
    subprocess.run(["ip", "route", "add", "127.0.0.0/8", "dev", "lo"], capture_output=True)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(REGISTRAR)
    yield s
    s.close()


def test_register_through_the_private_relay(procs, tmp_path, registrar, vub_lines):
    log = start_standin(procs, tmp_path)
    vub = start_vub(procs, tmp_path, "127.0.0.1:1090", "--relay-encrypt")
    text, src, head = answer_register(registrar)
    relay_log = log.read_text()
    assert " auth 219 " in relay_log
    assert " udp-data " in relay_log and "127.0.0.2:5060" in relay_log
    # The REGISTER came from the relay's outside socket, and names vub's relay address.
    assert src[0] == "127.0.0.1"
    public = [l.split()[3] for l in relay_log.splitlines() if " assoc " in l]
    assert public and int(public[0]) == src[1]
    assert "127.0.0.1:" in head["via"]
    assert no_retransmission(registrar, head["call-id"]), "the 200 did not reach vub"
    assert vub.poll() is None


def test_register_through_dante(procs, tmp_path, registrar, vub_lines):
    dante = start_dante(procs, tmp_path)
    vub = start_vub(procs, tmp_path, "127.0.0.1:1080")
    text, src, head = answer_register(registrar)
    assert src[0] == "127.0.0.1"
    assert no_retransmission(registrar, head["call-id"]), "the 200 did not reach vub"
    assert vub.poll() is None
    assert dante.exists()


def test_a_relay_that_refuses_ends_vub_after_five_attempts(procs, tmp_path, vub_lines):
    log = start_standin(procs, tmp_path)
    vub = start_vub(procs, tmp_path, "127.0.0.1:1090", password="wrong")
    assert vub.wait(timeout=30) == 255
    text = log.read_text()
    assert text.count(" connect") == 5, text
    assert text.count("auth-refused") == 5


def test_a_silent_relay_is_tried_once_and_the_next_server_binds(procs, tmp_path, registrar,
                                                                  vub_lines):
    silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    accepted = []
    done = threading.Event()

    def take():
        silent.settimeout(0.2)
        while not done.is_set():
            try:
                accepted.append(silent.accept()[0])  # kept open, never answered
            except socket.timeout:
                pass

    taker = threading.Thread(target=take)
    taker.start()
    try:
        log = start_standin(procs, tmp_path)
        vub = start_vub(procs, tmp_path, "127.0.0.1:%d,127.0.0.1:1090" % silent.getsockname()[1],
                        "--relay-encrypt")
        # The silent server holds vub until its answer is overdue (20 s).
        text, src, head = answer_register(registrar, timeout=40)
        assert " auth 219 " in log.read_text()
        assert len(accepted) == 1, accepted
        assert no_retransmission(registrar, head["call-id"]), "the 200 did not reach vub"
        assert vub.poll() is None
    finally:
        done.set()
        taker.join()
        for c in accepted:
            c.close()
        silent.close()
