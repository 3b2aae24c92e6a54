"""A radio's call through the whole gateway: jorvat (radio on vpsim line 1, SIP line 0 in talk
group 0, auto-dialling number 1002), vub registered at a small registrar of the test, the real
qd on vpsim, and a called party written here (a SIP user agent on UDP that answers with an SDP
naming a UDP socket of the test as its media). The radio's squelch and received tone become the
PTT report in a SIP INFO and RTP at the called party; the called party's PTT INFO and its RTP key
the radio and are played on its line."""

import math
import os
import re
import socket
import struct
import subprocess
import time

from conftest import (UdpPeer, VpsimControl, alaw_decode, alaw_encode, binary, listening,
                      log_file, needs_isolation, power, qd_env, wait_for)
from test_jorvat_gpio import log_count
from test_jorvat_lines import store
from vubcall import Registrar, account_keys

pytestmark = needs_isolation

VUB_PORT = 25340
UAS_PORT = 5072
SQUELCH = 3


def header(msg, name):
    for line in msg.split("\r\n"):
        if line.lower().startswith(name.lower() + ":"):
            return line.split(":", 1)[1].strip()
    return ""


class CalledParty(UdpPeer):
    """Answers the INVITE at once with an SDP whose media is self.media, answers every INFO and
    BYE with 200 and keeps the INFO bodies; sends INFOs of its own in the dialog."""

    def __init__(self):
        self.media = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.media.bind(("127.0.0.1", 0))
        self.invite = None
        self.acked = False
        self.infos = []
        self.answers = []
        self.cseq = 1
        super().__init__(UAS_PORT)

    def reply(self, req, src, code, body=b"", extra=""):
        to = header(req, "To")
        if ";tag=" not in to:
            to += ";tag=called1"
        head = "".join(f"{h}: {header(req, h)}\r\n" for h in ("Via", "From", "Call-ID", "CSeq"))
        msg = (f"SIP/2.0 {code} OK\r\n{head}To: {to}\r\n"
               f"Contact: <sip:1002@127.0.0.1:{UAS_PORT}>\r\n{extra}"
               f"Content-Length: {len(body)}\r\n\r\n").encode() + body
        self.s.sendto(msg, src)

    def handle(self, text, src):
        if text.startswith("INVITE "):
            self.invite, self.vub = text, src
            sdp = ("v=0\r\no=called 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                   f"t=0 0\r\nm=audio {self.media.getsockname()[1]} RTP/AVP 8\r\n"
                   "a=rtpmap:8 PCMA/8000\r\na=sendrecv\r\n").encode()
            self.reply(text, src, 200, sdp, "Content-Type: application/sdp\r\n")
        elif text.startswith("ACK "):
            self.acked = True
        elif text.startswith("INFO ") or text.startswith("BYE "):
            if text.startswith("INFO "):
                self.infos.append(text.split("\r\n\r\n", 1)[1])
            self.reply(text, src, 200)
        elif text.startswith("SIP/2.0 "):
            self.answers.append(text)

    def send_info(self, body):
        """An INFO of the called party in the call's dialog."""
        inv = self.invite
        contact = re.search(r"<([^>]+)>", header(inv, "Contact")).group(1)
        self.cseq += 1
        to_tag = "called1"
        msg = (f"INFO {contact} SIP/2.0\r\n"
               f"Via: SIP/2.0/UDP 127.0.0.1:{UAS_PORT};branch=z9hG4bKc{time.monotonic_ns()}\r\n"
               f"From: {header(inv, 'To')};tag={to_tag}\r\nTo: {header(inv, 'From')}\r\n"
               f"Call-ID: {header(inv, 'Call-ID')}\r\nCSeq: {self.cseq} INFO\r\n"
               f"Contact: <sip:1002@127.0.0.1:{UAS_PORT}>\r\nMax-Forwards: 70\r\n"
               f"Content-Type: application/ptt\r\nContent-Length: {len(body)}\r\n\r\n{body}")
        self.s.sendto(msg.encode(), self.vub)

    def close(self):
        super().close()
        self.media.close()


def test_a_radios_call_through_vub_carries_ptt_and_voice_both_ways(procs, tmp_path):
    subprocess.run(["ip", "route", "add", "127.0.0.0/8", "dev", "lo"], capture_output=True)
    registrar = Registrar()
    called = CalledParty()
    sim = VpsimControl(procs, 2)
    assert sim.ctl(f"gpio {SQUELCH} 1").startswith("ok")
    keys = {
        # vub's account, dialled through the called party as its proxy
        **account_keys(registrar.port, UAS_PORT, VUB_PORT),
        # jorvat: one SIP line and one radio in group 0, the line auto-dials 1002
        "SFLINE": "1", "PTT": "1", "PTT1_GROUP": "0", "PTT1_CHANNEL": "1",
        "PTT1_IN": str(SQUELCH), "PTT1_OUT": "12", "CONTACT0_AD_NUM": "1002",
    }
    (tmp_path / "factory").write_text("".join(f"{k}={v}\n" for k, v in keys.items()))
    env = qd_env(tmp_path)
    env["SYSCFG_DEFAULTS"] = str(tmp_path / "factory")
    env["VPDSP_DEV"] = f"{sim.dir}/vpdsp"
    env["GPIO_DEV"] = os.path.join(sim.dir, "gpio")
    env["IPIN_FIFO"] = str(tmp_path / "ipin")
    os.mkfifo(env["IPIN_FIFO"])
    env["REBOOT_PROG"] = str(tmp_path / "reboot")
    try:
        qlog = open(tmp_path / "qd.log", "w")
        procs.start([binary("qd", "main", "qd")], env=env, cwd=tmp_path, stdout=qlog,
                    stderr=subprocess.STDOUT)
        wait_for(lambda: listening("/tmp/.qd_cli19"), timeout=15)
        err = log_file(tmp_path / "jorvat.err")
        jorvat = procs.start([binary("jorvat", "jorvat")], stderr=err, env=env)
        wait_for(lambda: log_count(err, "jorvat running") == 1)
        vlog = open(tmp_path / "vub.log", "w")
        # "#1" before the number selects the account: the several-numbers option.
        vub = procs.start([binary("vub", "vub"), "--syscfg", "--mul-num"], env=env, stdout=vlog,
                          stderr=subprocess.STDOUT)

        def why():
            return ((tmp_path / "vub.log").read_text(errors="replace")[-3000:] + "\n---\n" +
                    (tmp_path / "jorvat.err").read_text(errors="replace")[-3000:])
        # Registered: jorvat's auto dial calls 1002 within its 10 s round; the called party
        # answers and vub tells the line.
        wait_for(lambda: called.acked, timeout=30)
        assert called.invite.startswith("INVITE sip:1002@"), called.invite
        wait_for(lambda: log_count(err, "channel 0: CONNECTED") == 1, timeout=10)

        # The radio receives a tone and its squelch opens.
        assert sim.ctl("play 1 tone:1000") == "ok"
        assert sim.ctl(f"gpio {SQUELCH} 0").startswith("ok")
        wait_for(lambda: any("PTT=ACTIVE" in b for b in called.infos), timeout=10)
        called.media.settimeout(5)
        packets = []
        end = time.monotonic() + 10
        while len(packets) < 60 and time.monotonic() < end:
            data, media_src = called.media.recvfrom(2048)
            if data[1] & 0x7F == 8:
                packets.append(data)
        assert len(packets) >= 40, why()
        samples = [alaw_decode(b) for p in packets[5:] for b in p[12:]]
        assert power(samples, 1000) > 0.5

        # The squelch closes; the called party talks: the radio is keyed and plays its voice.
        assert sim.ctl(f"gpio {SQUELCH} 1").startswith("ok")
        wait_for(lambda: any("PTT=INACTIVE" in b for b in called.infos), timeout=10)
        assert sim.ctl("play 1 silence") == "ok"
        rec = os.path.join(sim.dir, "radio.wav")
        assert sim.ctl(f"record 1 {rec}") == "ok"
        called.send_info("PTT=ACTIVE")
        wait_for(lambda: log_count(err, "channel 0: PTT ACTIVE") == 1, timeout=10)
        wait_for(lambda: store(env, "PTT1_OUT_STATE") == "ACTIVE", timeout=10)
        tone = [int(8000 * math.sin(2 * math.pi * 600 * n / 8000)) for n in range(160 * 150)]
        for i in range(150):
            payload = bytes(alaw_encode(s) for s in tone[160 * i:160 * i + 160])
            hdr = struct.pack(">BBHII", 0x80, 8 | (0x80 if i == 0 else 0), i, 160 * i, 0x3456)
            called.media.sendto(hdr + payload, media_src)
            time.sleep(0.02)
        wait_for(lambda: os.path.getsize(rec) >= 44 + 2 * 160 * 100, timeout=10)
        assert sim.ctl("record 1 stop") == "ok"
        data = open(rec, "rb").read()[44:]
        pcm = struct.unpack(f"<{len(data) // 2}h", data[:len(data) // 2 * 2])
        loud = [x for x in pcm if x != 0]  # A-law has no code for 0: the line's silence
        assert len(loud) >= 160 * 80, why()
        assert power(loud[800:], 600) > 0.5
        # The called party lets go: the transmitter is released.
        called.send_info("PTT=INACTIVE")
        wait_for(lambda: store(env, "PTT1_OUT_STATE") == "INACTIVE", timeout=10)
        assert jorvat.poll() is None and vub.poll() is None
    finally:
        called.close()
        registrar.close()
