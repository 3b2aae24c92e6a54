"""Call waiting through vub itself, on the wire: a second caller waits while the line talks (a
third one is refused 486), the hook flash holds the current call and answers the waiting one
(200, not a re-INVITE), a second flash swaps back (hold re-INVITE to one, retrieve re-INVITE to
the other), and with option dispatch the console's choices refuse, answer-and-hold, drop-and-
answer or hold-and-answer the waiting call."""

import re
import time

from conftest import needs_isolation, rig_fixture, wait_for
from vubcall import body, header
from vubxfer import (XferRig, accept_reinvite, answered, bye_from, call_in, is_hold, none_more,
                     ok, take)

pytestmark = needs_isolation

rig = rig_fixture(XferRig)
dispatch = rig_fixture(XferRig, "--dispatch")


def test_waiting_call_swap_and_refusal_of_a_further_call(rig):
    a = rig.far("2002")
    c = rig.far("4004")
    d = rig.far("5005")
    rig.call(a)
    inv_c = call_in(c)
    answered(c, inv_c, 180)
    inv_d = call_in(d)
    answered(d, inv_d, 486)
    # Flash: A is held and C, which waited, is answered.
    rig.send("hf")
    accept_reinvite(a, is_hold)
    answered(c, inv_c, 200)
    rig.wait_state("CONNECTED")
    assert not c.requests("INVITE")  # answered, never re-INVITEd
    # Flash again: C is held and A taken back.
    rig.send("hf")
    accept_reinvite(c, is_hold)
    back = accept_reinvite(a, lambda m: not is_hold(m))
    assert re.search(r"^a=sendrecv", body(back), re.M), back
    rig.wait_state("CONNECTED")
    # The far end of the held call hangs up; the talk with A goes on.
    n = len(c.responses("BYE", 200))
    c.request("BYE")
    c.wait_response("BYE", 200, count=n + 1)
    assert none_more(a, "BYE", wait=0.5)
    rig.send("hu")
    ok(a, take(a, "BYE"))


def _waiting(rig, far):
    inv = call_in(far)
    answered(far, inv, 180)
    return inv


def test_dispatch_refuse_keeps_the_current_call(dispatch):
    rig = dispatch
    a = rig.far("2002")
    c = rig.far("4004")
    rig.call(a)
    inv_c = _waiting(rig, c)
    # Keep waiting: the line refreshes its report and the caller hears nothing more.
    reports = len(rig.states())
    rig.send("DISPATCH 3")
    wait_for(lambda: len(rig.states()) > reports, timeout=5)
    assert rig.states()[-1] == "CONNECTED"
    assert not [m for m in c.poll() if m.startswith("SIP/2.0 ") and m.split()[1] != "180"
                and m.split()[1] != "100"]
    rig.send("DISPATCH 2")
    answered(c, inv_c, 486)
    assert none_more(a, "INVITE", wait=0.3) and not a.requests("BYE")
    # A waiting call that is gone leaves nothing to choose: the next choice changes nothing.
    rig.send("DISPATCH 4")
    assert none_more(a, "BYE", wait=0.5)


def test_dispatch_answer_and_hold(dispatch):
    rig = dispatch
    a = rig.far("2002")
    c = rig.far("4004")
    rig.call(a)
    inv_c = _waiting(rig, c)
    rig.send("DISPATCH 1")
    answered(c, inv_c, 200)
    answered_at = time.monotonic()
    hold = accept_reinvite(c, is_hold)  # about 100 ms later
    assert time.monotonic() - answered_at < 5
    assert header(hold, "Call-ID") == header(inv_c, "Call-ID")
    assert not a.requests("BYE") and none_more(a, "INVITE", wait=0.2)


def test_dispatch_drop_and_answer(dispatch):
    rig = dispatch
    a = rig.far("2002")
    c = rig.far("4004")
    rig.call(a)
    inv_c = _waiting(rig, c)
    rig.send("DISPATCH 4")
    ok(a, take(a, "BYE"))
    answered(c, inv_c, 200)
    rig.send("hu")
    ok(c, take(c, "BYE"))


def test_dispatch_hold_and_answer_twice(dispatch):
    rig = dispatch
    a = rig.far("2002")
    c = rig.far("4004")
    rig.call(a)
    inv_c = _waiting(rig, c)
    rig.send("DISPATCH 5")
    accept_reinvite(a, is_hold)
    answered(c, inv_c, 200)
    # The held call is first in the list now: a second choice finds no waiting call.
    rig.send("DISPATCH 5")
    assert none_more(c, "INVITE", wait=0.5) and none_more(a, "INVITE", wait=0.1)


three = rig_fixture(XferRig, "--max-pending-call", "3")


def test_a_call_waiting_while_the_line_holds_leaves_the_held_call(three):
    rig = three
    a = rig.far("2002")
    c = rig.far("4004")
    rig.call(a)
    rig.send(":hold")
    accept_reinvite(a, is_hold)
    rig.wait_state("HOLDING")
    inv_c = call_in(c)
    answered(c, inv_c, 180)
    assert none_more(a, "BYE", wait=0.5)
    assert "CALL-END" not in rig.states()
    # The held call is still the line's: its far end's BYE is answered 200 (not 481) and ends
    # it now.
    bye_from(a)
    rig.wait_state("CALL-END")


def test_the_held_party_hanging_up_ends_the_held_call(rig):
    a = rig.far("2002")
    rig.call(a)
    rig.send(":hold")
    accept_reinvite(a, is_hold)
    rig.wait_state("HOLDING")
    bye_from(a)
    rig.wait_state("CALL-END")


def _offers(far):
    """The distinct INVITEs the far end got (a retransmission is the same one)."""
    return sorted({(header(m, "Call-ID"), header(m, "CSeq")) for m in far.requests("INVITE")})


def test_flash_back_before_the_hold_is_answered_sends_no_second_offer(rig):
    a = rig.far("2002")
    rig.call(a)
    rig.send("hf")
    hold = take(a, "INVITE")
    assert is_hold(hold)
    rig.wait_state("DIAL")
    # The flash again takes the held call back, but its hold is not answered yet.
    rig.send("hf")
    time.sleep(0.8)
    assert len(_offers(a)) == 2, _offers(a)  # the call's INVITE and the hold
    a.reply(hold, 200, "OK", content=a.sdp())
    take(a, "ACK")
    a.taken["INVITE"] = len(a.requests("INVITE"))  # repeats of the hold, if any, are done
    rig.send("hf")
    back = accept_reinvite(a, lambda m: not is_hold(m))
    assert header(back, "CSeq") != header(hold, "CSeq")
    rig.wait_state("CONNECTED")
