"""Fail-over of the vub program in backup-server mode: with the group's primary registrar silent,
its REGISTER is re-sent within the transaction until that times out, the backup account then
registers with kamailio at once (digest, the binding visible, SVRD1 on the line's UI peer) while
the primary retries after its interval; once the primary (a sipp registrar) answers 200, the UI
gets SVRD0 and the backup is un-registered in its own Call-ID with a higher CSeq (binding gone,
"logout" on the UI). The wire is checked with tshark and kamailio's sanity checks."""

import os
import pathlib
import shutil
import socket
import subprocess
import time

import pytest

from conftest import binary, needs_isolation, wait_for
from test_vub_register import header
from test_vub_phone_register import (KAM_PORT, can_bind, captured_fields, options_status,
                                     run_kamailio)

PRIMARY = 25090
VUB_PORT = 25078
USER = "1001"

pytestmark = [needs_isolation,
              pytest.mark.skipif(shutil.which("kamailio") is None,
                                 reason="kamailio is not installed"),
              pytest.mark.skipif(shutil.which("sipp") is None, reason="sipp is not installed")]

FIELDS = ["frame.time_relative", "udp.srcport", "udp.dstport", "sip.Method", "sip.Status-Code",
          "sip.Call-ID", "sip.CSeq.seq", "sip.Via.branch", "sip.Expires", "sip.Contact",
          "sip.Authorization"]


@pytest.fixture(params=["1", "0"], ids=["qop-auth", "no-qop"])
def kamailio(request, procs, tmp_path):
    kam = run_kamailio(request.param, procs, tmp_path, ports=(KAM_PORT, PRIMARY))
    yield kam
    kam["log"].close()


def start_vub(procs, tmp_path):
    # Timer F after 2 s; the UDP keepalive kept out of the way of the exchange under test.
    (tmp_path / "defaults").write_text(
        "RETRANSMIT_T1=200\nNON_INVITE_TS_EXP=2\nSIP_KEEPALIVE_INTERVAL=3600\n")
    env = dict(os.environ)
    env.update({"SYSCFG_DB": str(tmp_path / "syscfg.db"),
                "SYSCFG_DEFAULTS": str(tmp_path / "defaults"),
                "SIP_GROUP_NUM": "1", "SIP_REGISTRAR": f"127.0.0.1:{PRIMARY}",
                "SIP_LOCAL_PORT": str(VUB_PORT)})
    for i, port in enumerate((PRIMARY, KAM_PORT)):
        p = f"SIP_CONTACT{i}_"
        env.update({p + "GROUP": "0", p + "DIAL_DIGITS": USER, p + "LOGIN": USER,
                    p + "PASSWD": "secret", p + "SERVER": f"127.0.0.1:{port}",
                    p + "HOME_DOMAIN": "example.org", p + "EXPIRED": "300"})
    log = open(tmp_path / "vub.log", "w")
    return procs.start([binary("vub", "vub"), "--envcfg", "--backup_svr", "--rereg-inval", "2"],
                       env=env, stdout=log, stderr=subprocess.STDOUT)


def asked_expiries(row) -> set:
    """Every expiry a captured REGISTER asks for: its Expires header and the Contact's expires
    parameter."""
    out = {row["sip.Expires"]} if row["sip.Expires"] else set()
    for param in row["sip.Contact"].split(";")[1:]:
        name, _, value = param.partition("=")
        if name.strip().lower() == "expires":
            out.add(value.strip().strip(">"))
    return out


def test_failover_to_backup_and_back(kamailio, procs, tmp_path, vub_lines):
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", PRIMARY))
    silent.settimeout(0.2)
    vub = start_vub(procs, tmp_path)
    vub_log = tmp_path / "vub.log"

    # The silent primary: REGISTERs collected until its second transaction has started and the
    # backup holds a binding.
    seen = []  # (arrival, branch, CSeq, Call-ID)
    bound = False
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and not (bound and len({s[1] for s in seen}) >= 2):
        try:
            data = silent.recv(65535).decode(errors="replace")
        except socket.timeout:
            bound = bound or options_status(USER) == 200
            continue
        assert data.startswith("REGISTER "), data
        seen.append((time.monotonic(), header(data, "Via").split("branch=")[1].split(";")[0],
                     int(header(data, "CSeq").split()[0]), header(data, "Call-ID")))
    assert vub.poll() is None, vub_log.read_text()
    assert bound, vub_log.read_text()
    branches = list(dict.fromkeys(s[1] for s in seen))
    assert len(branches) >= 2, seen
    first = [s for s in seen if s[1] == branches[0]]
    second = [s for s in seen if s[1] == branches[1]]
    assert len(first) >= 3  # re-sent within its transaction
    assert len({s[2] for s in first}) == 1
    # The primary's retry: same Call-ID, next CSeq, after timer F (2 s) and the interval (2 s).
    assert second[0][3] == first[0][3]
    assert second[0][2] == first[0][2] + 1
    assert second[0][0] - first[0][0] >= 3.0

    vub_lines.wait_word("SVRD1")
    assert "SVRD0" not in vub_lines.words()

    # The primary comes up.
    silent.close()
    scenario = pathlib.Path(__file__).parent / "vub_phone" / "register_200.xml"
    procs.start(["sipp", "-sf", scenario, "-i", "127.0.0.1", "-p", PRIMARY, "-nostdin",
                 "-trace_err", "-error_file", tmp_path / "sipp.err"], cwd=tmp_path,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: not can_bind(PRIMARY), timeout=10)
    vub_lines.wait_word("SVRD0", timeout=30)
    wait_for(lambda: options_status(USER) == 404, timeout=15)
    vub_lines.wait_word("logout", timeout=15)
    assert vub.poll() is None, vub_log.read_text()
    words = vub_lines.words()
    assert words[0] == "RSIP"
    assert words.index("SVRD1") < words.index("SVRD0") < words.index("logout"), words
    assert "LOGOUT" not in words
    # Settled: longer than a retry interval and a transaction later, the backup has not come back
    # and the primary holds its grant (300 s) without a new REGISTER.
    time.sleep(5)
    assert options_status(USER) == 404
    assert vub_lines.words() == words
    assert "SANITY-FAIL" not in (kamailio["dir"] / "kamailio.log").read_text()

    if kamailio["capture"] is None:
        return
    raw, bad = captured_fields(kamailio, FIELDS)
    assert bad == ""
    rows = [dict(zip(FIELDS, r)) for r in raw]
    registers = [r for r in rows if r["sip.Method"] == "REGISTER"]
    to_kam = [r for r in registers if r["udp.dstport"] == str(KAM_PORT)]
    to_primary = [r for r in registers if r["udp.dstport"] == str(PRIMARY)]
    granted = [r for r in rows
               if r["sip.Status-Code"] == "200" and r["udp.srcport"] == str(PRIMARY)]
    assert granted, rows
    t_granted = float(granted[0]["frame.time_relative"])

    backup = [r for r in to_kam if float(r["frame.time_relative"]) < t_granted]
    unreg = [r for r in to_kam if float(r["frame.time_relative"]) > t_granted]
    assert backup and unreg, to_kam
    # The backup starts once the primary's first transaction has ended, before its retry.
    first_branch = [r for r in to_primary if r["sip.Via.branch"] == branches[0]]
    second_branch = [r for r in to_primary if r["sip.Via.branch"] == branches[1]]
    t_backup = float(backup[0]["frame.time_relative"])
    assert float(first_branch[-1]["frame.time_relative"]) <= t_backup
    assert t_backup < float(second_branch[0]["frame.time_relative"])
    assert all(asked_expiries(r) == {"300"} for r in backup), backup
    assert all(asked_expiries(r) == {"0"} for r in unreg), unreg
    # One Call-ID for the backup's binding, from registration to un-registration.
    assert {r["sip.Call-ID"] for r in to_kam} == {backup[0]["sip.Call-ID"]}
    assert int(unreg[0]["sip.CSeq.seq"]) > max(int(r["sip.CSeq.seq"]) for r in backup)
    cseqs = [int(r["sip.CSeq.seq"]) for r in to_kam]
    assert cseqs == sorted(cseqs)
    # kamailio's last word to the backup is the 200 to the un-registration.
    answers = [r for r in rows if r["udp.srcport"] == str(KAM_PORT) and r["sip.Status-Code"]
               and r["sip.Call-ID"] == backup[0]["sip.Call-ID"]]
    assert answers[-1]["sip.Status-Code"] == "200"
    assert int(answers[-1]["sip.CSeq.seq"]) == cseqs[-1]
    assert unreg[-1]["sip.Authorization"] != ""
    # Nothing more to either server once the backup's binding is gone.
    t_done = float(answers[-1]["frame.time_relative"])
    assert [r for r in to_kam + to_primary if float(r["frame.time_relative"]) > t_done] == []
    assert float(to_primary[-1]["frame.time_relative"]) < t_granted
