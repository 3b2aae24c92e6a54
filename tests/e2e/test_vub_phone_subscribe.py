"""Message-summary subscription of an account against a sipp notifier in the test's own network
namespace: renewal at half the granted expiry, the back-off on 500, the stop on 403, the To tag
of the first answer kept in later SUBSCRIBEs, one Call-ID and rising CSeq throughout."""

import pathlib
import shutil
import subprocess

import pytest

from conftest import binary, needs_isolation, wait_for
from test_vub_phone_register import can_bind

pytestmark = [
    needs_isolation,
    pytest.mark.skipif(shutil.which("sipp") is None, reason="sipp is not installed"),
]

SIPP_PORT = 25090


def test_renewal_backoff_and_stop(procs, tmp_path):
    scenario = pathlib.Path(__file__).parent / "vub_phone" / "subscribe.xml"
    sipp = procs.start(["sipp", "-sf", scenario, "-i", "127.0.0.1", "-p", SIPP_PORT, "-nostdin",
                        "-m", "1", "-trace_msg", "-message_file", tmp_path / "sipp.msg"],
                       cwd=tmp_path)
    wait_for(lambda: not can_bind(SIPP_PORT), timeout=10)
    out = subprocess.run([str(binary("tests", "vubphone", "vubphone_subclient")), str(SIPP_PORT),
                          "25092", "1001", "10"], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["END status=200 delay_ms=60000",
                                       "END status=500 delay_ms=10000",
                                       "END status=500 delay_ms=20000",
                                       "END status=403 delay_ms=-1"]
    sipp.wait(timeout=10)
    assert sipp.returncode == 0
    log = (tmp_path / "sipp.msg").read_text(errors="replace")
    subscribes = [block for block in log.split("\n\n") if "SUBSCRIBE sip:1001@" in block]
    assert len(subscribes) >= 4
    callids = {line for block in subscribes for line in block.splitlines()
               if line.startswith("Call-ID:")}
    assert len(callids) == 1
    cseqs = [line for block in subscribes for line in block.splitlines()
             if line.startswith("CSeq:")]
    assert cseqs[:4] == ["CSeq: 2 SUBSCRIBE", "CSeq: 3 SUBSCRIBE", "CSeq: 4 SUBSCRIBE",
                         "CSeq: 5 SUBSCRIBE"]
    later_to = [line for block in subscribes[1:] for line in block.splitlines()
                if line.startswith("To:")]
    assert all(";tag=mwi" in line for line in later_to)
