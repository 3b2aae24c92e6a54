"""The media operations of vub's calls against a real qd (dummy audio): a call's session and
channel, the codec, payload number and packet time qd is given from the peer's SDP, the peer's
addresses (a host name in c= never holds the agent up), conference order, and the session slots
given back on close and on a refused channel open."""

import subprocess

from conftest import (binary, gateway_info, listening, needs_isolation, qd_env, qd_unit,
                      wait_for)

CASES = ["answer_dynamic_payload", "answer_own_ptime", "conference_order",
         "host_name_never_blocks", "open_close_40", "refused_open_closes_session"]


@needs_isolation
def test_call_media_on_qd(procs, tmp_path):
    # qd finds a channel's local address by the route toward the peer.
    subprocess.run(["ip", "route", "add", "127.0.0.0/8", "dev", "lo"], capture_output=True)
    qd_log = open(tmp_path / "qd.log", "w")
    procs.start([binary("qd", "main", "qd"), "--audio=dummy"], stdout=qd_log, stderr=qd_log,
                env=qd_env(tmp_path), cwd=tmp_path)
    wait_for(lambda: listening("/tmp/.qd_cli19"), timeout=15)
    unit = qd_unit("/tmp/.qd_cli1", "group=1", "type=SFCLI", "codec=ulaw",
                   "protocal_sock=/tmp/qd0")
    wait_for(lambda: gateway_info("/tmp/qd0")[:1] == b"\x02", timeout=10)
    hosts = tmp_path / "hosts"
    hosts.write_text("127.0.0.3 peer.example\n")
    conf = tmp_path / "resolv.conf"
    conf.write_text("nameserver 127.0.0.1\n")
    done = subprocess.run([binary("tests", "vubphone", "vubphone_callmedia"), "unix:/tmp/qd0",
                           str(conf), str(hosts)], capture_output=True, text=True, timeout=60)
    unit.close()
    lines = done.stdout.splitlines()
    why = done.stdout + done.stderr[-4000:] + (tmp_path / "qd.log").read_text()[-3000:]
    assert "DONE" in lines, why
    for case in CASES:
        assert f"PASS {case}" in lines, why
    assert done.returncode == 0, done.stdout
