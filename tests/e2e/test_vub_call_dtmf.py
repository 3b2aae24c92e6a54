"""DTMF of a call between vub's line and a far end: the digit the UI peer types goes out by
the out-of-band method set (RFC 2833 events that qd puts on the call's RTP stream, an INFO
with an application/dtmf-relay body, or an INFO whose body is the RFC 2833 event payload as
audio/telephone-event), and an INFO the far end sends becomes the DTMF word at the UI peer."""

import struct

import pytest

from conftest import needs_isolation, wait_for
from vubcall import CallRig, body, header

pytestmark = needs_isolation


def events(packets, pt=101):
    """The RFC 2833 events among RTP datagrams: (event, end bit, duration)."""
    out = []
    for p in packets:
        if len(p) >= 16 and p[0] >> 6 == 2 and p[1] & 0x7F == pt:
            ev, flags, duration = struct.unpack("!BBH", p[12:16])
            out.append((ev, bool(flags & 0x80), duration))
    return out


METHODS = ["1", "2", "3"]


@pytest.mark.parametrize("method", METHODS, ids=["rfc2833", "dtmf-relay", "telephone-event"])
def test_digit_sent(procs, tmp_path, method):
    rig = CallRig(procs, tmp_path, "--obddtmf", method)
    try:
        far = rig.far
        rig.connect()
        rig.lines.send("5")
        if method == "1":
            wait_for(lambda: any(e[0] == 5 and e[1] for e in events(far.poll() and far.packets)),
                     timeout=10)
            got = events(far.packets)
            assert {e[0] for e in got} == {5}, got
            assert not far.requests("INFO")
            return
        info = far.wait_request("INFO")
        far.reply(info, 200, "OK", to_tag="")
        raw = [d for d in far.raw if d.startswith(b"INFO ")][0]
        if method == "2":
            assert header(info, "Content-Type") == "application/dtmf-relay"
            assert body(info) == "Signal=5\r\nDuration=160\r\n"
        else:
            assert header(info, "Content-Type") == "audio/telephone-event"
            assert header(info, "Content-Length") == "4"
            assert raw.split(b"\r\n\r\n", 1)[1] == b"\x05\x07\x00\xa0"
        assert header(info, "Call-ID") == header(far.requests("INVITE")[0], "Call-ID")
    finally:
        rig.close()


# (case, Content-Type, body, word at the UI peer)
RECEIVED = [
    ("signal", "application/dtmf-relay", "Signal=5\r\nDuration=160\r\n", "DTMF 5"),
    ("signal after a blank", "application/dtmf-relay", "signal= 5\r\n", "DTMF 5"),
    ("push to talk", "application/dtmf-relay", "PTT=ACTIVE\r\n", "PTT ACTIVE"),
]


def test_info_received_becomes_word(procs, tmp_path):
    rig = CallRig(procs, tmp_path)
    try:
        far = rig.far
        rig.connect()
        for n, (case, ctype, text, word) in enumerate(RECEIVED, start=1):
            far.request("INFO", content=text, ctype=ctype)
            ok = far.wait_response("INFO", 200, count=n)
            assert ok, case
            rig.lines.wait_word(word)
        # An INFO of no call of vub's is refused and reaches no UI.
        far.dialog = dict(far.dialog, call_id="nocall@far")
        before = len(rig.words())
        far.request("INFO", content="Signal=7\r\n", ctype="application/dtmf-relay")
        far.wait_response("INFO", 481)
        assert "DTMF 7" not in rig.words()[before:]
    finally:
        rig.close()


def test_ui_info_text_goes_as_info_body(procs, tmp_path):
    """The UI peer's "INFO" word (push-to-talk states of a radio controller) travels as the body
    of an application/dtmf-relay INFO in the call, followed by CRLF."""
    rig = CallRig(procs, tmp_path)
    try:
        far = rig.far
        rig.connect()
        for n, state in enumerate(["PTT=ACTIVE", "PTT=INACTIVE"], start=1):
            rig.lines.send(f"INFO {state}")
            info = far.wait_request("INFO", count=n)
            far.reply(info, 200, "OK", to_tag="")
            assert header(info, "Content-Type") == "application/dtmf-relay"
            assert body(info) == state + "\r\n"
    finally:
        rig.close()
