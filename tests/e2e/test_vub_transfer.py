"""Call transfer through vub itself, on the wire: the line's blind transfer (REFER without
Replaces after the transfer key, the target's digits and a hang-up within 2 s; the NOTIFY of the
outcome gives the transferred call its BYE, or, on failure, rings the line so that lifting the
handset retrieves the call), the attended transfer (the consultation call placed after the 2 s,
the hang-up's REFER with the escaped Replaces naming it, the NOTIFY, the consultation call's BYE
2 s later), and the transferee side (a REFER from the far end: the INVITE with Replaces to the
target, one ACK of its answer, the NOTIFY to the transferor, the line on the new call and the
transferor's BYE 2 s later)."""

import re
import time
import urllib.parse

import pytest

from conftest import needs_isolation, rig_fixture, wait_for
from vubcall import body, header
from vubxfer import (XferRig, accept_reinvite, bye_from, is_hold, none_more, notify, ok,
                     refer_to, take)

pytestmark = needs_isolation

rig = rig_fixture(XferRig)
classic = rig_fixture(XferRig, ui="classic")


def park_for_transfer(rig, far):
    """The transfer key during the call with far: its hold re-INVITE answered, the line
    collecting the target."""
    rig.send(":transfer")
    accept_reinvite(far, is_hold)


def test_blind_transfer_by_refer(rig):
    a = rig.far("2002")
    rig.call(a)
    park_for_transfer(rig, a)
    rig.wait_state("CT-DIAL")
    rig.send("3003#")
    rig.wait_state("CT-WAITING")
    rig.send("hu")
    refer = take(a, "REFER")
    target = refer_to(refer)
    assert re.search(r"sip:3003@", target), target
    assert "#" not in target and "Replaces" not in target, target
    assert header(refer, "Call-ID") == a.dialog["call_id"]
    rig.wait_state("IDLE")
    a.reply(refer, 202, "Accepted", content="", ctype="")
    notify(a, "SIP/2.0 200 OK")
    ok(a, take(a, "BYE"))
    # The wait for the hang-up is over: no call is placed when its 2 s pass.
    assert none_more(a, "INVITE", wait=2.5)
    assert rig.states()[-1:] == ["IDLE"]


def test_failed_blind_transfer_rings_and_the_handset_takes_the_call_back(classic):
    rig = classic
    a = rig.far("2002")
    rig.call(a)
    park_for_transfer(rig, a)
    rig.send("3003")
    rig.wait_word("display HANGUP FOR BLNDXFR")
    mark = rig.mark()
    rig.send("hu")
    refer = take(a, "REFER")
    a.reply(refer, 202, "Accepted", content="", ctype="")
    rig.wait_word("idle", since=mark)
    mark = rig.mark()
    notify(a, "SIP/2.0 486 Busy Here")
    rig.wait_word("rg1", since=mark)
    rig.wait_word("display TRANSFER FAILED", since=mark)
    assert not a.requests("BYE")
    rig.send("hd")
    back = take(a, "INVITE")
    assert not is_hold(back), back
    assert re.search(r"^a=sendrecv", body(back), re.M), back
    assert header(back, "Call-ID") == a.dialog["call_id"]


def test_notify_with_a_provisional_status_changes_nothing(rig):
    a = rig.far("2002")
    rig.call(a)
    park_for_transfer(rig, a)
    rig.send("3003")
    rig.wait_state("CT-WAITING")
    rig.send("hu")
    refer = take(a, "REFER")
    a.reply(refer, 202, "Accepted", content="", ctype="")
    notify(a, "SIP/2.0 180 Ringing", state="active;expires=60")
    assert none_more(a, "BYE", wait=0.5)
    notify(a, "SIP/2.0 200 OK")
    ok(a, take(a, "BYE"))


def test_attended_transfer_names_the_consultation_call(rig):
    a = rig.far("2002")
    b = rig.far("3003")
    rig.call(a)
    park_for_transfer(rig, a)
    rig.send(f"3003@127.0.0.1:{b.port}")
    rig.wait_state("CT-WAITING")
    started = time.monotonic()
    consult = take(b, "INVITE", timeout=5)
    assert time.monotonic() - started > 1.5  # the line waited for a hang-up first
    rig.wait_state("DIALING")
    b.reply(consult, 180, "Ringing")
    b.answer(consult)
    take(b, "ACK")
    rig.wait_state("CONNECTED")
    rig.send("hu")
    refer = take(a, "REFER")
    target = refer_to(refer)
    m = re.search(r"[?;]Replaces=([^>;]+)", target)
    assert m, target
    replaces = urllib.parse.unquote(m.group(1))
    # The escaped value names the consultation dialog: its Call-ID and both tags.
    assert "%3B" in m.group(1) or "%3b" in m.group(1), target
    assert replaces.startswith(header(consult, "Call-ID") + ";"), replaces
    assert "to-tag=" in replaces and "from-tag=" in replaces, replaces
    assert "far1" in replaces  # the consultation target's tag
    a.reply(refer, 202, "Accepted", content="", ctype="")
    rig.wait_state("IDLE")
    notify(a, "SIP/2.0 200 OK")
    notified = time.monotonic()
    ok(a, take(a, "BYE"))
    # The session ends the consultation call when it is released, 2 s later.
    bye_b = take(b, "BYE", timeout=5)
    assert time.monotonic() - notified > 1.5
    ok(b, bye_b)


@pytest.mark.parametrize("ender", ["vub", "transferor"])
def test_transferee_calls_the_target_with_replaces_and_tells_the_transferor(rig, ender):
    a = rig.far("2002")
    b = rig.far("3003")
    rig.call(a)
    replaces = "abc%40host%3Bto-tag%3Dt1%3Bfrom-tag%3Df1"
    a.request("REFER", extra=(f"Refer-To: <sip:3003@127.0.0.1:{b.port}?Replaces={replaces}>\r\n"
                              f"Referred-By: <sip:2002@127.0.0.1:{a.port}>\r\n"))
    a.wait_response("REFER", 202)
    invite = take(b, "INVITE")
    assert header(invite, "Replaces") == "abc@host;to-tag=t1;from-tag=f1", invite
    b.reply(invite, 180, "Ringing")
    b.answer(invite)
    answered_at = time.monotonic()
    take(b, "ACK")
    assert none_more(b, "ACK", wait=0.5)  # one ACK of the target's 200
    note = take(a, "NOTIFY")
    assert (header(note, "Event") or "").lower().startswith("refer"), note
    assert "terminated" in (header(note, "Subscription-State") or ""), note
    assert header(note, "Content-Type") == "message/sipfrag", note
    assert body(note).startswith("SIP/2.0 200 OK"), note
    ok(a, note)
    rig.wait_state("CONNECTED")
    if ender == "vub":
        # The transfer's session ends the call to the transferor 2 s after the answer.
        bye_a = take(a, "BYE", timeout=5)
        assert time.monotonic() - answered_at > 1.5
        ok(a, bye_a)
    else:
        # The transferor hangs up itself: its call is over, nothing more goes to it.
        bye_from(a)
        assert none_more(a, "BYE", wait=2.5)
        assert rig.states()[-1:] == ["CONNECTED"]
    # The line talks on the new call: hanging up ends it.
    rig.send("hu")
    ok(b, take(b, "BYE"))


def test_transferee_target_busy_keeps_the_transferor(rig):
    a = rig.far("2002")
    b = rig.far("3003")
    rig.call(a)
    a.request("REFER", extra=f"Refer-To: <sip:3003@127.0.0.1:{b.port}>\r\n")
    a.wait_response("REFER", 202)
    invite = take(b, "INVITE")
    b.reply(invite, 486, "Busy Here")
    take(b, "ACK")
    note = take(a, "NOTIFY")
    assert body(note).startswith("SIP/2.0 480 Remote Busy"), note
    ok(a, note)
    # The call with the transferor goes on; hanging up ends it.
    assert none_more(a, "BYE", wait=2.5)
    rig.send("hu")
    ok(a, take(a, "BYE"))
    wait_for(lambda: rig.states()[-1:] == ["IDLE"], timeout=5)


def test_transferor_hanging_up_before_the_target_answers_cancels_the_target(rig):
    a = rig.far("2002")
    b = rig.far("3003")
    rig.call(a)
    a.request("REFER", extra=f"Refer-To: <sip:3003@127.0.0.1:{b.port}>\r\n")
    a.wait_response("REFER", 202)
    invite = take(b, "INVITE")
    b.reply(invite, 180, "Ringing")
    # The transferor's call is still the line's call: its end is the line's call end too.
    bye_from(a)
    cancel = take(b, "CANCEL")
    assert header(cancel, "Call-ID") == header(invite, "Call-ID")
    rig.wait_state("CALL-END")
    assert none_more(a, "BYE", wait=2.5)
