"""Transfers on the wire: a REFER the far end sends in the line's current call makes vub call
the Refer-To target (with the Replaces header the target's URI carries) and accept the REFER
with 202; a REFER outside the current call is refused."""

import time

import pytest

from conftest import needs_isolation, rig_fixture
from vubcall import VUB_PORT, CallRig, FarEnd, header, tag

pytestmark = needs_isolation

rig = rig_fixture(CallRig)


# (case, Replaces in the Refer-To URI (escaped), Replaces header the target must get)
CASES = [
    ("blind", "", None),
    ("attended", "?Replaces=abc%40far%3Bto-tag%3D7%3Bfrom-tag%3D8", "abc@far;to-tag=7;from-tag=8"),
]


@pytest.mark.parametrize("case,uri_header,replaces", CASES, ids=[c[0] for c in CASES])
def test_refer_places_the_transfer_invite(rig, case, uri_header, replaces):
    far = rig.far
    target = FarEnd(user="3003")
    try:
        rig.connect()
        far.request("REFER", extra=f"Refer-To: <sip:3003@127.0.0.1:{target.port}{uri_header}>\r\n"
                                   f"Referred-By: <sip:2002@127.0.0.1:{far.port}>\r\n")
        invite = target.wait_request("INVITE")
        accepted = far.wait_response("REFER", 202)
        assert header(accepted, "To").find("tag=") > 0
        assert invite.split()[1].startswith("sip:3003@127.0.0.1")
        assert header(invite, "Replaces") == replaces
        # A new dialog of its own: not the transferor's call.
        assert header(invite, "Call-ID") != far.dialog["call_id"]
    finally:
        target.close()


def test_refer_outside_the_current_call_is_refused(rig):
    far = rig.far
    rig.connect()
    far.dialog = dict(far.dialog, call_id="other@far")
    far.request("REFER", extra="Refer-To: <sip:3003@127.0.0.1:5999>\r\n")
    far.wait_response("REFER", 400)


def register(peer, user):
    """An out-of-dialog REGISTER of user from the peer's socket; the answer."""
    peer.send(f"REGISTER sip:127.0.0.1:{VUB_PORT} SIP/2.0\r\n"
              f"Via: SIP/2.0/UDP 127.0.0.1:{peer.port};branch=z9hG4bKreg{user}\r\n"
              f"Max-Forwards: 70\r\nFrom: <sip:{user}@127.0.0.1>;tag=r{user}\r\n"
              f"To: <sip:{user}@127.0.0.1>\r\nCall-ID: reg{user}@peer\r\nCSeq: 1 REGISTER\r\n"
              f"Contact: <sip:{user}@127.0.0.1:{peer.port}>\r\nExpires: 3600\r\n"
              "Content-Length: 0\r\n\r\n")
    return peer.wait_response("REGISTER", 200)


# (case, the number dialled, the peer that must get the INVITE)
DIALLED = [("registered here", "3003", "peer"), ("never registered", "4004", "proxy")]


@pytest.mark.parametrize("case,number,where", DIALLED, ids=[c[0] for c in DIALLED])
def test_peer_registered_here_is_called_at_its_address(procs, tmp_path, case, number, where):
    # The account's proxy is the far end; in proxy mode the built-in registrar's records come
    # first.
    rig = CallRig(procs, tmp_path, "--p2p", "--proxy-mode")
    peer = FarEnd(user="3003")
    try:
        ok = register(peer, "3003")
        assert header(ok, "Expires") == "180"
        rig.lines.send("hd")
        rig.wait_state("DIAL")
        rig.lines.send(number)
        got = peer if where == "peer" else rig.far
        other = rig.far if where == "peer" else peer
        invite = got.wait_request("INVITE")
        port = peer.port if where == "peer" else rig.far.port
        assert invite.split()[1].startswith(f"sip:{number}@127.0.0.1:{port}"), invite
        assert not other.requests("INVITE")
    finally:
        peer.close()
        rig.close()


# (case, Replaces value made from the call's Call-ID, vub's tag and the far end's, whether the
# call is replaced)
REPLACES = [
    ("exact", "{cid};to-tag={own};from-tag={far}", True),
    ("call-id longer", "{cid}x;to-tag={own};from-tag={far}", False),
    ("tags of another dialog", "{cid};to-tag={own}9;from-tag={far}", False),
    ("tags swapped", "{cid};to-tag={far};from-tag={own}", False),
]


@pytest.mark.parametrize("case,value,replaced", REPLACES, ids=[c[0] for c in REPLACES])
def test_invite_with_replaces_takes_only_the_call_it_names(rig, case, value, replaced):
    far = rig.far
    invite = rig.connect()
    own = tag(header(invite, "From"))
    text = value.format(cid=header(invite, "Call-ID"), own=own, far="far1")
    newcomer = FarEnd(user="3003")
    sdp = newcomer.sdp()
    try:
        newcomer.send(f"INVITE sip:1001@127.0.0.1:{VUB_PORT} SIP/2.0\r\n"
                      f"Via: SIP/2.0/UDP 127.0.0.1:{newcomer.port};branch=z9hG4bKrep1\r\n"
                      "Max-Forwards: 70\r\nFrom: <sip:3003@127.0.0.1>;tag=n1\r\n"
                      "To: <sip:1001@127.0.0.1>\r\nCall-ID: newcomer@peer\r\nCSeq: 1 INVITE\r\n"
                      f"Contact: <sip:3003@127.0.0.1:{newcomer.port}>\r\nReplaces: {text}\r\n"
                      "Content-Type: application/sdp\r\n"
                      f"Content-Length: {len(sdp)}\r\n\r\n{sdp}")
        newcomer.wait_response("INVITE", 100)
        if replaced:
            far.wait_request("BYE")
        else:
            time.sleep(1.0)  # a BYE would follow the INVITE at once
            assert not far.requests("BYE"), case
    finally:
        newcomer.close()
