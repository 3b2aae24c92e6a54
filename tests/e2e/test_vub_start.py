"""vub from its command line: with a server it runs its main loop idle without waking up; without
any server configured (command line, environment or store) it stays blocked without exiting."""

import os
import time

import pytest

from conftest import binary, wait_for


def wakeups(pid):
    """Voluntary plus involuntary context switches of the process so far."""
    n = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                n += int(line.split()[1])
    return n


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def sleeping_in_poll(pid):
    with open(f"/proc/{pid}/stat") as f:
        state = f.read().rsplit(")", 1)[1].split()[0]
    return state == "S"


def start(procs, tmp_path, *args, env_extra=None):
    env = dict(os.environ)
    env["SYSCFG_DB"] = str(tmp_path / "syscfg.db")
    env["SYSCFG_DEFAULTS"] = str(tmp_path / "defaults")
    env.update(env_extra or {})
    p = procs.start([binary("vub", "vub"), *args], env=env)
    # The line's first qd connection is made a second after the start; the idle time after it
    # is what counts.
    time.sleep(1.6)
    wait_for(lambda: sleeping_in_poll(p.pid), timeout=10)
    return p


@pytest.mark.parametrize("args,env_extra", [
    (["-s", "127.0.0.1"], None),                            # server on the command line
    (["--envcfg"], {"SIP_REGISTRAR": "127.0.0.1"}),         # server from the environment
    (["--proxy", "127.0.0.1"], None),                       # the proxy serves as server
    (["--p2p"], None),                                      # peer to peer: this host
    ([], None),                                             # no server: blocked
    (["--syscfg"], None),                                   # empty store: blocked
])
def test_runs_or_blocks_idle_without_exiting(procs, tmp_path, args, env_extra, vub_lines):
    p = start(procs, tmp_path, *args, env_extra=env_extra)
    before_w, before_c = wakeups(p.pid), cpu_ticks(p.pid)
    time.sleep(1.0)  # measuring idleness: any spinning shows as wake-ups in this window
    assert p.poll() is None
    assert wakeups(p.pid) - before_w <= 2
    assert cpu_ticks(p.pid) - before_c <= 1


def test_unknown_options_are_passed_over(procs, tmp_path, vub_lines):
    p = start(procs, tmp_path, "--no-such-option", "-s", "127.0.0.1", "--dtmf")
    assert p.poll() is None

