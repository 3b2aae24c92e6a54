"""Calls through jorvat's GSM channel, against the scripted GSM module on a pseudo-terminal: the
caller's password keys are sox-made DTMF tones that vpsim's line plays into the call's audio, where
jorvat's own detector hears them; the prompts are files under AU_DIR, heard on vpsim's line; qd's
control units are a stand-in that also sends qd's bare voice reports; radios dial out with
vpsim's DSP key events."""

import os
import struct
import subprocess
import time

import pytest

from conftest import VpsimControl, binary, log_file, needs_isolation, qd_env, wait_for
from test_jorvat_gsm import ModemStandIn, log_count, stored, syscfg
from test_jorvat_lines import QdStandIn

GSM_LINE = 2  # GSM_CHANNEL's default
RADIO_LINE = 0  # PTT1_CHANNEL's default
SQUELCH = 3  # board GPIO pin of PTT1_IN; the squelch is open at level 0
DETECT_IDLE, DETECT_ON = 2, 7  # the DSP's detection modes (DTMF not carried in-band)
TONE_BASE = 0x80000000

ROWS = {**dict.fromkeys("123A", 697), **dict.fromkeys("456B", 770),
        **dict.fromkeys("789C", 852), **dict.fromkeys("*0#D", 941)}
COLS = {**dict.fromkeys("147*", 1209), **dict.fromkeys("2580", 1336),
        **dict.fromkeys("369#", 1477), **dict.fromkeys("ABCD", 1633)}


def dtmf_file(path, keys):
    """Raw 16-bit 8 kHz keys made by sox: each 100 ms of its two tones, then 100 ms of silence."""
    data = b""
    for k in keys:
        r = subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-e", "signed", "-b", "16",
                            "-t", "raw", "-", "synth", "0.1", "sine", str(ROWS[k]), "synth",
                            "0.1", "sine", "mix", str(COLS[k]), "gain", "-9", "pad", "0", "0.1"],
                           check=True, capture_output=True, timeout=20)
        data += r.stdout
    path.write_bytes(data)
    return path


def tone_prompt(path, freq):
    """A prompt file: 300 ms of a tone as A-law bytes, as the prompt player plays them."""
    subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-e", "a-law", "-b", "8", "-t", "al",
                    str(path), "synth", "0.3", "sine", str(freq), "gain", "-6"], check=True,
                   timeout=20)


class QdUnits(QdStandIn):
    """The control units' stand-in, which also sends qd's voice reports on a unit's link."""

    def report(self, unit, text):
        conn = wait_for(lambda: next((c for c, u in list(self.conns.items()) if u == unit), None))
        conn.sendall(text.encode())


def line_state(sim, line):
    """vpsim's DSP state of a line as a dict of its key=value fields."""
    answer = sim.ctl(f"state {line}")
    assert answer.startswith("ok"), answer
    return dict(w.split("=", 1) for w in answer.split()[1:] if "=" in w)


def loud_samples(path):
    """Samples of a raw 16-bit recording above a quiet level."""
    if not path.exists():
        return 0
    data = path.read_bytes()
    samples = struct.unpack(f"<{len(data) // 2}h", data[:len(data) // 2 * 2])
    return sum(1 for s in samples if abs(s) > 1000)


class Rig:
    def __init__(self, procs, tmp_path, settings, radio=False):
        self.tmp = tmp_path
        self.sim = VpsimControl(procs, 3)
        if radio:
            assert self.sim.ctl(f"gpio {SQUELCH} 1").startswith("ok")  # squelch closed
        self.qd = QdUnits([1, 2, 3])
        self.modem = ModemStandIn()
        env = qd_env(tmp_path)
        env["IPIN_FIFO"] = str(tmp_path / "ipin")
        os.mkfifo(env["IPIN_FIFO"])
        env["VPDSP_DEV"] = os.path.join(self.sim.dir, "vpdsp")
        env["GPIO_DEV"] = os.path.join(self.sim.dir, "gpio")
        env["GSM_TTY"] = self.modem.path
        env["REBOOT_PROG"] = str(tmp_path / "reboot")
        au = tmp_path / "au"
        au.mkdir()
        tone_prompt(au / "passwd", 1000)
        tone_prompt(au / "wrong_pw", 2000)
        env["AU_DIR"] = str(au)
        self.env = env
        base = {"SFLINE": "0", "PTT": "0", "GSM": "1", "GSM_GROUP": "0"}
        if radio:
            base.update({"PTT": "1", "PTT1_GROUP": "0", "PTT1_IN": str(SQUELCH)})
        for k, v in {**base, **settings}.items():
            syscfg(env, "set", k, v)
        self.err = log_file(tmp_path / "jorvat.err")
        self.proc = procs.start([binary("jorvat", "jorvat")], stderr=self.err, env=env)
        wait_for(lambda: log_count(self.err, "jorvat running") == 1)
        wait_for(lambda: stored(env, "GSM_STATUS") == "LOGIN", timeout=40)
        # The GSM channel's control unit: the one that was told "type=GSM".
        self.unit = wait_for(lambda: next(
            (n for n, c in self.qd.commands.items() if "type=GSM" in c), None))

    def log(self):
        return (self.tmp / "jorvat.err").read_text(errors="replace")

    def count(self, text):
        return self.log().count(text)

    def units(self):
        return self.qd.commands[self.unit]

    def ring(self, wait=True):
        """An incoming call: the ring, then "+CPAS: 3" until it is answered."""
        self.modem.cpas = 3
        self.modem.send("\r\nRING\r\n")
        if wait:
            wait_for(lambda: self.modem.count("ATA") == 1, timeout=15)
            self.modem.cpas = 4

    def close(self):
        self.modem.close()
        self.qd.close()


@pytest.fixture
def rig(procs, tmp_path):
    rigs = []

    def start(settings, radio=False):
        r = Rig(procs, tmp_path, settings, radio)
        rigs.append(r)
        return r

    yield start
    for r in rigs:
        r.close()


# What the caller keys, and what follows: prompts scheduled, and whether the call is joined to
# the group or ended.
@needs_isolation
@pytest.mark.parametrize("password,keys,prompts,outcome", [
    ("1234", "1234#", 1, "joined"),
    ("1234", "99#1234#", 2, "joined"),
    # All 16 keys of the keypad: "A" to "D" are heard but are no password keys.
    ("147*2580369", "1A47*B2580C369D#", 1, "joined"),
    ("1234", "*621234#", 1, "wrong"),  # the address command keeps its keys: "*621234" is wrong
    ("1234", "9#9#9#9#9#", 5, "ended"),
], ids=["right", "wrong-then-right", "all-16-keys", "address-command-keeps-keys", "five-wrong"])
def test_caller_password_is_heard_by_the_software_detector(rig, tmp_path, password, keys, prompts,
                                                           outcome):
    r = rig({"GSM_IN_AUTH": password})
    sim = r.sim
    rec = tmp_path / "heard.raw"
    assert sim.ctl(f"record {GSM_LINE} {rec}") == "ok"
    # The answer sets the DSP's own detection idle while the detector listens, and schedules the
    # prompt, which is heard on the line 1.2 s later.
    r.ring(wait=False)
    wait_for(lambda: line_state(sim, GSM_LINE)["dtmfdetect"] == str(DETECT_IDLE), timeout=15)
    answered = time.monotonic()
    # The log line of the scheduled prompt may reach the log a moment after the DSP request.
    wait_for(lambda: r.count("/usr/au/passwd") == 1, timeout=5)
    wait_for(lambda: r.modem.count("ATA") == 1, timeout=5)
    r.modem.cpas = 4
    wait_for(lambda: loud_samples(rec) > 1000, timeout=5)
    assert time.monotonic() - answered >= 1.0
    assert sim.ctl(f"play {GSM_LINE} {dtmf_file(tmp_path / 'keys.raw', keys)}") == "ok"
    if outcome == "joined":
        wait_for(lambda: r.units()[-1:] == ["opt=PAUSE"], timeout=10)  # a quiet call, no VAD
        state = line_state(sim, GSM_LINE)
        assert int(state["tone"], 16) == TONE_BASE + 4
        assert state["dtmfdetect"] == str(DETECT_ON)  # the DSP detects again
        time.sleep(0.5)
        assert r.count("/usr/au/passwd") == prompts
    elif outcome == "wrong":
        wait_for(lambda: r.count("/usr/au/passwd") == 2, timeout=10)
        assert r.units()[-1] == "opt=STOP"  # not joined: nothing since the unit was made
        assert line_state(sim, GSM_LINE)["dtmfdetect"] == str(DETECT_IDLE)
    else:
        wait_for(lambda: r.count("/usr/au/wrong_pw") == 1, timeout=10)
        told = time.monotonic()
        assert r.count("/usr/au/passwd") == prompts
        wait_for(lambda: r.units().count("opt=STOP") == 2, timeout=5)  # created, then hung up
        assert time.monotonic() - told >= 1.5  # the call ends 2 s after the last prompt
        # The module hangs up once the commands queued before (settings, polls) have gone out.
        wait_for(lambda: r.modem.count("ATH") == 1, timeout=30)
        assert line_state(sim, GSM_LINE)["dtmfdetect"] == str(DETECT_ON)
    # The caller's keys never reach the log.
    text = r.log()
    assert password not in text and "dtmf detected:" not in text
    assert r.proc.poll() is None


@needs_isolation
def test_caller_without_password_is_joined_at_once(rig):
    r = rig({})
    r.ring()
    wait_for(lambda: r.units()[-1:] == ["opt=PAUSE"], timeout=10)
    assert r.count("/usr/au/passwd") == 0
    assert line_state(r.sim, GSM_LINE)["dtmfdetect"] == str(DETECT_ON)


# qd's voice reports carry no framing: two read together are both taken.
@needs_isolation
@pytest.mark.parametrize("reports,after,ptt_in", [
    ("VAD=1", ["opt=READ"], "ACTIVE"),
    ("VAD=1VAD=0", ["opt=READ", "opt=PAUSE", "opt=VADDETECT"], "INACTIVE"),
    ("vad=1VAD=0VAD=1", ["opt=READ", "opt=PAUSE", "opt=VADDETECT", "opt=READ"], "ACTIVE"),
])
def test_voice_reports_read_together_each_switch_the_call(rig, reports, after, ptt_in):
    r = rig({"VAD_ENABLE": "1", "VAD_INCOMING": "1"})
    r.ring()
    wait_for(lambda: r.units()[-1:] == ["opt=VADDETECT"], timeout=10)
    before = len(r.units())
    r.qd.report(r.unit, reports)
    wait_for(lambda: r.units()[before:] == after, timeout=5)
    wait_for(lambda: stored(r.env, "GSM_PTT_IN_STATE") == ptt_in, timeout=5)



# Keys that the DSP itself reports (vpsim's key events on the GSM line's control node): they
# serve for the password as well, and once the call is joined "*" makes the caller talk to the
# group and "#" stops it, each after the DSP's confirmation tone.
@needs_isolation
def test_caller_keys_reported_by_the_dsp_enter_the_password_and_switch_talking(rig):
    r = rig({"GSM_IN_AUTH": "1234"})
    sim = r.sim
    r.ring()
    wait_for(lambda: r.count("/usr/au/passwd") == 1, timeout=5)
    for k in "1234#":
        assert sim.ctl(f"key {GSM_LINE} {k}") == "ok"
    wait_for(lambda: r.units()[-1:] == ["opt=PAUSE"], timeout=10)
    joined = len(r.units())
    steps = [("*", ["opt=READ"], "ACTIVE"), ("#", ["opt=PAUSE"], "INACTIVE"),
             ("5", [], "INACTIVE")]  # other keys do nothing
    for n, (k, commands, ptt_in) in enumerate(steps, start=6):
        assert sim.ctl(f"key {GSM_LINE} {k}") == "ok"
        wait_for(lambda: r.count("dtmf detected") == n)
        wait_for(lambda: r.units()[joined:] == commands, timeout=5)
        wait_for(lambda: stored(r.env, "GSM_PTT_IN_STATE") == ptt_in)
        if commands:
            assert int(line_state(sim, GSM_LINE)["tone"], 16) == TONE_BASE + 6
        joined = len(r.units())
    text = r.log()
    assert "1234" not in text and "dtmf detected:" not in text


# The caller hangs up before the password prompt has begun: nothing is played after the call.
@needs_isolation
def test_a_call_ended_before_its_prompt_hears_no_prompt(rig, tmp_path):
    r = rig({"GSM_IN_AUTH": "1234"})
    rec = tmp_path / "heard.raw"
    assert r.sim.ctl(f"record {GSM_LINE} {rec}") == "ok"
    r.ring(wait=False)
    wait_for(lambda: line_state(r.sim, GSM_LINE)["dtmfdetect"] == str(DETECT_IDLE), timeout=15)
    r.modem.send("\r\nNO CARRIER\r\n")
    wait_for(lambda: line_state(r.sim, GSM_LINE)["dtmfdetect"] == str(DETECT_ON), timeout=5)
    time.sleep(2)  # past the time the prompt was due
    assert loud_samples(rec) == 0
    assert r.proc.poll() is None


# A radio that talks to the GSM caller is cut off after 60 s: the call returns to quiet.
@needs_isolation
def test_a_radio_talking_to_the_caller_is_cut_off_after_60_s(rig):
    r = rig({}, radio=True)
    r.ring()
    wait_for(lambda: r.units()[-1:] == ["opt=PAUSE"], timeout=10)
    joined = len(r.units())
    assert r.sim.ctl(f"gpio {SQUELCH} 0").startswith("ok")  # the radio's squelch opens
    wait_for(lambda: r.units()[joined:] == ["opt=WRITE"], timeout=5)
    talking = time.monotonic()
    wait_for(lambda: stored(r.env, "GSM_PTT_OUT_STATE") == "ACTIVE")
    wait_for(lambda: r.units()[joined:] == ["opt=WRITE", "opt=PAUSE"], timeout=70)
    assert time.monotonic() - talking >= 59
    wait_for(lambda: stored(r.env, "GSM_PTT_OUT_STATE") == "INACTIVE")
    assert r.modem.count("ATH") == 0  # the call goes on
