"""jorvat on vpsim's board: its GPIO node (GPIO_DEV) and DSP control nodes (VPDSP_DEV) are
vpsim's. The earphone's key is a board GPIO input driven with `gpio P LEVEL`; what the earphone
does with it shows in the commands its qd control unit gets. Without a GPIO node jorvat ends."""

import os
import subprocess

from conftest import VpsimControl, binary, log_file, needs_isolation, qd_env, wait_for
from test_jorvat_lines import QdStandIn

KEY = 5  # EARP_IN


def syscfg_set(env, key, value):
    subprocess.run([str(binary("platform", "syscfg", "cmd", "syscfg")), "set", key, value],
                   env=env, check=True, capture_output=True, timeout=10)


def jorvat_env(tmp_path, sim, settings):
    env = qd_env(tmp_path)
    env["IPIN_FIFO"] = str(tmp_path / "ipin")
    os.mkfifo(env["IPIN_FIFO"])
    env["REBOOT_PROG"] = str(tmp_path / "reboot")
    if sim is not None:
        env["VPDSP_DEV"] = os.path.join(sim.dir, "vpdsp")
        env["GPIO_DEV"] = os.path.join(sim.dir, "gpio")
    for k, v in settings.items():
        syscfg_set(env, k, v)
    return env


def vpsim_ctl(sim, *words):
    """One command through the vpsim-ctl script client, as a person or a script drives vpsim."""
    r = subprocess.run([binary("platform", "vpsim", "vpsim-ctl"), sim.dir, *words],
                       capture_output=True, text=True, timeout=10)
    assert r.returncode == 0 and r.stdout.startswith("ok"), r.stdout
    return r.stdout


def sim_log(sim):
    """The requests vpsim took since the last `log`: an "ok N" line, then N lines."""
    head = sim.ctl("log")
    assert head.startswith("ok "), head
    return [sim.file.readline().decode().rstrip("\n") for _ in range(int(head.split()[1]))]


def log_count(err, text):
    err.seek(0)
    return err.read().count(text)


@needs_isolation
def test_earphone_key_first_press_is_the_announcement_then_keys_the_group(procs, tmp_path):
    sim = VpsimControl(procs, 2)
    assert sim.ctl(f"gpio {KEY} 1").startswith("ok")  # key released before jorvat starts
    qd = QdStandIn([1])
    try:
        env = jorvat_env(tmp_path, sim, {"SFLINE": "0", "PTT": "0", "EARPHONE": "1",
                                         "EARP_IN": str(KEY)})
        err = log_file(tmp_path / "jorvat.err")
        p = procs.start([binary("jorvat", "jorvat")], stderr=err, env=env)
        wait_for(lambda: log_count(err, "jorvat running") == 1)
        assert log_count(err, "EARP(1) create!") == 1  # EARP_CHANNEL unset: DSP channel 1
        created = ["group=0", "type=PTT", "hw=1", "codec=alaw", "opt=PAUSE"]
        # The commands come in order; the next may follow before a poll sees these alone.
        wait_for(lambda: qd.commands[1][:len(created)] == created)

        # The first polls find the key released: its level leaves the start value.
        wait_for(lambda: log_count(err, "earp state=0") == 1)
        wait_for(lambda: len(qd.commands[1]) >= len(created) + 1)
        assert qd.commands[1] == created + ["opt=PAUSE"]
        # Press, release, press: the first press (within a minute of start) keys nothing.
        for n, level in enumerate((0, 1, 0), start=2):
            vpsim_ctl(sim, "gpio", str(KEY), str(level))
            wait_for(lambda: log_count(err, "earp state=") == n)
        wait_for(lambda: len(qd.commands[1]) >= len(created) + 3)
        assert qd.commands[1] == created + ["opt=PAUSE", "opt=PAUSE", "opt=READ"]
        assert log_count(err, "earp state=1") == 2

        # The board's node was asked for the key pin only: reads of pin 5, nothing written. The
        # first press set the earphone's DSP line up for speaking the address.
        log = sim_log(sim)
        board = [line for line in log if line.startswith("gpio ")]
        assert board and all(line == "gpio 0x00000000 05000000ff000000" for line in board), board[:5]
        assert "vpdsp1 0x40045609 50000100" in log
        assert p.poll() is None
    finally:
        qd.close()


@needs_isolation
def test_a_bouncing_key_is_not_taken(procs, tmp_path):
    """A level held for less than two polls (10 ms each) never becomes the key level."""
    sim = VpsimControl(procs, 2)
    assert sim.ctl(f"gpio {KEY} 1").startswith("ok")
    env = jorvat_env(tmp_path, sim, {"SFLINE": "0", "PTT": "0", "EARPHONE": "1",
                                     "EARP_IN": str(KEY)})
    err = log_file(tmp_path / "jorvat.err")
    procs.start([binary("jorvat", "jorvat")], stderr=err, env=env)
    wait_for(lambda: log_count(err, "earp state=0") == 1)
    # Both commands in one write: vpsim applies them back to back, well inside one poll.
    sim.sock.sendall(f"gpio {KEY} 0\ngpio {KEY} 1\n".encode())
    assert sim.file.readline().startswith(b"ok") and sim.file.readline().startswith(b"ok")
    assert sim.ctl(f"gpio {KEY} 0").startswith("ok")
    wait_for(lambda: log_count(err, "earp state=1") == 1)
    assert log_count(err, "earp state=") == 2


@needs_isolation
def test_without_a_gpio_node_jorvat_ends(procs, tmp_path):
    env = jorvat_env(tmp_path, None, {"SFLINE": "0", "PTT": "0"})
    env["GPIO_DEV"] = str(tmp_path / "no-such-gpio")
    err = log_file(tmp_path / "jorvat.err")
    p = procs.start([binary("jorvat", "jorvat")], stderr=err, env=env)
    assert p.wait(timeout=10) == 255
    err.seek(0)
    text = err.read()
    assert "SYS ERROR: No such file or directory" in text
    assert "gpio init failed!" in text
    assert "jorvat running" not in text


@needs_isolation
def test_without_its_control_node_there_is_no_earphone(procs, tmp_path):
    sim = VpsimControl(procs, 2)
    env = jorvat_env(tmp_path, sim, {"SFLINE": "0", "PTT": "0", "EARPHONE": "1",
                                     "EARP_CHANNEL": "7", "EARP_IN": str(KEY)})
    err = log_file(tmp_path / "jorvat.err")
    p = procs.start([binary("jorvat", "jorvat")], stderr=err, env=env)
    wait_for(lambda: log_count(err, "jorvat running") == 1)
    assert log_count(err, "EARP(7) create!") == 1
    assert log_count(err, os.path.join(sim.dir, "vpdspctl7") + ":") == 1
    assert sim.ctl(f"gpio {KEY} 0").startswith("ok")
    assert p.poll() is None
    assert log_count(err, "earp state=") == 0
