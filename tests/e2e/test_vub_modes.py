"""The operation modes of vub's lines through vub itself, on the wire, one scenario each: mode 1
refers the transfer target as soon as it is typed; mode 2 makes parking, dialling and a hang-up
within 2 s a blind transfer without any INVITE; mode 3's transfer key during a second call
transfers the parked call to it at once (REFER with Replaces); mode 4's hook flash goes to the
server as an INFO and nothing else; mode 5 places the second call as soon as it is dialled, and
its blind-transfer key then ends both parties (BYE to the parked one, CANCEL to the new one)."""

import re
import time

import pytest

from conftest import needs_isolation
from vubcall import body, header
from vubxfer import XferRig, accept_reinvite, is_hold, none_more, refer_to, take

pytestmark = needs_isolation


def rig_of(procs, tmp_path, mode, ui="new"):
    return XferRig(procs, tmp_path, "--mode", str(mode), ui=ui)


@pytest.fixture
def rigs(procs, tmp_path):
    made = []

    def make(mode, ui="new"):
        r = rig_of(procs, tmp_path, mode, ui)
        made.append(r)
        return r

    yield make
    for r in made:
        r.close()


def park(rig, far, key):
    rig.send(key)
    accept_reinvite(far, is_hold)


def test_mode1_refers_the_target_at_once(rigs):
    rig = rigs(1)
    a = rig.far("2002")
    rig.call(a)
    park(rig, a, ":transfer")
    rig.wait_state("CT-DIAL")
    rig.send("3003")
    refer = take(a, "REFER")
    assert re.search(r"sip:3003@", refer_to(refer)), refer
    assert "Replaces" not in refer_to(refer)
    rig.wait_state("IDLE")


def test_mode2_park_dial_and_hang_up_is_a_blind_transfer(rigs):
    rig = rigs(2)
    a = rig.far("2002")
    b = rig.far("3003")
    rig.call(a)
    park(rig, a, "hf")
    rig.wait_state("DIAL")
    rig.send(f"3003@127.0.0.1:{b.port}")
    rig.wait_state("DIALING")
    rig.send("hu")
    refer = take(a, "REFER")
    assert f"3003@127.0.0.1:{b.port}" in refer_to(refer), refer
    rig.wait_state("IDLE")
    # Neither the target nor anyone else is called, also after the 2 s.
    time.sleep(2.5)
    assert not b.requests("INVITE")
    assert none_more(a, "INVITE", wait=0.1)


def test_mode2_first_call_shows_connecting_in_the_classic_ui(rigs):
    rig = rigs(2, ui="classic")
    a = rig.far("2002")
    rig.call(a)
    words = rig.words()
    shown = [i for i, w in enumerate(words) if w.startswith("display CONNECTING ")]
    assert shown, words
    assert words[shown[-1]] == f"display CONNECTING 2002@127.0.0.1:{a.port}", words
    assert words[shown[-1] - 1] == "ss", words


def test_mode3_transfer_key_transfers_the_parked_call_to_the_current_one(rigs):
    rig = rigs(3)
    a = rig.far("2002")
    b = rig.far("3003")
    rig.call(a)
    park(rig, a, "hf")
    rig.wait_state("DIAL")
    invite_b = rig.dial(b)
    b.answer(invite_b)
    take(b, "ACK")
    rig.wait_state("CONNECTED")
    rig.send(":transfer")
    refer = take(a, "REFER")
    target = refer_to(refer)
    assert "Replaces=" in target, target
    assert header(invite_b, "Call-ID").split("@")[0] in target, target
    rig.wait_state("IDLE")


def test_mode4_flash_is_an_info_to_the_server(rigs):
    rig = rigs(4)
    a = rig.far("2002")
    rig.call(a)
    rig.send("hf")
    info = take(a, "INFO")
    assert body(info).startswith("event flashhook"), info
    assert header(info, "Content-Type") == "application/broadsoft", info
    assert none_more(a, "INVITE", wait=0.5)  # no hold
    a.reply(info, 200, "OK", content="", ctype="")
    assert rig.states()[-1:] == ["CONNECTED"]


def test_mode5_blind_transfer_key_ends_both_parties(rigs):
    rig = rigs(5)
    a = rig.far("2002")
    b = rig.far("3003")
    rig.call(a)
    mark = rig.mark()
    park(rig, a, "hf")
    rig.wait_word("DIAL\nreason: hold\n", since=mark)
    mark = rig.mark()
    invite_b = rig.dial(b)
    rig.wait_word("display PRESS 'Esc' FOR UNATTENDED TRANSFER", since=mark)
    b.reply(invite_b, 180, "Ringing")
    rig.wait_state("REMOTE-RINGING")
    rig.send(":btransfer")
    bye = take(a, "BYE")
    a.reply(bye, 200, "OK", content="", ctype="")
    cancel = take(b, "CANCEL")
    assert header(cancel, "Call-ID") == header(invite_b, "Call-ID")
    rig.wait_state("IDLE")
