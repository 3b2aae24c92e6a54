"""What vub does with each answer to its REGISTER, in the test's own network namespace: against
kamailio as a digest registrar, a 423 after the credentials is answered at once with the larger
expiry, in the same Call-ID, with the binding then visible; against sipp as a registrar, the
expiry each answer grants (none, junk, a shorter one), 423 with a larger or a smaller expiry, 403
and 409 (with and without reg_409_ignore), each checked on the wire with tshark for when the next
REGISTER goes and what it asks for, and on the line's UI peer for what vub told it. The kamailio
set-up and the capture helpers here serve the other vub wire tests too."""

import os
import pathlib
import shutil
import socket
import subprocess
import time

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


def can_bind(port: int) -> bool:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()



VUB_PORT = 25086
SIPP_PORT = 25082

needs_tshark = pytest.mark.skipif(shutil.which("tshark") is None, reason="tshark is missing")
needs_sipp = pytest.mark.skipif(shutil.which("sipp") is None, reason="sipp is not installed")


def vub_env(tmp_path):
    # The UDP keepalive kept out of the way of the exchanges under test.
    (tmp_path / "defaults").write_text("SIP_KEEPALIVE_INTERVAL=3600\n")
    env = dict(os.environ)
    env["SYSCFG_DB"] = str(tmp_path / "syscfg.db")
    env["SYSCFG_DEFAULTS"] = str(tmp_path / "defaults")
    return env


def start_vub(procs, tmp_path, server_port, user, *extra):
    log = open(tmp_path / "vub.log", "w")
    return procs.start([binary("vub", "vub"), "-s", f"127.0.0.1:{server_port}", "--domain",
                        "example.org", "--lport", VUB_PORT, "-u", user, "-l", user, "-p",
                        "secret", *extra],
                       env=vub_env(tmp_path), stdout=log, stderr=subprocess.STDOUT)


def first_per_branch(rows):
    """The rows of REGISTER requests, one per transaction (re-sent copies share their branch)."""
    seen, out = set(), []
    for r in rows:
        if r["sip.Method"] == "REGISTER" and r["sip.Via.branch"] not in seen:
            seen.add(r["sip.Via.branch"])
            out.append(r)
    return out


REG_FIELDS = ["frame.time_relative", "sip.Method", "sip.Status-Code", "sip.Call-ID",
              "sip.CSeq.seq", "sip.Via.branch", "sip.Expires", "sip.Authorization"]


@needs_tshark
def test_interval_too_brief_takes_larger_expiry_at_once(kamailio, procs, tmp_path, vub_lines):
    """kamailio's minimum is 120 s: vub asking for 60 gets 401, then 423 to its credentials, and
    asks for 120 at once with the credentials it holds."""
    vub = start_vub(procs, tmp_path, KAM_PORT, "1004", "-e", "60")
    wait_for(lambda: options_status("1004") == 200 or vub.poll() is not None, timeout=15)
    assert vub.poll() is None, (tmp_path / "vub.log").read_text()
    vub_lines.wait_word("SVRD0")
    assert "SANITY-FAIL" not in (kamailio["dir"] / "kamailio.log").read_text()
    raw, bad = captured_fields(kamailio, REG_FIELDS)
    assert bad == ""
    rows = [dict(zip(REG_FIELDS, r)) for r in raw]
    registers = first_per_branch(rows)
    assert [r["sip.Expires"] for r in registers] == ["60", "60", "120"], registers
    assert [r["sip.Authorization"] != "" for r in registers] == [False, True, True]
    assert len({r["sip.Call-ID"] for r in registers}) == 1
    cseqs = [int(r["sip.CSeq.seq"]) for r in registers]
    assert cseqs == [cseqs[0], cseqs[0] + 1, cseqs[0] + 2]
    answers = [r["sip.Status-Code"] for r in rows
               if r["sip.Status-Code"] and r["sip.Call-ID"] == registers[0]["sip.Call-ID"]]
    assert answers == ["401", "423", "200"]
    t_423 = next(float(r["frame.time_relative"]) for r in rows if r["sip.Status-Code"] == "423")
    assert float(registers[2]["frame.time_relative"]) - t_423 < 0.3


OUTCOMES = [
    # (status, reason, extra header, vub options, expiry asked next, seconds from the answer to
    #  the next REGISTER, words the UI peer gets: each granted REGISTER gives the line's own
    #  "SVRD0" for its registered account, then the phone's)
    # A grant of 0 or junk keeps the requested expiry: the refresh at half of it, no storm.
    ("200", "OK", "Expires: 0", ["-e", "4"], "4", 2.0, ["RSIP"] + ["SVRD0"] * 4),
    ("200", "OK", "Expires: soon", ["-e", "4"], "4", 2.0, ["RSIP"] + ["SVRD0"] * 4),
    # A shorter grant is taken, refreshed at half of it and asked for again.
    ("200", "OK", "Expires: 3", ["-e", "300"], "3", 1.5, ["RSIP"] + ["SVRD0"] * 4),
    # 423 with a larger expiry: at once; with one no larger than was asked: the answer is left
    # alone, the transaction ends (5 s) and the number retries 5 s later.
    ("423", "Interval Too Brief", "Min-Expires: 1800", ["-e", "300"], "1800", 0.0,
     ["RSIP", "SVRD0", "SVRD0"]),
    ("423", "Interval Too Brief", "Min-Expires: 60", ["-e", "300"], "300", 10.0,
     ["RSIP", "SVRD0", "SVRD0"]),
    # 403 outside the login modes: the retry after the transaction's end.
    ("403", "Forbidden", "X-Reason: test", ["-e", "300"], "300", 10.0, ["RSIP", "SVRD0", "SVRD0"]),
    # 409: the lines are told LOGOUT and the number retries after the end; with reg_409_ignore
    # the account re-registers at half its expiry and the lines are told nothing.
    ("409", "Conflict", "X-Reason: test", ["-e", "300"], "300", 10.0,
     ["RSIP", "LOGOUT", "SVRD0", "SVRD0"]),
    ("409", "Conflict", "X-Reason: test", ["-e", "4", "--reg_409_ignore"], "4", 2.0,
     ["RSIP", "SVRD0", "SVRD0"]),
]


@needs_sipp
@needs_tshark
@pytest.mark.parametrize("status,reason,extra,options,expires,gap,words", OUTCOMES,
                         ids=["200-zero", "200-junk", "200-shorter", "423-larger", "423-smaller",
                              "403", "409", "409-ignored"])
def test_register_outcome_through_vub(procs, tmp_path, vub_lines, status, reason, extra, options,
                                      expires, gap, words):
    template = pathlib.Path(__file__).parent / "vub_phone" / "register_answer.xml"
    scenario = tmp_path / "answer.xml"
    scenario.write_text(template.read_text().replace("{status}", status)
                        .replace("{reason}", reason).replace("{extra}", extra))
    pcap = tmp_path / "sip.pcap"
    capture = procs.start(["tshark", "-q", "-i", "lo", "-f", f"udp port {SIPP_PORT}", "-w", pcap])
    wait_for(lambda: pcap.exists() and pcap.stat().st_size > 0, timeout=15)
    sipp = procs.start(["sipp", "-sf", scenario, "-i", "127.0.0.1", "-p", SIPP_PORT, "-nostdin",
                        "-m", "1", "-trace_err", "-error_file", tmp_path / "sipp.err"],
                       cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: not can_bind(SIPP_PORT), timeout=10)
    vub = start_vub(procs, tmp_path, SIPP_PORT, "1001", *options)
    sipp.wait(timeout=30)
    assert sipp.returncode == 0, (tmp_path / "sipp.err").read_text(errors="replace")
    try:
        wait_for(lambda: vub_lines.words() == words, timeout=5)
    except AssertionError:
        pass
    assert vub.poll() is None, (tmp_path / "vub.log").read_text()
    assert vub_lines.words() == words
    raw, bad = captured_fields({"capture": capture, "dir": tmp_path}, REG_FIELDS)
    assert bad == ""
    rows = [dict(zip(REG_FIELDS, r)) for r in raw]
    registers = first_per_branch(rows)
    assert len(registers) >= 2, rows
    first, second = registers[:2]
    assert first["sip.Expires"] == options[options.index("-e") + 1]
    assert second["sip.Expires"] == expires
    assert second["sip.Call-ID"] == first["sip.Call-ID"]
    assert int(second["sip.CSeq.seq"]) == int(first["sip.CSeq.seq"]) + 1
    # The answer under test came once; the next REGISTER at the time its rule gives.
    answered = [float(r["frame.time_relative"]) for r in rows if r["sip.Status-Code"] == status]
    assert answered
    took = float(second["frame.time_relative"]) - answered[0]
    assert gap - 0.05 <= took <= gap + 0.5, (gap, took)
