"""re-INVITEs of a call between vub's line and a far end, on the wire: the hold and retrieve
offers vub sends (the session connection 0.0.0.0 and sendonly, the origin's version one up, then
sendrecv and a version above it), a second offer held back until the first is answered, a 488
that leaves the call as it was, the ACK of each answer with the re-INVITE's own number, and the
re-INVITEs of the far end: hold, retrieve and the switch to T.38 fax."""

import pathlib
import re
import subprocess
import time

import pytest

from conftest import needs_isolation, rig_fixture, wait_for
from vubcall import CallRig, body, header, sdp_version, session_c

pytestmark = needs_isolation

rig = rig_fixture(CallRig, "--t38")


def cseq_number(msg):
    return int(header(msg, "CSeq").split()[0])


def test_hold_and_retrieve_offers(rig):
    far = rig.far
    invite = rig.connect()
    v = sdp_version(invite)
    rig.lines.send(":hold")
    hold = far.wait_request("INVITE", count=2)
    assert header(hold, "Call-ID") == header(invite, "Call-ID")
    assert session_c(hold) == "0.0.0.0"
    assert re.search(r"^a=sendonly", body(hold), re.M), hold
    assert sdp_version(hold) == v + 1
    assert cseq_number(hold) > cseq_number(invite)
    # The hold key again before the far end answered: no second offer crosses the first.
    rig.lines.send(":hold")
    time.sleep(0.5)  # what would come, comes at once
    assert len(far.requests("INVITE")) == 2
    far.reply(hold, 200, "OK", content=far.sdp())
    ack = far.wait_request("ACK", count=2)
    assert cseq_number(ack) == cseq_number(hold)
    rig.wait_state("HOLDING")
    rig.lines.send(":hold")
    back = far.wait_request("INVITE", count=3)
    assert session_c(back) != "0.0.0.0"
    assert re.search(r"^a=sendrecv", body(back), re.M), back
    assert sdp_version(back) == v + 2
    assert cseq_number(back) > cseq_number(hold)
    far.reply(back, 200, "OK", content=far.sdp())
    assert cseq_number(far.wait_request("ACK", count=3)) == cseq_number(back)
    rig.wait_state("CONNECTED")


def test_refused_hold_keeps_the_call(rig):
    far = rig.far
    rig.connect()
    rig.lines.send(":hold")
    hold = far.wait_request("INVITE", count=2)
    far.reply(hold, 488, "Not Acceptable Here")
    far.wait_request("ACK", count=2)  # the stack's own ACK of the refusal
    # The call is still there and its next re-INVITE may go at once.
    wait_for(lambda: rig.states()[-1:] in (["CONNECTED"], ["HOLDING"]), timeout=5)
    assert not far.requests("BYE")
    rig.lines.send(":hold")
    again = far.wait_request("INVITE", count=3)
    assert header(again, "Call-ID") == header(hold, "Call-ID")
    assert cseq_number(again) > cseq_number(hold)


CHALLENGE = ('Proxy-Authenticate: Digest realm="example.org", nonce="n0nce{n}", '
             'algorithm=MD5\r\n')


def test_challenged_hold_is_sent_again_with_credentials(rig):
    far = rig.far
    rig.connect()
    rig.lines.send(":hold")
    hold = far.wait_request("INVITE", count=2)
    far.reply(hold, 407, "Proxy Authentication Required", extra=CHALLENGE.format(n=1))
    again = far.wait_request("INVITE", count=3)
    auth = header(again, "Proxy-Authorization") or ""
    assert 'username="1001"' in auth and 'nonce="n0nce1"' in auth, again
    assert header(again, "Call-ID") == header(hold, "Call-ID")
    assert cseq_number(again) > cseq_number(hold)
    assert session_c(again) == "0.0.0.0" and re.search(r"^a=sendonly", body(again), re.M)
    assert sdp_version(again) > sdp_version(hold)
    far.reply(again, 200, "OK", content=far.sdp())
    assert cseq_number(far.wait_request("ACK", count=3)) == cseq_number(again)
    rig.wait_state("HOLDING")


def test_far_end_that_always_challenges_is_given_up(rig):
    far = rig.far
    rig.connect()
    rig.lines.send(":hold")
    sent = 1
    for n in range(1, 10):
        offer = far.wait_request("INVITE", count=sent + 1)
        far.reply(offer, 407, "Proxy Authentication Required", extra=CHALLENGE.format(n=n))
        try:
            far.wait_request("INVITE", count=sent + 2, timeout=2)
        except AssertionError:
            break
        sent += 1
    # A bounded number of repetitions, then no more.
    assert 2 <= sent <= 6, sent
    time.sleep(0.5)
    assert len(far.requests("INVITE")) == sent + 1


# (case, SDP of the far end's re-INVITE, state the line goes to, words it gets)
FAR_END = [
    ("hold", dict(addr="0.0.0.0"), "HELD", []),
    ("t38", dict(media="m=image {port} udptl t38\r\na=T38FaxVersion:0\r\n"), "CONNECTED",
     ["T38"]),
]


@pytest.mark.parametrize("case,sdp,state,words", FAR_END, ids=[c[0] for c in FAR_END])
def test_far_end_re_invite(rig, case, sdp, state, words):
    far = rig.far
    rig.connect()
    sdp = dict(sdp)
    if "media" in sdp:
        sdp["media"] = sdp["media"].format(port=far.rtp_port)
    sent = far.request("INVITE", content=far.sdp(**sdp), ctype="application/sdp")
    trying = far.wait_response("INVITE", 100)
    ok = far.wait_response("INVITE", 200)
    assert header(ok, "CSeq") == header(trying, "CSeq")
    assert header(ok, "Content-Type") == "application/sdp"
    far.ack(ok)
    if case == "t38":
        assert re.search(r"^m=image \d+ udptl t38", body(ok), re.M), ok
    else:
        assert re.search(r"^m=audio \d+ RTP/AVP", body(ok), re.M), ok
    rig.wait_state(state)
    for w in words:
        rig.lines.wait_word(w)
    # The same re-INVITE again, byte for byte, soon after: dropped, no second answer.
    def answers():  # every datagram, a retransmitted answer too
        return [m for m in far.poll() if m.startswith("SIP/2.0 ") and
                header(m, "CSeq") == header(ok, "CSeq")]
    before = len(answers())
    far.send(sent)
    time.sleep(0.5)
    assert len(answers()) == before
    if case == "hold":
        # Taken back: the line is connected again.
        far.request("INVITE", content=far.sdp(), ctype="application/sdp")
        ok = far.wait_response("INVITE", 200, count=2)
        far.ack(ok)
        rig.wait_state("CONNECTED")


def test_t38_offer_sent(rig):
    far = rig.far
    rig.connect()
    rig.lines.send("ced")
    t38 = far.wait_request("INVITE", count=2)
    assert re.search(r"^m=image \d+ udptl t38", body(t38), re.M), t38
    far.reply(t38, 200, "OK",
              content=far.sdp(media=f"m=image {far.rtp_port} udptl t38\r\n"))
    assert cseq_number(far.wait_request("ACK", count=2)) == cseq_number(t38)
    assert not far.requests("BYE")


SIPP_PORT = 25471
HERE = pathlib.Path(__file__).parent / "vub_call_reinvite"


def test_hold_and_retrieve_against_sipp(procs, tmp_path):
    """The same offers checked by sipp as the called party: its scenario fails on a hold offer
    without 0.0.0.0 and sendonly, a retrieve offer without sendrecv, or an origin version that
    does not go up by one each time."""
    rig = CallRig(procs, tmp_path)
    try:
        sipp = procs.start(["sipp", "-sf", HERE / "uas_hold_retrieve.xml", "-i", "127.0.0.1",
                            "-p", str(SIPP_PORT), "-nostdin", "-m", "1", "-trace_err",
                            "-error_file", tmp_path / "sipp.err", "-trace_msg", "-message_file",
                            tmp_path / "sipp.msg", "-timeout", "30",
                            "-timeout_error"], cwd=tmp_path, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        time.sleep(0.3)  # sipp binds its port
        rig.lines.send("hd")
        rig.wait_state("DIAL")
        rig.lines.send(f"2002@127.0.0.1:{SIPP_PORT}")
        try:
            rig.wait_state("CONNECTED")
        except AssertionError:
            sipp.kill()
            sipp.wait()
            msg = tmp_path / "sipp.msg"
            raise AssertionError(msg.read_text()[-3000:] if msg.exists() else "no sipp.msg")
        rig.lines.send(":hold")
        rig.wait_state("HOLDING")
        # The retrieve waits until the hold offer is answered (one re-INVITE at a time).
        wait_for(lambda: "200 response for re-INVITE" in rig.log(), timeout=10)
        rig.lines.send(":hold")
        rig.wait_state("CONNECTED")
        # The line shows the call taken back as the retrieve goes out; the hang-up waits for its
        # answer, which sipp wants acknowledged before a BYE.
        wait_for(lambda: rig.log().count("200 response for re-INVITE") >= 2, timeout=10)
        rig.lines.send("hu")
        sipp.wait(timeout=30)
        err = tmp_path / "sipp.err"
        msg = tmp_path / "sipp.msg"
        assert sipp.returncode == 0, ((err.read_text() if err.exists() else "") +
                                      (msg.read_text()[-3000:] if msg.exists() else "") + rig.log())
    finally:
        rig.close()


# (case, vub's options, SDP of the far end's re-INVITE (None: no body), the answers it gets,
# what the 200 carries, whether the line ends the call)
ODD_OFFERS = [
    ("no offer", (), None, ["100", "200"], "offer", False),
    ("no offer, link test", ("--link-test",), None, ["100", "200"], "nothing", False),
    # No 100 before the refusal; the line is told the retrieve failed and ends the call.
    ("offer that does not parse", (), "this is no SDP\r\n", ["400"], None, True),
]


@pytest.mark.parametrize("case,options,offer,statuses,carries,ends", ODD_OFFERS,
                         ids=[c[0] for c in ODD_OFFERS])
def test_far_end_re_invite_without_a_usable_offer(procs, tmp_path, case, options, offer,
                                                  statuses, carries, ends):
    rig = CallRig(procs, tmp_path, *options)
    try:
        far = rig.far
        rig.connect()
        far.request("INVITE", content=offer or "",
                    ctype="application/sdp" if offer else None)
        final = far.wait_response("INVITE", int(statuses[-1]))
        got = [m.split()[1] for m in far.responses("INVITE")]
        assert got == statuses, got
        if carries == "offer":
            assert header(final, "Content-Type") == "application/sdp"
            assert re.search(r"^m=audio \d+ RTP/AVP", body(final), re.M), final
        elif carries == "nothing":
            assert header(final, "Content-Length") == "0" and body(final) == "", final
        if final.split()[1] == "200":
            far.ack(final)
        if ends:
            far.wait_request("BYE")
        else:
            time.sleep(0.3)
            assert not far.requests("BYE")
        assert rig.vub.poll() is None
    finally:
        rig.close()
