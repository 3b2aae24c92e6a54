"""jorvat's prompt player on vpsim: the earphone's first key press speaks the device's address
from the digit prompt files (AU_DIR stands for /usr/au), and what vpsim's line plays to its
handset is compared with those files, sample for sample."""

import os
import random

from conftest import VpsimControl, alaw_decode, binary, log_file, needs_isolation, wait_for
from test_jorvat_gpio import jorvat_env, log_count
from test_jorvat_lines import QdStandIn

KEY = 5


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


@needs_isolation
def test_the_earphone_speaks_the_address_from_the_digit_files(procs, tmp_path):
    rng = random.Random(7)
    au = tmp_path / "au"

    def noise(n):
        return bytes(rng.randrange(256) for _ in range(n))
    # The language's files where they exist, else the ".au" one; a file whose length is not a
    # whole number of frames ends in A-law silence.
    files = {"1": noise(160), "2": noise(80), "7": noise(120), ".": noise(80), "0": noise(240)}
    for c, data in files.items():
        name = "dot" if c == "." else c
        write(au / "digit" / (name + (".au" if c == "2" else ".en_US")), data)
    write(au / "digit" / "1.au", noise(160))  # not used: the language's file is there
    write(au / "digit" / "2.zh_CN", noise(80))  # another language
    address = "127.0.0.1"  # lo's address in the test's network namespace
    want = []
    for c in address:
        data = files[c]
        data += bytes([0xD5]) * (-len(data) % 80)
        want += [alaw_decode(b) for b in data]

    sim = VpsimControl(procs, 2)
    assert sim.ctl(f"gpio {KEY} 1").startswith("ok")
    recording = os.path.join(sim.dir, "earphone.raw")
    assert sim.ctl(f"record 1 {recording}") == "ok"
    qd = QdStandIn([1])
    try:
        env = jorvat_env(tmp_path, sim, {"SFLINE": "0", "PTT": "0", "EARPHONE": "1",
                                         "EARP_IN": str(KEY), "LAN_PORT_DEV": "lo",
                                         "LANG": "en_US"})
        env["AU_DIR"] = str(au)
        err = log_file(tmp_path / "jorvat.err")
        p = procs.start([binary("jorvat", "jorvat")], stderr=err, env=env)
        wait_for(lambda: log_count(err, "earp state=0") == 1)
        assert sim.ctl(f"gpio {KEY} 0").startswith("ok")

        def spoken():
            data = open(recording, "rb").read()
            samples = [int.from_bytes(data[i:i + 2], "little", signed=True)
                       for i in range(0, len(data) - 1, 2)]
            # A-law has no code for 0: the zeros are the line's silence around the speech.
            voice = [s for s in samples if s != 0]
            return voice if len(voice) >= len(want) else None
        voice = wait_for(spoken, timeout=15)
        assert voice[:len(want)] == want
        # The digits end the playback: the voice node is closed again.
        wait_for(lambda: log_count(err, "stop music") == 1)
        assert sim.ctl("record 1 stop") == "ok"
        assert len(spoken()) == len(want)
        # The press was the announcement: the group was not keyed.
        assert "opt=READ" not in qd.commands[1]
        assert p.poll() is None
    finally:
        qd.close()


@needs_isolation
def test_without_the_digit_files_the_announcement_ends_quietly(procs, tmp_path):
    sim = VpsimControl(procs, 2)
    assert sim.ctl(f"gpio {KEY} 1").startswith("ok")
    qd = QdStandIn([1])
    try:
        env = jorvat_env(tmp_path, sim, {"SFLINE": "0", "PTT": "0", "EARPHONE": "1",
                                         "EARP_IN": str(KEY), "LAN_PORT_DEV": "lo"})
        env["AU_DIR"] = str(tmp_path / "empty")
        err = log_file(tmp_path / "jorvat.err")
        p = procs.start([binary("jorvat", "jorvat")], stderr=err, env=env)
        wait_for(lambda: log_count(err, "earp state=0") == 1)
        for n, level in enumerate((0, 1, 0), start=2):
            assert sim.ctl(f"gpio {KEY} {level}").startswith("ok")
            wait_for(lambda: log_count(err, "earp state=") == n)
        wait_for(lambda: log_count(err, "load digit failed!") == 1)
        # The first digit's file was looked for under AU_DIR, without a language.
        assert log_count(err, "file: " + str(tmp_path / "empty") + "/digit/1.au failed!") == 1
        # The second press keys the group as usual.
        wait_for(lambda: qd.commands[1][-1:] == ["opt=READ"])
        assert p.poll() is None
    finally:
        qd.close()
