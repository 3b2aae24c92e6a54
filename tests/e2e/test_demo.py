"""The gateway as the main command runs it: vpsim with two lines, qd with each line's voice path,
kamailio as registrar and proxy, vub with lines 1 (1001) and 2 (1002), and the console as the
lines' UI peer. Line 1 calls line 2; a 1 kHz tone said into line 1's handset is heard on line
2's handset, a voice recording said into line 2's handset is heard on line 1's; line 1 hangs up,
line 2 goes to call end and both lines are idle again with their call-detail records; all of it
in each codec the talk groups can carry."""

import shutil

import pytest

from conftest import needs_isolation, tone_correlation, wait_for
from demo_call import Demo, match_pieces, samples, voice, wait_recorded, write_wav

pytestmark = [needs_isolation,
              pytest.mark.skipif(shutil.which("kamailio") is None,
                                 reason="kamailio is not installed")]

# What a codec may lose: G.711 keeps a tone and a voice nearly as they were (both correlate
# above 0.99 here); G.729 models speech and keeps its shape less closely (about 0.91 here).
CODECS = [("ulaw", 0.9, 0.9), ("alaw", 0.9, 0.9), ("g729", 0.9, 0.8)]


def sip_key(summary):
    """A request's method, or an answer's status and the method it answers."""
    first = summary.split(" ")[0]
    return f"{first} {summary.rsplit(' ', 1)[-1]}" if first.isdigit() else first


def in_order(wanted, seen):
    """Whether wanted appears in seen in its order (other items between them)."""
    at = 0
    for s in seen:
        if at < len(wanted) and s == wanted[at]:
            at += 1
    return at == len(wanted)


@pytest.fixture
def demo(request, tmp_path):
    d = Demo(tmp_path / "gw", codec=getattr(request, "param", "ulaw"))
    yield d
    d.stop()
    assert d.sanitizer_reports() == []


def test_lines_register_and_lifting_a_handset_gives_dial(demo):
    rows = demo.ladder()
    registers = [r for r in rows if r[2].startswith("REGISTER ")]
    assert [r[:2] for r in registers] == [("vub:5062", "kamailio:5060")] * 2, rows
    assert sum(1 for r in rows if r[2] == "200 OK (REGISTER)") == 2, rows
    demo.con.run("up 1")
    assert demo.con.wait_state(1, "DIAL", 5), demo.why()
    demo.con.run("down 1")
    assert demo.con.wait_state(1, "IDLE", 5), demo.why()
    # The other line never moved.
    assert [e[3] for e in demo.con.events if e[1] == 2 and e[2] == "state"] == [
        "START-IN-PROGRESS", "IDLE"]


@pytest.mark.parametrize("demo,tone_min,voice_min", CODECS, indirect=["demo"],
                         ids=[c[0] for c in CODECS])
def test_call_carries_voice_both_ways_and_ends_with_records(demo, tmp_path, tone_min,
                                                           voice_min):
    con = demo.con
    heard1, heard2 = tmp_path / "heard1.wav", tmp_path / "heard2.wav"
    con.run(f"record 1 {heard1}")
    con.run(f"record 2 {heard2}")
    demo.call(1, 2)

    # A 1 kHz tone into line 1's handset: line 2's handset hears it.
    con.run("tone 1 1000")
    start = len(samples(heard2)) / 8000
    wait_recorded(heard2, start + 1.5)
    y = samples(heard2, start + 0.5)[:8000]
    r = tone_correlation(y, 1000)
    assert r > tone_min, (r, demo.why())
    con.run("quiet 1")

    # A voice into line 2's handset: line 1's handset hears the same voice.
    said = voice(2.0)
    wav = tmp_path / "said.wav"
    write_wav(wav, said)
    start = len(samples(heard1)) / 8000
    con.run(f"play 2 {wav}")
    wait_recorded(heard1, start + 3.5)
    heard = list(samples(heard1, start))
    lag, pieces = match_pieces(said, heard, max_lag=12000)
    assert min(pieces) > voice_min, (lag, pieces, demo.why())
    # Mouth to ear well under a second here.
    assert lag < 8000, lag

    # Line 1 hangs up: line 2 is told the call ended, then goes down too.
    con.run("down 1")
    assert con.wait_state(1, "IDLE", 5), demo.why()
    assert con.wait_state(2, "CALL-END", 5), demo.why()
    con.run("down 2")
    assert con.wait_state(2, "IDLE", 5), demo.why()
    cdr1 = con.wait_event(1, "cdr", 5)
    cdr2 = con.wait_event(2, "cdr", 5)
    assert cdr1 and cdr2, demo.why()
    assert (cdr1[1]["direction"], cdr1[1]["number"]) == ("OUT", "1002")
    assert (cdr2[1]["direction"], cdr2[1]["number"]) == ("IN", "1001")
    for _, f in (cdr1, cdr2):
        assert 4 <= int(f["duration"]) <= 30, f

    # The SIP of the call, in order, as it crossed the proxy (the capture may show the last
    # answer a moment after the line's report).
    order = ["INVITE", "180 (INVITE)", "200 (INVITE)", "ACK", "BYE", "200 (BYE)"]
    seen = lambda: [sip_key(r[2]) for r in demo.ladder()]  # noqa: E731
    try:
        wait_for(lambda: in_order(order, seen()), timeout=5)
    except AssertionError:
        pytest.fail(f"SIP of the call: {seen()}")
    for name, p in demo.gw.procs.items():
        assert p.poll() is None, (name, demo.why())
