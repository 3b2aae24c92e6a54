"""Radios dialling out through jorvat's GSM channel: the radio's keys are vpsim's DSP key events
on its line, its squelch a board GPIO input; the GSM module is the scripted one on a
pseudo-terminal, qd's control units a stand-in (see test_jorvat_gsm_calls)."""

import time

import pytest

from conftest import needs_isolation, wait_for
from test_jorvat_gsm import stored
from test_jorvat_gsm_calls import RADIO_LINE, SQUELCH, rig  # noqa: F401 (rig is a fixture)
from test_jorvat_lines import Vub


def key(sim, line, keys):
    for k in keys:
        assert sim.ctl(f"key {line} {k}") == "ok"


# A radio dials out: the outgoing password and "#", then the number and "#". What follows the
# keys, with the radio's squelch closed (nobody talks) or open (the radio is the dialling one).
@needs_isolation
@pytest.mark.parametrize("password,keys,squelch_open,dialled,stops", [
    ("7319", "7319#123#", False, True, 0),
    ("7319", "7319#123#", True, True, 0),
    # A wrong password: back to idle at its "#"; "123#" is then one more wrong password.
    ("7319", "7318#123#", False, False, 2),
    (None, "7319#123#", False, False, 0),  # no outgoing password: radio keys are not taken
    ("7319", "7319##", False, False, 1),  # no number: nothing is dialled
])
def test_radio_dials_out_through_the_module(rig, password, keys, squelch_open, dialled, stops):
    r = rig({"GSM_OUT_AUTH": password} if password else {}, radio=True)
    sim = r.sim
    if squelch_open:
        assert sim.ctl(f"gpio {SQUELCH} 0").startswith("ok")
        wait_for(lambda: stored(r.env, "PTT1_IN_STATE") == "ACTIVE")
    made = len(r.units())
    key(sim, RADIO_LINE, keys)
    wait_for(lambda: r.count("dtmf detected") >= len(keys), timeout=10)
    if not dialled:
        time.sleep(2.5)  # what the module would have been sent by now
        assert not any(c.startswith("ATD") for c in r.modem.commands)
        assert r.units()[made:] == ["opt=STOP"] * stops
        return
    wait_for(lambda: r.modem.count("ATD123;") == 1, timeout=10)
    # Someone talking in the group is sent to the call; otherwise it waits quiet.
    assert r.units()[made:] == (["opt=WRITE"] if squelch_open else ["opt=PAUSE"])
    if squelch_open:
        # The radio whose squelch is open is the dialling one: "**" from it within 500 ms each
        # hangs up.
        key(sim, RADIO_LINE, "**")
    else:
        r.modem.send("\r\nNO CARRIER\r\n")
    wait_for(lambda: r.units()[-1:] == ["opt=STOP"], timeout=10)
    wait_for(lambda: r.modem.count("ATH") >= 1, timeout=30)
    text = r.log()
    assert "dialout: 123" in text and "7319" not in text
    assert r.proc.poll() is None


# The dialling radio hears how the call goes once its squelch has closed: the module's ringback,
# the call's end, or no answer at all within 30 s.
@needs_isolation
@pytest.mark.parametrize("module_says,prompt,within", [
    ("RINGBACK", "/usr/au/connecting", 10),
    ("NO CARRIER", "/usr/au/droped", 10),
    (None, "/usr/au/busy", 40),
])
def test_the_dialling_radio_is_told_how_the_call_goes(rig, module_says, prompt, within):
    r = rig({"GSM_OUT_AUTH": "7319"}, radio=True)
    sim = r.sim
    assert sim.ctl(f"gpio {SQUELCH} 0").startswith("ok")
    wait_for(lambda: stored(r.env, "PTT1_IN_STATE") == "ACTIVE")
    key(sim, RADIO_LINE, "7319#555#")
    wait_for(lambda: r.modem.count("ATD555;") == 1, timeout=10)
    dialled = time.monotonic()
    assert sim.ctl(f"gpio {SQUELCH} 1").startswith("ok")
    wait_for(lambda: stored(r.env, "PTT1_IN_STATE") == "INACTIVE")
    # The radio stopped talking: the call waits quiet.
    wait_for(lambda: r.units()[-1:] == ["opt=PAUSE"], timeout=5)
    if module_says:
        r.modem.send(f"\r\n{module_says}\r\n")
    wait_for(lambda: r.count(prompt) == 1, timeout=within)
    if module_says is None:
        assert time.monotonic() - dialled >= 29
    assert r.proc.poll() is None


# A SIP line in the same group as the radio that dialled: its remote party's talking is sent to
# the GSM call, and stopping returns the call to quiet.
@needs_isolation
def test_a_sip_party_in_the_group_talks_into_the_dialled_gsm_call(rig):
    vub = Vub(0)
    r = rig({"GSM_OUT_AUTH": "7319", "SFLINE": "1"}, radio=True)
    key(r.sim, RADIO_LINE, "7319#555#")
    wait_for(lambda: r.modem.count("ATD555;") == 1, timeout=10)
    wait_for(lambda: r.units()[-1:] == ["opt=PAUSE"], timeout=5)
    vub.send("rg0 100\n")  # the SIP line's call comes in and is taken
    assert vub.word() == "hd\n"
    for word, command in (("PTT ACTIVE", "opt=WRITE"), ("PTT INACTIVE", "opt=PAUSE")):
        before = len(r.units())
        vub.send(word + "\n")
        wait_for(lambda: r.units()[before:] == [command], timeout=5)
    wait_for(lambda: stored(r.env, "GSM_PTT_OUT_STATE") == "INACTIVE")
    assert r.modem.count("ATH") == 0  # the GSM call goes on
