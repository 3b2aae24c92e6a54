"""qd on the DSP simulator's lines: voice between two DSP lines of one group (the path of talk
groups between radio and handset lines), and where qd finds the DSP nodes.

The control units are driven by a text-protocol client written here; the handsets by the
simulator's command socket."""

import os
import struct

import pytest

from conftest import (VpsimControl, binary, listening, log_file, needs_isolation, qd_env, qd_unit,
                      tone_correlation, wait_for)

pytestmark = needs_isolation


class Sim(VpsimControl):
    def state(self, line):
        return dict(kv.split("=", 1) for kv in self.ctl(f"state {line}").split()[1:] if "=" in kv)


def start_qd(procs, tmp_path, args=(), env_extra=None):
    env = qd_env(tmp_path)
    env.update(env_extra or {})
    err = log_file(tmp_path / "qd.err")
    p = procs.start([binary("qd", "main", "qd"), *args], stderr=err, env=env, cwd=tmp_path)
    wait_for(lambda: listening("/tmp/.qd_cli19") or p.poll() is not None, timeout=15)
    return p, err


def samples_of(path):
    with open(path, "rb") as f:
        data = f.read()
    return struct.unpack(f"<{len(data) // 2}h", data[:len(data) // 2 * 2])


def recorded(path, count):
    return os.path.exists(path) and os.path.getsize(path) >= 2 * count


def tone_between_lines(sim, err, codec):
    """Two device units of group 2 carry line 0's tone to line 1: how well line 1's recording
    matches the tone."""
    rec = os.path.join(sim.dir, f"line1-{codec}.raw")
    assert sim.ctl("play 0 tone:1000") == "ok"
    assert sim.ctl(f"record 1 {rec}") == "ok"
    # The reader on DSP line 0, the player on DSP line 1. Each names the codec before its opt,
    # so that the group has one whichever is taken first.
    player = qd_unit("/tmp/.qd_cli2", "group=2", "type=PTT", "hw=1", f"codec={codec}",
                     "opt=WRITE")
    reader = qd_unit("/tmp/.qd_cli1", "group=2", "type=PTT", "hw=0", f"codec={codec}",
                     "opt=READ")
    try:
        wait_for(lambda: int(sim.state(1)["frames_in"]) >= 100, timeout=10)
        # Half a second after the path has filled.
        n = int(os.path.getsize(rec) / 2)
        wait_for(lambda: recorded(rec, n + 4000), timeout=10)
        y = samples_of(rec)[n:n + 4000]
        assert int(sim.state(1)["bad"]) == 0
        err.seek(0)
        text = err.read()
        assert "invalid rtp packet" not in text, text
        assert "invalid payload type" not in text, text
        return tone_correlation(y, 1000)
    finally:
        player.close()
        reader.close()


@pytest.mark.parametrize("codec", ["ulaw", "alaw", "g729"])
def test_tone_said_on_one_line_is_heard_on_the_other_line_of_the_group(procs, tmp_path, codec):
    sim = Sim(procs)
    qd, err = start_qd(procs, tmp_path, [f"--vpdsp-device={sim.dir}/vpdsp"])
    assert qd.poll() is None, err.read()
    r = tone_between_lines(sim, err, codec)
    assert r > 0.9, (codec, r)


@pytest.mark.parametrize("how", ["environment", "option over environment"])
def test_qd_opens_the_voice_lines_where_vpdsp_dev_points(procs, tmp_path, how):
    sim = Sim(procs)
    if how == "environment":
        qd, err = start_qd(procs, tmp_path, env_extra={"VPDSP_DEV": f"{sim.dir}/vpdsp"})
    else:
        qd, err = start_qd(procs, tmp_path, [f"--vpdsp-device={sim.dir}/vpdsp"],
                           env_extra={"VPDSP_DEV": str(tmp_path / "nothing")})
    assert qd.poll() is None, err.read()
    err.seek(0)
    text = err.read()
    assert f"vpdsp_dev: {sim.dir}/vpdsp0 init OK!" in text, text
    assert f"vpdsp_dev: {sim.dir}/vpdsp1 init OK!" in text, text
    assert "using audio device: vpdsp" in text, text
    r = tone_between_lines(sim, err, "ulaw")
    assert r > 0.9, r
