"""The console as a person or a script runs it (tools/console/console.py, the main command's
program): a scene makes a whole call and shows it (state reports, the SIP ladder, what the
handset hears, the call-detail records); and however the console ends (the scene's end, Ctrl-C,
a TERM), every program it started is gone and nothing it made is left in /tmp, whether it ran in
a namespace of its own or in the caller's."""

import os
import pathlib
import shutil
import signal
import subprocess
import sys

import pytest

from conftest import BINARY_DIR, SOURCE_DIR, needs_isolation, wait_for

pytestmark = [needs_isolation,
              pytest.mark.skipif(shutil.which("kamailio") is None,
                                 reason="kamailio is not installed")]

CONSOLE = SOURCE_DIR / "tools" / "console" / "console.py"

CALL_SCENE = """\
# line 1 calls line 2 and says a tone; line 2 hears it
record 2 heard2.wav
up 1
wait 1 DIAL
dial 1 1002
wait 2 RINGING
up 2
wait 1 CONNECTED
tone 1 1000
sleep 1.5
level 2
down 1
wait 2 CALL-END
down 2
wait 2 IDLE
"""


def programs_of(marker):
    """Pids of the processes whose command line or environment names marker (every program of
    a console run inherits its run folder as GW_RUN_DIR; other tests may run their own gateway
    on this machine at the same time)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            cmd = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ")
            env = pathlib.Path(f"/proc/{pid}/environ").read_bytes()
        except OSError:
            continue
        if marker.encode() in cmd or b"GW_RUN_DIR=" + marker.encode() + b"\0" in env:
            found.append((int(pid), cmd.decode(errors="replace")))
    return found


def alive(pid):
    """Whether the process runs (a zombie waiting for its parent does not)."""
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def start_console(tmp_path, own_namespace, *args):
    env = dict(os.environ)
    if own_namespace:
        env.pop("GW_ISOLATED", None)  # the console makes its namespace itself
    else:
        args = (*args, "--no-isolate")
    out = open(tmp_path / "console.out", "w")
    return subprocess.Popen([sys.executable, str(CONSOLE), "--build", str(BINARY_DIR), "--out",
                             str(tmp_path / "run"), *args], stdin=subprocess.PIPE, stdout=out,
                            stderr=subprocess.STDOUT, env=env, text=True)


def shown(tmp_path):
    return (tmp_path / "console.out").read_text(errors="replace")


@pytest.mark.parametrize("own_namespace", [True, False], ids=["own-namespace", "caller-tmp"])
def test_scene_makes_a_call_shows_it_and_leaves_nothing(tmp_path, own_namespace):
    before = set(os.listdir("/tmp"))
    scene = tmp_path / "scene.txt"
    scene.write_text(CALL_SCENE)
    p = start_console(tmp_path, own_namespace, "--scene", str(scene))
    assert p.wait(timeout=90) == 0, shown(tmp_path)
    text = shown(tmp_path)
    for seen in ("line 1  state DIAL", "line 2  state RINGING", "line 1  state CONNECTED",
                 "line 2  state CALL-END", "line 1  CDR OUT number 1002",
                 "line 2  CDR IN number 1001", "mostly 1000 Hz"):
        assert seen in text, (seen, text)
    ladder = [line for line in text.splitlines() if "  SIP  " in line]
    assert any("vub:5062 -> kamailio:5060" in line and "INVITE sip:1002@" in line
               for line in ladder), text
    assert any("kamailio:5060 -> vub:5062" in line and "INVITE sip:1002@" in line
               for line in ladder), text
    assert (tmp_path / "run" / "heard2.wav").stat().st_size > 8000 * 2
    assert programs_of(str(tmp_path / "run")) == []
    assert set(os.listdir("/tmp")) == before


@pytest.mark.parametrize("own_namespace", [True, False], ids=["own-namespace", "caller-tmp"])
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["ctrl-c", "term"])
def test_a_stop_from_outside_ends_every_program(tmp_path, own_namespace, sig):
    before = set(os.listdir("/tmp"))
    p = start_console(tmp_path, own_namespace)
    wait_for(lambda: "== ready" in shown(tmp_path) or p.poll() is not None, timeout=40)
    assert p.poll() is None, shown(tmp_path)
    # In the middle of something: line 1 off hook, dial tone.
    p.stdin.write("up 1\n")
    p.stdin.flush()
    wait_for(lambda: "line 1  state DIAL" in shown(tmp_path), timeout=10)
    started = [pid for pid, _ in programs_of(str(tmp_path / "run"))]
    assert started, shown(tmp_path)
    p.send_signal(sig)
    assert p.wait(timeout=30) == 130, shown(tmp_path)
    assert "== stopping" in shown(tmp_path)
    wait_for(lambda: not any(alive(pid) for pid in started), timeout=10)
    assert set(os.listdir("/tmp")) == before


@pytest.mark.parametrize("own_namespace", [True, False], ids=["own-namespace", "caller-tmp"])
def test_programs_end_when_the_console_is_killed(tmp_path, own_namespace):
    """A console killed outright cannot stop anything itself: its programs still end."""
    p = start_console(tmp_path, own_namespace)
    wait_for(lambda: "== ready" in shown(tmp_path) or p.poll() is not None, timeout=40)
    assert p.poll() is None, shown(tmp_path)
    started = [pid for pid, _ in programs_of(str(tmp_path / "run"))]
    assert len(started) >= 3, started
    p.kill()
    p.wait(timeout=10)
    wait_for(lambda: not any(alive(pid) for pid in started), timeout=10)
