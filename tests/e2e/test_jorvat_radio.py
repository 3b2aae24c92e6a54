"""jorvat's radio channels, broadcast switch and recorders on vpsim's board: the squelch inputs
are board GPIO inputs driven with `gpio P LEVEL`, keys heard on a radio's receive path are
vpsim's `key K D` events on the radio's DSP control node, and what jorvat writes to pins shows in
vpsim's request log (board pins) or line state (DSP pins). A stand-in takes the control units'
commands; a datagram peer plays vub for the SIP line."""

import time

import pytest

from conftest import VpsimControl, binary, log_file, needs_isolation, wait_for
from test_jorvat_gpio import jorvat_env, log_count, sim_log
from test_jorvat_lines import QdStandIn, Vub, store

SQUELCH = 3  # PTT1_IN


class Board:
    """vpsim's board as jorvat sees it: the request log read once and kept, so that several
    questions about it can be asked in turn."""

    def __init__(self, sim):
        self.sim = sim
        self.seen = []

    def gpio_writes(self, pin):
        """The levels jorvat has written to board pin `pin` so far, in order."""
        self.seen += [line for line in sim_log(self.sim) if line.startswith("gpio 0x00000001 ")]
        out = []
        for line in self.seen:
            record = bytes.fromhex(line.split()[2])
            if int.from_bytes(record[:4], "little") == pin:
                out.append(int.from_bytes(record[4:], "little"))
        return out

    def dsp_pin(self, line, pin):
        """The level of DSP pin `pin` (port << 4 | bit) written on vpsim line `line`, or None."""
        state = self.sim.ctl(f"state {line}")
        pins = state.split(" pins=", 1)[1].split()[0]
        for item in pins.split(","):
            if ":" in item:
                p, v = item.split(":")
                if int(p, 16) == pin:
                    return int(v)
        return None


def start_jorvat(procs, tmp_path, sim, settings):
    env = jorvat_env(tmp_path, sim, settings)
    err = log_file(tmp_path / "jorvat.err")
    p = procs.start([binary("jorvat", "jorvat")], stderr=err, env=env)
    wait_for(lambda: log_count(err, "jorvat running") == 1)
    return p, err, env


def key(sim, line, keys):
    for k in keys:
        assert sim.ctl(f"key {line} {k}") == "ok"


@needs_isolation
def test_switch_codes_keyed_on_a_radio_turn_the_broadcast_pin_on_off_and_it_expires(procs,
                                                                                   tmp_path):
    sim = VpsimControl(procs, 2)
    assert sim.ctl(f"gpio {SQUELCH} 1").startswith("ok")
    board = Board(sim)
    qd = QdStandIn([1])
    try:
        p, err, env = start_jorvat(procs, tmp_path, sim, {
            "SFLINE": "0", "PTT": "1", "PTT1_GROUP": "0", "PTT1_IN": str(SQUELCH),
            "BROCST_ON_AUTH": "73*19", "BROCST_OFF_AUTH": "8246", "BROCST_CTL": "9",
            "BROCST_EXP": "2"})
        wait_for(lambda: board.gpio_writes(9) == [0])  # switched off at start

        def keys_taken(n):
            wait_for(lambda: log_count(err, "dtmf detected") == n)

        # The off code while off, and a wrong on code: nothing is written; keys are cleared.
        key(sim, 0, "8246#")
        key(sim, 0, "73*18#")
        keys_taken(11)
        assert board.gpio_writes(9) == [0]
        # A stray key, then "#", then the on code: the stray one went with the first "#".
        key(sim, 0, "5#73*19#")
        keys_taken(19)
        wait_for(lambda: board.gpio_writes(9) == [0, 1])
        on = time.monotonic()
        wait_for(lambda: board.gpio_writes(9) == [0, 1, 0], timeout=6)  # BROCST_EXP 2: off
        assert time.monotonic() - on >= 1.8

        # On again, and the off code switches it off before the expiry.
        key(sim, 0, "73*19#")
        wait_for(lambda: board.gpio_writes(9) == [0, 1, 0, 1])
        key(sim, 0, "8246#")
        wait_for(lambda: board.gpio_writes(9) == [0, 1, 0, 1, 0])
        off = time.monotonic()
        # The expiry was stopped with it: no further write when it would have come.
        wait_for(lambda: time.monotonic() - off > 2.5, timeout=5)
        assert board.gpio_writes(9) == [0, 1, 0, 1, 0]

        # Neither code nor any key reaches the log.
        text = (tmp_path / "jorvat.err").read_text(errors="replace")
        for secret in ("73*19", "8246", "7319", "dtmf detected:"):
            assert secret not in text
        assert p.poll() is None
    finally:
        qd.close()


@needs_isolation
@pytest.mark.parametrize("out,out_active,check", [
    # A board pin, active-low by default: keyed with 0, released with 1.
    ("12", None, ("board", 12, 0, 1)),
    # DSP pin 0x8013 (port 1, bit 3) of the radio's own line, active-high with "0".
    (str(0x8013), "0", ("dsp", 0x13, 1, 0)),
])
def test_a_talking_sip_party_keys_the_radio_until_its_talk_limit(procs, tmp_path, out, out_active,
                                                                 check):
    sim = VpsimControl(procs, 2)
    assert sim.ctl(f"gpio {SQUELCH} 1").startswith("ok")
    board = Board(sim)
    qd = QdStandIn([1, 2])
    vub = Vub(0)
    settings = {"SFLINE": "1", "PTT": "1", "PTT1_GROUP": "0", "PTT1_IN": str(SQUELCH),
                "PTT1_OUT": out, "PTT1_OUT_EXP": "2", "PTT1_CHANNEL": "1"}
    if out_active is not None:
        settings["PTT1_OUT_ACTIVE"] = out_active
    kind, pin, keyed, released = check

    def level():
        if kind == "board":
            w = board.gpio_writes(pin)
            return w[-1] if w else None
        return board.dsp_pin(1, pin)
    try:
        p, err, env = start_jorvat(procs, tmp_path, sim, settings)
        # The radio (unit 2) is in group 0 on DSP channel 1; released at start.
        created = ["group=0", "type=PTT", "hw=1", "codec=alaw", "opt=PAUSE"]
        wait_for(lambda: qd.commands[2][:5] == created)
        wait_for(lambda: level() == released)
        # The squelch settles closed: the group is told, the unit paused.
        wait_for(lambda: store(env, "PTT1_IN_STATE") == "INACTIVE")

        vub.send("rg0 1\n")
        assert vub.word() == "hd\n"
        mark = len(qd.commands[2])
        vub.send("PTT ACTIVE\n")
        wait_for(lambda: level() == keyed)
        keyed_at = time.monotonic()
        wait_for(lambda: qd.commands[2][mark:] == ["opt=WRITE"])
        assert store(env, "PTT1_OUT_STATE") == "ACTIVE"

        # The SIP party never lets go: the talk limit of 2 s releases the transmitter.
        wait_for(lambda: level() == released, timeout=6)
        assert time.monotonic() - keyed_at >= 1.8
        wait_for(lambda: qd.commands[2][mark:] == ["opt=WRITE", "opt=PAUSE"])
        assert store(env, "PTT1_OUT_STATE") == "INACTIVE"
        assert p.poll() is None
    finally:
        qd.close()


@needs_isolation
def test_an_open_squelch_opens_the_radios_media_and_the_sip_line_reports_ptt(procs, tmp_path):
    sim = VpsimControl(procs, 2)
    assert sim.ctl(f"gpio {SQUELCH} 1").startswith("ok")
    qd = QdStandIn([1, 2])
    vub = Vub(0)
    try:
        p, err, env = start_jorvat(procs, tmp_path, sim, {
            "SFLINE": "1", "PTT": "1", "PTT1_GROUP": "0", "PTT1_IN": str(SQUELCH),
            "PTT1_OUT": "12"})
        wait_for(lambda: store(env, "PTT1_IN_STATE") == "INACTIVE")
        vub.send("rg0 1\n")
        assert vub.word() == "hd\n"
        radio, line = len(qd.commands[2]), len(qd.commands[1])

        assert sim.ctl(f"gpio {SQUELCH} 0").startswith("ok")  # active-low: open
        assert vub.word() == "INFO PTT=ACTIVE\n"
        wait_for(lambda: qd.commands[2][radio:] == ["opt=READ"])  # the group hears the radio
        wait_for(lambda: qd.commands[1][line:] == ["opt=WRITE"])  # the line sends the group
        assert store(env, "PTT1_IN_STATE") == "ACTIVE"
        vub.send("PTT active\n")  # acknowledged: no repeat of the report

        assert sim.ctl(f"gpio {SQUELCH} 1").startswith("ok")
        assert vub.word() == "INFO PTT=INACTIVE\n"
        wait_for(lambda: qd.commands[2][radio:] == ["opt=READ", "opt=PAUSE"])
        wait_for(lambda: qd.commands[1][line:] == ["opt=WRITE", "opt=PAUSE"])
        assert store(env, "PTT1_IN_STATE") == "INACTIVE"
        vub.send("PTT inactive\n")
        assert vub.quiet(2.5)  # both reports acknowledged: nothing is sent again
        assert p.poll() is None
    finally:
        qd.close()


@needs_isolation
def test_a_recorder_writes_while_its_group_talks_and_pauses_after(procs, tmp_path):
    sim = VpsimControl(procs, 2)
    assert sim.ctl(f"gpio {SQUELCH} 1").startswith("ok")
    assert sim.ctl("gpio 4 1").startswith("ok")
    # Units: SIP line 1, radios 2 and 3, the GSM step 4, recorders 5 and 6.
    qd = QdStandIn([1, 2, 3, 5, 6])
    vub = Vub(0)
    address = "rtp://127.0.0.1:5004/" + "r" * 150
    try:
        p, err, env = start_jorvat(procs, tmp_path, sim, {
            "SFLINE": "1", "PTT": "2", "PTT1_GROUP": "0", "PTT1_IN": str(SQUELCH),
            "PTT2_GROUP": "1", "PTT2_IN": "4", "PTT2_CHANNEL": "1", "RECORDER": "1",
            "GROUP1_REC_ADDR": address})
        # Only group 0 has a recording address: recorder 5; number 6 is used up all the same.
        created = ["group=0", "type=REC", "codec=alaw", "opt=STOP", ("addr=" + address)[:127]]
        # The pause of the settled squelches may follow at once.
        wait_for(lambda: len(qd.commands[5]) >= 5)
        assert qd.commands[5][:5] == created
        wait_for(lambda: store(env, "PTT2_IN_STATE") == "INACTIVE")
        # The radios' squelches settled closed: the recorder was told to pause.
        wait_for(lambda: qd.commands[5][5:] == ["opt=PAUSE"])

        for n, level in enumerate((0, 1), start=1):  # the radio of group 0 talks, then stops
            assert sim.ctl(f"gpio {SQUELCH} {level}").startswith("ok")
            want = ["opt=PAUSE", "opt=WRITE", "opt=PAUSE"][:n + 1]
            wait_for(lambda: qd.commands[5][5:] == want)
        # The SIP party of group 0 talks: recorded as well.
        vub.send("rg0 1\n")
        assert vub.word() == "hd\n"
        vub.send("PTT ACTIVE\n")
        wait_for(lambda: qd.commands[5][5:] == ["opt=PAUSE", "opt=WRITE", "opt=PAUSE",
                                                "opt=WRITE"])
        vub.send("PTT INACTIVE\n")
        wait_for(lambda: qd.commands[5][-1:] == ["opt=PAUSE"])
        count = len(qd.commands[5])
        # Group 1's radio talking does not reach group 0's recorder.
        assert sim.ctl("gpio 4 0").startswith("ok")
        wait_for(lambda: store(env, "PTT2_IN_STATE") == "ACTIVE")
        wait_for(lambda: qd.commands[3][-1:] == ["opt=READ"])
        assert len(qd.commands[5]) == count
        assert qd.commands[6] == []
        assert p.poll() is None
    finally:
        qd.close()
