"""A radio's voice through jorvat and the real qd on vpsim. jorvat binds the radio's DSP line
and the SIP line's media gateway into talk group 0 and switches them; the test stands in for
vub: it answers as the line's UI peer, and it opens the call's media channel on the gateway with
qd's binary protocol (as vub's media client does), its RTP peer being a UDP socket of the test.
The SIP signalling of a call is not part of this test: the voice is followed as far as qd's
channel of the gateway, both ways."""

import os
import socket
import subprocess
import time

from conftest import (VpsimControl, alaw_decode, binary, listening, log_file, needs_isolation,
                      power, qd_env, wait_for)
from test_jorvat_gpio import jorvat_env, log_count
from test_jorvat_lines import Vub, store
from test_qd_units import Session, rtp_stream, send_tone_heard_on_line

SQUELCH = 3


@needs_isolation
def test_radio_voice_reaches_the_sip_lines_channel_and_the_channels_voice_the_radio(procs,
                                                                                     tmp_path):
    subprocess.run(["ip", "route", "add", "127.0.0.0/8", "dev", "lo"], capture_output=True)
    sim = VpsimControl(procs, 2)
    assert sim.ctl(f"gpio {SQUELCH} 1").startswith("ok")
    qerr = log_file(tmp_path / "qd.err")
    qd = procs.start([binary("qd", "main", "qd"), f"--vpdsp-device={sim.dir}/vpdsp"],
                     stderr=qerr, env=qd_env(tmp_path), cwd=tmp_path)
    wait_for(lambda: listening("/tmp/.qd_cli19"), timeout=15)

    vub = Vub(0)
    env = jorvat_env(tmp_path, sim, {"SFLINE": "1", "PTT": "1", "PTT1_GROUP": "0",
                                     "PTT1_CHANNEL": "1", "PTT1_IN": str(SQUELCH),
                                     "PTT1_OUT": "12"})
    err = log_file(tmp_path / "jorvat.err")
    jorvat = procs.start([binary("jorvat", "jorvat")], stderr=err, env=env)
    wait_for(lambda: log_count(err, "jorvat running") == 1)
    wait_for(lambda: store(env, "PTT1_IN_STATE") == "INACTIVE")

    def qd_log(text):
        qerr.seek(0)
        return qerr.read().count(text)

    # The call: vub's line rings, jorvat answers; the media channel of the call is opened.
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    session = Session("/tmp/qd0")
    local = session.open(1, peer.getsockname()[1])
    vub.send("rg0 1\n")
    assert vub.word() == "hd\n"

    # The radio receives a 1000 Hz tone and its squelch opens: the group hears the radio and
    # the SIP line sends the group's voice on the call's channel.
    assert sim.ctl("play 1 tone:1000") == "ok"
    assert sim.ctl(f"gpio {SQUELCH} 0").startswith("ok")
    assert vub.word() == "INFO PTT=ACTIVE\n"
    vub.send("PTT active\n")
    packets = [p for p in rtp_stream(peer, 60) if p[1] & 0x7F == 8]
    assert len(packets) >= 40, len(packets)
    samples = [alaw_decode(b) for p in packets[5:] for b in p[12:]]
    assert power(samples, 1000) > 0.5

    # The squelch closes; the SIP party talks: the radio is keyed and plays the channel's voice.
    assert sim.ctl(f"gpio {SQUELCH} 1").startswith("ok")
    assert vub.word() == "INFO PTT=INACTIVE\n"
    vub.send("PTT inactive\n")
    assert sim.ctl("play 1 silence") == "ok"
    rec = os.path.join(sim.dir, "radio.wav")
    assert sim.ctl(f"record 1 {rec}") == "ok"
    vub.send("PTT ACTIVE\n")
    wait_for(lambda: store(env, "PTT1_OUT_STATE") == "ACTIVE")
    # qd's units of the radio (2) and of the SIP line (1) are switched.
    wait_for(lambda: qd_log("MCU /tmp/.qd_cli2: type: 1: request write") == 1)
    wait_for(lambda: qd_log("MCU /tmp/.qd_cli1: type: 3: request read") == 1)
    send_tone_heard_on_line(sim, rec, peer, local, 0x2345)

    # The SIP party lets go: the transmitter is released.
    pauses = qd_log("MCU /tmp/.qd_cli2: dsp read count")
    vub.send("PTT INACTIVE\n")
    wait_for(lambda: store(env, "PTT1_OUT_STATE") == "INACTIVE")
    wait_for(lambda: qd_log("MCU /tmp/.qd_cli2: dsp read count") == pauses + 1)
    session.close()
    assert jorvat.poll() is None and qd.poll() is None
