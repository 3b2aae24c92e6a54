"""The gateway of the main command with a real SIP phone beside it: baresip (headless, its aufile
module saying a tone file, its sndfile module recording what it hears) registered at the same
kamailio as number 1003. Line 1 calls baresip and baresip calls line 1 through the proxy; each
way the phone's tone is heard on line 1's handset and the handset's tone in the phone's
recording, and the call ends on both sides. Line 2 calls baresip too."""

import math
import os
import shutil
import subprocess
import time

import pytest

from conftest import needs_isolation, tone_correlation, wait_for
from demo_call import Demo, samples, wait_recorded, write_wav

pytestmark = [needs_isolation,
              pytest.mark.skipif(shutil.which("baresip") is None,
                                 reason="baresip is not installed"),
              pytest.mark.skipif(shutil.which("kamailio") is None,
                                 reason="kamailio is not installed")]

PHONE_TONE = 600
HANDSET_TONE = 1000
PHONE_PORT = 5070


class Baresip:
    """baresip as number 1003 at kamailio, answering every call at once, driven through its
    stdio commands."""

    def __init__(self, d):
        self.dir = d
        (d / "conf").mkdir(parents=True)
        self.rec = d / "rec"
        self.rec.mkdir()
        tone = d / "tone.wav"
        write_wav(tone, [int(8000 * math.sin(2 * math.pi * PHONE_TONE * i / 8000))
                         for i in range(8000 * 60)])
        (d / "conf" / "config").write_text(f"""poll_method poll
sip_listen 127.0.0.1:{PHONE_PORT}
audio_player alsa,null
audio_alert alsa,null
audio_source aufile,{tone}
module_path /usr/lib/baresip/modules
module stdio.so
module g711.so
module aufile.so
module alsa.so
module sndfile.so
module_app account.so
module_app menu.so
snd_path {self.rec}
""")
        (d / "conf" / "accounts").write_text(
            "<sip:1003@127.0.0.1:5060>;regint=600;answermode=auto;audio_codecs=PCMU\n")
        self.log_path = d / "baresip.log"
        log = open(self.log_path, "w")
        self.proc = subprocess.Popen(["baresip", "-f", str(d / "conf"), "-v"],
                                     stdin=subprocess.PIPE, stdout=log,
                                     stderr=subprocess.STDOUT, text=True,
                                     start_new_session=True)

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def log(self):
        return self.log_path.read_text(errors="replace")

    def heard(self):
        """What the phone heard in its last call (its decoder's recording), as samples."""
        files = sorted(self.rec.glob("dump-*-dec.wav"), key=os.path.getmtime)
        return samples(files[-1]) if files else []

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.command("/quit")
                self.proc.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def gateway_and_phone(tmp_path):
    demo = Demo(tmp_path / "gw")
    phone = None
    try:
        phone = Baresip(tmp_path / "baresip")
        wait_for(lambda: any(r[0] == f"peer:{PHONE_PORT}" and r[2].startswith("REGISTER")
                             for r in demo.ladder())
                 and any(r[1] == f"peer:{PHONE_PORT}" and r[2] == "200 OK (REGISTER)"
                         for r in demo.ladder()), timeout=15)
        yield demo, phone
    finally:
        if phone:
            phone.stop()
        demo.stop()
    assert demo.sanitizer_reports() == []


def heard_tone(y, freq):
    return tone_correlation(list(y[-8000:]), freq) if len(y) >= 8000 else 0.0


def talk_and_check(demo, phone, n, heard, why):
    """Line n's handset says its tone while the phone's tone plays: line n hears the phone."""
    demo.con.run(f"tone {n} {HANDSET_TONE}")
    start = len(samples(heard)) / 8000
    wait_recorded(heard, start + 2.0)
    r = heard_tone(samples(heard, start + 0.5), PHONE_TONE)
    assert r > 0.9, (r, why())


@pytest.mark.parametrize("line", [1, 2])
def test_a_line_calls_the_phone(gateway_and_phone, tmp_path, line):
    demo, phone = gateway_and_phone
    con = demo.con
    heard = tmp_path / f"heard{line}.wav"
    con.run(f"record {line} {heard}")
    con.run(f"up {line}")
    assert con.wait_state(line, "DIAL", 5), demo.why()
    con.run(f"dial {line} 1003")
    assert con.wait_state(line, "CONNECTED", 10), demo.why() + phone.log()[-2000:]
    talk_and_check(demo, phone, line, heard, lambda: demo.why() + phone.log()[-2000:])
    con.run(f"down {line}")
    assert con.wait_state(line, "IDLE", 5), demo.why()
    wait_for(lambda: "terminated" in phone.log(), timeout=5)
    r = heard_tone(phone.heard(), HANDSET_TONE)
    assert r > 0.9, (r, phone.log()[-2000:])
    cdr = con.wait_event(line, "cdr", 5)
    assert cdr and (cdr[1]["direction"], cdr[1]["number"]) == ("OUT", "1003"), demo.why()


def test_the_phone_calls_line_1(gateway_and_phone, tmp_path):
    demo, phone = gateway_and_phone
    con = demo.con
    heard = tmp_path / "heard1.wav"
    con.run(f"record 1 {heard}")
    phone.command("/dial sip:1001@127.0.0.1:5060")
    assert con.wait_state(1, "RINGING", 10), demo.why() + phone.log()[-2000:]
    assert con.state[2] == "IDLE"
    con.run("up 1")
    assert con.wait_state(1, "CONNECTED", 10), demo.why() + phone.log()[-2000:]
    talk_and_check(demo, phone, 1, heard, lambda: demo.why() + phone.log()[-2000:])
    # The phone hangs up: the line is told the call ended.
    mark = time.monotonic()
    phone.command("/hangup")
    assert con.wait_state(1, "CALL-END", 10, mark), demo.why() + phone.log()[-2000:]
    con.run("down 1")
    assert con.wait_state(1, "IDLE", 5, mark), demo.why()
    wait_for(lambda: "terminated" in phone.log(), timeout=5)
    r = heard_tone(phone.heard(), HANDSET_TONE)
    assert r > 0.9, (r, phone.log()[-2000:])
    cdr = con.wait_event(1, "cdr", 5)
    assert cdr and (cdr[1]["direction"], cdr[1]["number"]) == ("IN", "1003"), demo.why()
