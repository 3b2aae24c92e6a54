"""Registration of the phone's REGISTER code against kamailio as a registrar with digest (with
and without qop), run in the test's own network namespace: challenge and credentials in the same
Call-ID with the next CSeq, the granted expiry and its refresh, 423 with the larger expiry at
once, a wrong password's retry timing, the binding visible in kamailio and gone after
un-registration, kamailio's sanity checks passed, and the wire checked with tshark; fail-over
from a silent primary to kamailio as backup, and back when the primary (a sipp registrar)
answers, with the backup un-registered."""

import shutil
import socket
import subprocess
import time

import pathlib

import pytest

from conftest import binary, needs_isolation, wait_for

KAM_PORT = 25060
KAM_MODULES = "/usr/lib/x86_64-linux-gnu/kamailio/modules/"

pytestmark = needs_isolation
needs_kamailio = pytest.mark.skipif(shutil.which("kamailio") is None,
                                    reason="kamailio is not installed")


def kamailio_config(qop_flag: str) -> str:
    return f"""#!KAMAILIO
debug=2
log_stderror=yes
children=1
listen=udp:127.0.0.1:{KAM_PORT}
mpath="{KAM_MODULES}"
loadmodule "tm.so"
loadmodule "sl.so"
loadmodule "pv.so"
loadmodule "xlog.so"
loadmodule "textops.so"
loadmodule "sanity.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "auth.so"
modparam("usrloc", "db_mode", 0)
modparam("registrar", "min_expires", 120)
modparam("registrar", "min_expires_mode", 1)
request_route {{
    if (!sanity_check("17895", "7")) {{
        xlog("L_ERR", "SANITY-FAIL $rm\\n");
        exit;
    }}
    if (is_method("REGISTER")) {{
        xlog("L_INFO", "REGISTER-SEEN $ci $cs\\n");
        if (!pv_www_authenticate("$td", "secret", "0")) {{
            www_challenge("$td", "{qop_flag}");
            exit;
        }}
        consume_credentials();
        save("location");
        exit;
    }}
    if (is_method("OPTIONS")) {{
        if (lookup("location")) sl_send_reply("200", "Found");
        else sl_send_reply("404", "Not Found");
        exit;
    }}
    sl_send_reply("405", "Method Not Allowed");
}}
"""


def options_status(user: str) -> int:
    """Status kamailio gives an OPTIONS to user@example.org: 200 with a binding, 404 without."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.settimeout(1.0)
    msg = (f"OPTIONS sip:{user}@example.org SIP/2.0\r\n"
           f"Via: SIP/2.0/UDP 127.0.0.1:{port};branch=z9hG4bK{time.monotonic_ns()}\r\n"
           "Max-Forwards: 70\r\nFrom: <sip:probe@example.org>;tag=p1\r\n"
           f"To: <sip:{user}@example.org>\r\nCall-ID: probe{time.monotonic_ns()}@127.0.0.1\r\n"
           "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n")
    try:
        s.sendto(msg.encode(), ("127.0.0.1", KAM_PORT))
        data = s.recv(65535).decode(errors="replace")
        return int(data.split(" ", 2)[1])
    except OSError:
        return 0
    finally:
        s.close()


def run_kamailio(qop_flag, procs, tmp_path, ports=(KAM_PORT,)):
    """Starts kamailio as the digest registrar (qop_flag "1": qop=auth) and, when tshark is
    there, a capture of the given UDP ports; what the tests read of them."""
    cfg = tmp_path / "kamailio.cfg"
    cfg.write_text(kamailio_config(qop_flag))
    log = open(tmp_path / "kamailio.log", "w")
    procs.start(["kamailio", "-f", cfg, "-DD", "-E", "-Y", tmp_path, "-w", tmp_path],
                stdout=log, stderr=subprocess.STDOUT)
    wait_for(lambda: options_status("nobody") == 404, timeout=15)
    capture = None
    if shutil.which("tshark"):
        pcap = tmp_path / "sip.pcap"
        capture = procs.start(["tshark", "-q", "-i", "lo", "-f",
                               " or ".join(f"udp port {p}" for p in ports), "-w", pcap])
        wait_for(lambda: pcap.exists() and pcap.stat().st_size > 0, timeout=15)
    return {"dir": tmp_path, "qop": qop_flag == "1", "capture": capture, "log": log}


@pytest.fixture(params=[pytest.param("1", marks=needs_kamailio, id="qop-auth"),
                        pytest.param("0", marks=needs_kamailio, id="no-qop")])
def kamailio(request, procs, tmp_path):
    kam = run_kamailio(request.param, procs, tmp_path)
    yield kam
    kam["log"].close()


def register(local_port, user, password, expires, rounds, unregister=False):
    args = [binary("tests", "vubphone", "vubphone_regclient"), "127.0.0.1", KAM_PORT,
            local_port, user, password, "example.org", expires, rounds]
    if unregister:
        args.append("unregister")
    out = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.split("\n")[:-1]


SIP_FIELDS = ["sip.Method", "sip.Status-Code", "sip.Call-ID", "sip.CSeq.seq", "sip.auth.qop",
              "sip.Authorization"]


def captured_fields(kam, fields):
    """The given tshark fields of every SIP packet captured, and what tshark finds malformed or
    suspicious."""
    cap = kam["capture"]
    time.sleep(0.5)  # let tshark write what it has seen
    cap.terminate()
    cap.wait(timeout=10)
    args = ["tshark", "-r", kam["dir"] / "sip.pcap", "-Y", "sip", "-T", "fields"]
    for f in fields:
        args += ["-e", f]
    out = subprocess.run(args, capture_output=True, text=True, timeout=60, check=True)
    bad = subprocess.run(
        ["tshark", "-r", kam["dir"] / "sip.pcap", "-Y",
         "_ws.malformed || _ws.expert.severity >= warning"],
        capture_output=True, text=True, timeout=60, check=True)
    return [line.split("\t") for line in out.stdout.splitlines()], bad.stdout.strip()


def sip_fields(kam):
    """(method or status, Call-ID, CSeq number, has Authorization) of every SIP packet."""
    return captured_fields(kam, SIP_FIELDS)


def test_register_with_digest_then_unregister(kamailio):
    lines = register(25070, "1001", "secret", 300, 4, unregister=True)
    assert lines == ["CHALLENGE status=401 delay_ms=0",
                     "REGISTERED expires=300 refresh_ms=150000",
                     "UNREGISTERED"]
    assert options_status("1001") == 404
    log = (kamailio["dir"] / "kamailio.log").read_text()
    assert "SANITY-FAIL" not in log

    if kamailio["capture"] is None:
        return
    rows, bad = sip_fields(kamailio)
    assert bad == ""
    requests = [r for r in rows if r[0] == "REGISTER"]
    assert len(requests) == 3
    callids = {r[2] for r in requests}
    assert len(callids) == 1
    assert [int(r[3]) for r in requests] == [2, 3, 4]
    assert requests[0][5] == "" and requests[1][5] != ""
    assert requests[1][4] == ("auth" if kamailio["qop"] else "")
    answers = [r[1] for r in rows if r[0] == "" and r[2] in callids]
    assert answers == ["401", "200", "200"]


def test_binding_visible_while_registered(kamailio):
    assert register(25072, "1003", "secret", 300, 3) == [
        "CHALLENGE status=401 delay_ms=0", "REGISTERED expires=300 refresh_ms=150000"]
    assert options_status("1003") == 200


def test_interval_too_brief_takes_larger_expiry_at_once(kamailio):
    lines = register(25074, "1004", "secret", 60, 5)
    assert lines == ["CHALLENGE status=401 delay_ms=0",
                     "INTERVAL expires=120 immediate=1",
                     "REGISTERED expires=120 refresh_ms=60000"]


def test_wrong_password_retries_and_never_registers(kamailio):
    lines = register(25076, "1005", "wrong", 300, 4)
    assert lines == ["CHALLENGE status=401 delay_ms=0"] + ["CHALLENGE status=401 delay_ms=4000"] * 3
    assert options_status("1005") == 404


def can_bind(port: int) -> bool:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def test_failover_to_backup_and_back(kamailio, procs, tmp_path):
    primary = 25080
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", primary))
    drv = procs.start([binary("tests", "vubphone", "vubphone_failover"), primary, KAM_PORT,
                       25078, "1001", "secret"], stdin=subprocess.PIPE, text=True)
    lines = []
    while True:
        line = drv.stdout.readline().strip()
        assert line, f"driver ended early: {lines}"
        lines.append(line)
        if line == "WAITING":
            break
    assert lines == ["END account=0 status=0 actions=A0+10000,A1+0",
                     "CHALLENGE account=1", "REGISTERED account=1", "WAITING"]
    assert options_status("1001") == 200

    # The primary comes up.
    silent.close()
    scenario = pathlib.Path(__file__).parent / "vub_phone" / "register_200.xml"
    procs.start(["sipp", "-sf", scenario, "-i", "127.0.0.1", "-p", primary, "-nostdin",
                 "-trace_err", "-error_file", tmp_path / "sipp.err"], cwd=tmp_path)
    wait_for(lambda: not can_bind(primary), timeout=10)
    out, _ = drv.communicate("go\n", timeout=30)
    assert out.splitlines() == ["REGISTERED account=0",
                                "END account=0 status=200 actions=x1,U1,A1+0",
                                "UNREGISTERED account=1"]
    assert options_status("1001") == 404


OUTCOMES = [
    # (status, reason, extra header, driver lines)
    ("200", "OK", "Expires: 0", ["REGISTERED expires=300 refresh_ms=150000"]),
    ("200", "OK", "Expires: soon", ["REGISTERED expires=300 refresh_ms=150000"]),
    ("200", "OK", "Expires: 90", ["REGISTERED expires=90 refresh_ms=45000"]),
    ("423", "Interval Too Brief", "Min-Expires: 1800",
     ["INTERVAL expires=1800 immediate=1", "REGISTERED expires=1800 refresh_ms=900000"]),
    ("423", "Interval Too Brief", "Min-Expires: 60", ["INTERVAL expires=300 immediate=0"]),
    ("403", "Forbidden", "X-Reason: test", ["FINAL status=403"]),
    ("409", "Conflict", "X-Reason: test", ["FINAL status=409"]),
]


@pytest.mark.parametrize("status,reason,extra,expected", OUTCOMES,
                         ids=[f"{o[0]}-{o[2].split()[-1]}" for o in OUTCOMES])
def test_register_outcomes_against_sipp(procs, tmp_path, status, reason, extra, expected):
    """A zero or junk grant keeps the requested expiry (no REGISTER storm); 423 retries at once
    only with a larger expiry; 403 and 409 end the exchange."""
    port = 25082
    template = pathlib.Path(__file__).parent / "vub_phone" / "register_answer.xml"
    scenario = tmp_path / "answer.xml"
    scenario.write_text(template.read_text().replace("{status}", status)
                        .replace("{reason}", reason).replace("{extra}", extra))
    procs.start(["sipp", "-sf", scenario, "-i", "127.0.0.1", "-p", port, "-nostdin", "-m", "1"],
                cwd=tmp_path)
    wait_for(lambda: not can_bind(port), timeout=10)
    args = [binary("tests", "vubphone", "vubphone_regclient"), "127.0.0.1", port, 25084, "1001",
            "secret", "example.org", 300, 3]
    out = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    # A 423 asking for no more than was sent gets no immediate retry: the exchange ends there.
    if expected[-1].endswith("immediate=0"):
        lines = lines[:1]
    assert lines == expected
