"""The conference key through vub itself, on the wire, with the real qd: a call held by the hook
flash, a second call dialled and answered, then the conference key. qd refuses a channel's
conference mode (no device of a channel can mix a conference), so the line sends no conference
re-INVITE to the held party, keeps talking on the current call, and the held call is still there
to be taken back with the retrieve key once the current call is over. (The conference itself,
with each party leaving in turn, is covered by the line's unit tests.)"""

import re

from conftest import needs_isolation, rig_fixture
from vubcall import body, header
from vubxfer import XferRig, accept_reinvite, is_hold, none_more, ok, take

pytestmark = needs_isolation

rig = rig_fixture(XferRig)


def test_conference_refused_by_qd_keeps_both_calls(rig):
    a = rig.far("2002")
    b = rig.far("3003")
    rig.call(a)
    rig.send("hf")
    accept_reinvite(a, is_hold)
    rig.wait_state("DIAL")
    invite_b = rig.dial(b)
    b.reply(invite_b, 180, "Ringing")
    b.answer(invite_b)
    take(b, "ACK")
    rig.wait_state("CONNECTED")
    mark = rig.mark()
    rig.send(":conf")
    assert none_more(a, "INVITE", wait=1.0)  # no conference offer to the held party
    assert none_more(b, "INVITE", wait=0.1)
    assert not any(w.startswith("CONF(") for w in rig.words_since(mark))
    assert "LOCAL-CONF" not in rig.states()
    # The line still talks to B; its hang-up ends B's call only.
    rig.send("hu")
    ok(b, take(b, "BYE"))
    rig.wait_state("IDLE")
    assert not a.requests("BYE")
    # A, still held, comes back with the retrieve key.
    rig.send(":retrieve")
    back = accept_reinvite(a, lambda m: not is_hold(m))
    assert re.search(r"^a=sendrecv", body(back), re.M), back
    assert header(back, "Call-ID") == a.dialog["call_id"]
    rig.wait_state("CONNECTED")
