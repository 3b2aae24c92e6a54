"""qd's start-up: the gateway and control-unit sockets it listens on, the options that choose
addresses, devices, transport and loop, and the start-up failures with their exit status."""

import os
import subprocess

import pytest

from conftest import binary, gateway_info, listening, log_file, needs_isolation, qd_env, wait_for


def run_qd(tmp_path, *args, timeout=20, env=None):
    """Runs qd to its end (for start-ups that fail); env adds to qd's environment."""
    return subprocess.run([str(binary("qd", "main", "qd")), *args], capture_output=True,
                          text=True, env=dict(qd_env(tmp_path), **(env or {})),
                          timeout=timeout, cwd=tmp_path)


def start_qd(procs, tmp_path, *args, prog="qd"):
    err = log_file(tmp_path / f"{prog}.err")
    p = procs.start([binary("qd", "main", prog), *args], stderr=err, env=qd_env(tmp_path),
                    cwd=tmp_path)
    return p, err


@needs_isolation
@pytest.mark.parametrize("prog", ["qd", "qd2"])
def test_default_addresses(procs, tmp_path, prog):
    p, err = start_qd(procs, tmp_path, "--audio=dummy", prog=prog)
    wait_for(lambda: listening("/tmp/.qd_cli19"), timeout=10)
    for i in range(19):
        assert listening(f"/tmp/qd{i}"), i
    for i in range(1, 20):
        assert listening(f"/tmp/.qd_cli{i}"), i
    assert not os.path.exists("/tmp/qd19") and not os.path.exists("/tmp/.qd_cli0")
    # Before a control unit is bound, a gateway has no information record.
    assert gateway_info("/tmp/qd0") == b"\x00internal error\x00"
    assert p.poll() is None


@needs_isolation
def test_qddir_and_poll_interval(procs, tmp_path):
    d = tmp_path / "run"
    d.mkdir()
    p, err = start_qd(procs, tmp_path, "--audio=dummy", f"--qddir={d}", "--poll-inval=20",
                      "--transport=udp")
    wait_for(lambda: listening(d / "qd18"), timeout=10)
    assert listening(d / "qd0")
    assert not listening("/tmp/qd0")

    def text():
        err.seek(0)
        t = err.read()
        return t if "set poll interval" in t else None
    text = wait_for(text, timeout=10)
    assert "set poll interval: 20\n" in text
    assert 'invalid transport type: "udp"\n' in text
    assert "unsing default transport type: 0\n" in text
    # The fixed-interval loop still serves requests.
    assert gateway_info(d / "qd3") == b"\x00internal error\x00"


@needs_isolation
def test_constant_unix_address_serves_the_last_gateway(procs, tmp_path):
    path = tmp_path / "one"
    p, err = start_qd(procs, tmp_path, "--audio=dummy", f"--qdaddr={path}")
    wait_for(lambda: listening("/tmp/.qd_cli19"), timeout=10)
    assert listening(path)
    assert p.poll() is None


@needs_isolation
def test_start_up_failures(tmp_path):
    cases = [
        (["--audio=dummy", "--qdaddr=tcp:127.0.0.1:5999"], "cannot create qd#1\n"),
        (["--audio=dummy", "--qdaddr=/no/such/dir/qd%d"], "cannot create qd#0\n"),
        (["--audio=dummy", "--qddir=/tmp", "--transport=relay"],
         "cannot initialize relay sockets!\n"),
        (["--audio=dummy", "--qdaddr=/tmp/x%s%d"], "qdaddr"),
        (["--audio=dummy", "--transport=7"], "unknown arg: 7\n"),
    ]
    for args, message in cases:
        r = run_qd(tmp_path, *args)
        assert r.returncode == 255, (args, r.stderr[-2000:])
        assert message in r.stderr, (args, r.stderr[-2000:])
    # The audio device named cannot serve gateway 0: there would be no voice at all.
    no_device = [
        (["--audio=ossdsp"], {"RECORD_DEV": str(tmp_path / "no-dsp")}),
        (["--audio=ep7211", f"--record-device={tmp_path}/no-audio"], {}),
        (["--audio=vpdsp", f"--vpdsp-device={tmp_path}/no-vpdsp"], {}),
    ]
    for args, env in no_device:
        r = run_qd(tmp_path, *args, env=env)
        assert r.returncode == 255, (args, r.stderr[-2000:])
        assert "cannot initialize audio device!\n" in r.stderr, (args, r.stderr[-2000:])
        assert "create media gw" not in r.stderr, args
    # The control units come after the gateways: a unit path that is taken ends start-up.
    if os.path.lexists("/tmp/.qd_cli7"):
        os.unlink("/tmp/.qd_cli7")
    os.mkdir("/tmp/.qd_cli7")
    try:
        r = run_qd(tmp_path, "--audio=dummy")
        assert r.returncode == 255, r.stderr[-2000:]
        assert "create media control unit: addr = /tmp/.qd_cli7" in r.stderr
        assert "create media control unit: addr = /tmp/.qd_cli8" not in r.stderr
    finally:
        os.rmdir("/tmp/.qd_cli7")


@needs_isolation
def test_unknown_audio_name_probes_the_table(procs, tmp_path):
    # No DSP node and no sound device: the file device is the first row that works.
    env = qd_env(tmp_path)
    env["RECORD_DEV"] = str(tmp_path / "no-dsp")
    env["AUFILE"] = str(tmp_path / "no-file.pcm")
    err = log_file(tmp_path / "qd.err")
    p = procs.start([binary("qd", "main", "qd"), "--audio=nosuch",
                     f"--vpdsp-device={tmp_path}/vpdsp"], stderr=err, env=env, cwd=tmp_path)
    wait_for(lambda: listening("/tmp/.qd_cli19"), timeout=15)
    err.seek(0)
    text = err.read()
    assert text.count("using audio device: ") == 1, text[-2000:]
    assert "using audio device: file\n" in text
    assert p.poll() is None
