"""jorvat's GSM channel against a scripted GSM module on a pseudo-terminal (GSM_TTY): the module
echoes every command and answers in the forms of the AT dialogue; SMS travel as PDUs that
python3-gammu builds and reads. The DSP channel and GPIO node are vpsim's."""

import os
import subprocess
import threading
import time

import pytest

from conftest import VpsimControl, binary, log_file, needs_isolation, qd_env, wait_for
from test_jorvat_lines import QdStandIn

gammu = pytest.importorskip("gammu")

SENDER = "+12345"
IMEI = "490154203237518"  # the module's own
CTRL_Z = b"\x1a"


class ModemStandIn:
    """A GSM module on the master side of a pseudo-terminal. Commands end with CR (LF after it is
    skipped) or, for an SMS PDU, with Ctrl-Z. `cpas` is the call status it reports."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        self.commands = []  # every command received, in order
        self.pdus = []  # the PDUs given after AT+CMGS
        self.cpas = 0
        self.cpas_answers = []
        # False: the echo of AT+CMGS=<n> and the "> " prompt come in one piece; True: the echo
        # first, the prompt a moment later (as a module that echoes each character does).
        self.prompt_apart = False
        self.cmgs_ok = []  # when each SMS was answered OK (monotonic time)
        self.lock = threading.Lock()
        self.stop = False
        self.in_pdu = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def send(self, text):
        os.write(self.master, text.encode())

    def _answer(self, cmd):
        up = cmd.upper()
        out = cmd + "\r\n"  # the echo
        if up.startswith("AT+CGMM"):
            out += "\r\n+CGMM: MTK2\r\n\r\nOK\r\n"
        elif up.startswith("AT+EGMR=0,7"):
            out += f'\r\n+EGMR: "{IMEI}"\r\n\r\nOK\r\n'
        elif up.startswith("AT+ESIMS?"):
            out += "\r\n+ESIMS: 1\r\n\r\nOK\r\n"
        elif up.startswith("AT+CREG?"):
            out += "\r\n+CREG: 0,1\r\n\r\nOK\r\n"
        elif up.startswith("AT+CSQ"):
            out += "\r\n+CSQ: 23,99\r\n\r\nOK\r\n"
        elif up.startswith("AT+CPAS"):
            out += f"\r\n+CPAS: {self.cpas}\r\n\r\nOK\r\n"
            self.cpas_answers.append(self.cpas)
        elif up.startswith("AT+COPS?"):
            out += '\r\n+COPS: 0,0,"TESTNET"\r\n\r\nOK\r\n'
        elif up.startswith("AT+CMGS="):
            self.in_pdu = True
            if self.prompt_apart:
                self.send(cmd + "\r\r\n")
                time.sleep(0.2)
                out = "> "
            else:
                out = cmd + "\r\r\n> "
        else:
            out += "\r\nOK\r\n"
        self.send(out)

    def _run(self):
        buf = b""
        while not self.stop:
            try:
                data = os.read(self.master, 1024)
            except OSError:
                time.sleep(0.05)  # no reader on the other side yet
                continue
            buf += data
            while True:
                if self.in_pdu:
                    end = buf.find(CTRL_Z)
                    if end < 0:
                        break
                    pdu, buf = buf[:end].decode(errors="replace"), buf[end + 1:]
                    with self.lock:
                        self.pdus.append(pdu)
                    self.in_pdu = False
                    self.send(pdu + "\r\n\r\n+CMGS: 1\r\n\r\nOK\r\n")
                    self.cmgs_ok.append(time.monotonic())
                    continue
                end = buf.find(b"\r")
                if end < 0:
                    break
                cmd, buf = buf[:end].decode(errors="replace"), buf[end + 1:]
                if buf.startswith(b"\n"):
                    buf = buf[1:]
                if not cmd:
                    continue
                with self.lock:
                    self.commands.append(cmd)
                self._answer(cmd)

    def count(self, cmd):
        with self.lock:
            return self.commands.count(cmd)

    def deliver(self, text, sender=SENDER):
        """An incoming SMS as the module passes it in PDU mode."""
        sms = {"Number": sender, "Text": text, "SMSC": {"Location": 0, "Number": "+4790000000"},
               "Coding": "Unicode_No_Compression", "Class": -1, "Folder": 1, "InboxFolder": 1,
               "Type": "Deliver", "DateTime": None, "SMSCDateTime": None, "Location": 0,
               "Memory": "", "Name": "", "State": "Read"}
        pdu = gammu.EncodePDU(sms, "Deliver")
        self.send(f"\r\n+CMT: ,{len(pdu) - 1 - pdu[0]}\r\n{pdu.hex().upper()}\r\n")

    def close(self):
        self.stop = True
        os.close(self.slave)
        os.close(self.master)


def syscfg(env, *args):
    return subprocess.run([str(binary("platform", "syscfg", "cmd", "syscfg")), *args], env=env,
                          check=True, capture_output=True, timeout=10, text=True).stdout.strip()


def stored(env, key):
    r = subprocess.run([str(binary("platform", "syscfg", "cmd", "syscfg")), "get", key], env=env,
                       capture_output=True, timeout=10, text=True)
    return r.stdout.rstrip("\n") if r.returncode == 0 else None


def log_count(err, text):
    err.seek(0)
    return err.read().count(text)


@pytest.fixture
def gsm(procs, tmp_path):
    """Starts jorvat with a GSM channel (no SIP lines, no radios) on a fresh modem stand-in."""
    sim = VpsimControl(procs, 3)  # GSM_CHANNEL 2
    modems = []

    def start(settings):
        modem = ModemStandIn()
        modems.append(modem)
        env = qd_env(tmp_path)
        env["IPIN_FIFO"] = str(tmp_path / "ipin")
        os.mkfifo(env["IPIN_FIFO"])
        env["VPDSP_DEV"] = os.path.join(sim.dir, "vpdsp")
        env["GPIO_DEV"] = os.path.join(sim.dir, "gpio")
        env["GSM_TTY"] = modem.path
        marker = tmp_path / "rebooted"
        script = tmp_path / "reboot"
        script.write_text(f'#!/bin/sh\necho "$0 $#" >> "{marker}"\n')
        script.chmod(0o755)
        env["REBOOT_PROG"] = str(script)
        for k, v in {"SFLINE": "0", "PTT": "0", "GSM": "1", **settings}.items():
            syscfg(env, "set", k, v)
        err = log_file(tmp_path / "jorvat.err")
        p = procs.start([binary("jorvat", "jorvat")], stderr=err, env=env)
        wait_for(lambda: log_count(err, "jorvat running") == 1)
        return modem, env, err, p, marker

    yield start
    for m in modems:
        m.close()


def registered(modem, env):
    wait_for(lambda: stored(env, "GSM_STATUS") == "LOGIN", timeout=40)


@needs_isolation
def test_power_up_and_registration_reach_login(gsm):
    modem, env, err, p, _ = gsm({})
    # The rate first, then the model; the MTK model brings its SIM and vendor settings.
    wait_for(lambda: modem.count("AT+IPR=38400") >= 1 and modem.count("AT+CGMM") >= 1)
    assert modem.commands.index("AT+IPR=38400") < modem.commands.index("AT+CGMM")
    registered(modem, env)
    assert stored(env, "GSM_MODULE") == "MTK2"
    wait_for(lambda: stored(env, "GSM_SIGNAL") == "23", timeout=20)
    wait_for(lambda: stored(env, "GSM_SIM") == "INSERTED", timeout=10)
    # Once registered, the default settings: SMS straight to the line in PDU mode, caller ids.
    wait_for(lambda: modem.count("AT+CLIP=1") == 1, timeout=25)
    assert modem.count("AT+CNMI=2,2,,1") == 1 and modem.count("AT+CMGF=0") == 1
    assert modem.count("AT+EGMR=0,7") >= 1  # once for each model reply
    wait_for(lambda: stored(env, "GSM_IMEI") == IMEI, timeout=10)
    # No IMEI is set for the module: the one it reported is stored, and a model report after
    # that (the module's vendor settings again) does not write it back.
    asked = modem.count("AT+EGMR=0,7")
    modem.send("\r\n+CGMM: MTK2\r\n")
    wait_for(lambda: modem.count("AT+EGMR=0,7") == asked + 1, timeout=15)
    assert not any(c.startswith("AT+EGMR=1") for c in modem.commands)
    assert p.poll() is None


@needs_isolation
@pytest.mark.parametrize("text", ["INFO", "info please"])
def test_sms_info_is_answered_with_version_and_addresses(gsm, tmp_path, text):
    modem, env, err, p, _ = gsm({})
    # The system's own values; in the test's network namespace no eth0 or eth1 has an address.
    version, lan, pc = (stored(env, k) or "" for k in ("@version", "@eth0_ip", "@eth1_ip"))
    assert version
    registered(modem, env)
    modem.deliver(text)
    wait_for(lambda: modem.pdus, timeout=15)
    cmgs = [c for c in modem.commands if c.startswith("AT+CMGS=")]
    pdu = bytes.fromhex(modem.pdus[0])
    assert cmgs == [f"AT+CMGS={len(pdu) - 1}"]
    sms = gammu.DecodePDU(pdu, True)
    assert sms["Type"] == "Submit"
    assert sms["Number"] == SENDER
    assert sms["Text"] == f"{version}LAN={lan}\nPC={pc}\n"
    assert log_count(err, f"sms from {SENDER}") == 1
    # tshark's GSM SMS dissector reads the same TPDU (after the empty service-centre address)
    # as a SUBMIT to the sender, with the same text, and finds nothing wrong in it.
    assert pdu[0] == 0
    fields, verbose = tshark_tpdu(tmp_path, pdu[1:])
    assert fields == ["1", SENDER.lstrip("+"), f"{version}LAN={lan}\nPC={pc}\n"]
    assert "SMS-SUBMIT" in verbose and "Expert Info" not in verbose and "Malformed" not in verbose


def tshark_tpdu(tmp_path, tpdu):
    """tshark's reading of an SMS TPDU sent by the mobile: its TP-MTI, TP-DA digits and text,
    and its whole verbose dissection."""
    text = tmp_path / "tpdu.txt"
    # Inbound at the service centre: what a mobile sends, so TP-MTI 1 is an SMS-SUBMIT.
    text.write_text("I 0000 " + " ".join(f"{b:02x}" for b in tpdu) + "\n")
    pcap = tmp_path / "tpdu.pcapng"
    subprocess.run(["text2pcap", "-q", "-D", "-l", "147", str(text), str(pcap)], check=True,
                   capture_output=True, timeout=20)
    dlt = ["-o", 'uat:user_dlts:"User 0 (DLT=147)","gsm_sms","0","","0",""']
    run = lambda *a: subprocess.run(["tshark", "-r", str(pcap), *dlt, *a], check=True,
                                    capture_output=True, text=True, timeout=60).stdout
    out = run("-T", "fields", "-E", "separator=|", "-e", "gsm_sms.tp-mti", "-e", "gsm_sms.tp-da",
              "-e", "gsm_sms.sms_text")
    # tshark writes a newline inside a field as the two characters "\n".
    return out.rstrip("\n").replace("\\n", "\n").split("|"), run("-V")


@needs_isolation
@pytest.mark.parametrize("prompt_apart", [False, True], ids=["echo-with-prompt", "echo-apart"])
def test_an_sms_ends_with_its_ok_and_the_next_goes_out_at_once(gsm, prompt_apart):
    modem, env, err, p, _ = gsm({})
    modem.prompt_apart = prompt_apart
    registered(modem, env)
    modem.deliver("INFO")
    wait_for(lambda: modem.cmgs_ok, timeout=15)
    modem.deliver("INFO")
    # The queue went on after the first SMS's OK, rather than after its 55 s reply time.
    wait_for(lambda: len(modem.cmgs_ok) == 2, timeout=15)
    assert modem.cmgs_ok[1] - modem.cmgs_ok[0] < 15
    assert len(modem.pdus) == 2 and modem.pdus[0] == modem.pdus[1]
    assert p.poll() is None


@needs_isolation
def test_sms_reboot_needs_the_exact_password_and_debug_never_logs_it(gsm):
    modem, env, err, p, marker = gsm({"ADMIN_PASSWORD": "s3cret"})
    registered(modem, env)
    with open(env["IPIN_FIFO"], "w") as fifo:
        fifo.write("GSM_DEBUG\n")
    wait_for(lambda: log_count(err, "ttyS0: ") > 0, timeout=15)
    # Wrong password, the right one with a blank after it, an unknown command: nothing happens.
    for n, text in enumerate(["REBOOT wrong", "REBOOT s3cret ", "HELLO s3cret"], start=1):
        modem.deliver(text)
        wait_for(lambda: log_count(err, f"sms from {SENDER}") == n, timeout=10)
    modem.deliver("reboot s3cret")
    wait_for(lambda: marker.exists(), timeout=10)
    time.sleep(0.5)
    assert marker.read_text().splitlines() == [f"{env['REBOOT_PROG']} 0"]
    assert log_count(err, "rebooting...") == 1
    # The module lines are logged, the SMS PDUs (and so the passwords) are not.
    assert "s3cret" not in open(err.name, errors="replace").read()
    assert log_count(err, "+CMT") == 4
    assert log_count(err, "005200450042004F004F0054") == 0  # "REBOOT" in UCS-2
    assert p.poll() is None


@needs_isolation
@pytest.mark.parametrize("group,answered", [("0", True), (None, False)])
def test_ring_and_incoming_call_status_answer_only_in_a_group(gsm, group, answered):
    qd = QdStandIn([1])  # the GSM channel's control unit: identifier 1
    try:
        settings = {"GSM_GROUP": group} if group is not None else {}
        modem, env, err, p, _ = gsm(settings)
        registered(modem, env)
        modem.cpas = 3
        modem.send("\r\nRING\r\n")
        # The ring starts the call-status polling; "+CPAS: 3" after the ring is an incoming call.
        wait_for(lambda: modem.cpas_answers.count(3) >= 2, timeout=15)
        if answered:
            wait_for(lambda: modem.count("ATA") == 1, timeout=10)
            assert qd.commands[1][:2] == ["group=0", "type=GSM"]
            assert qd.commands[1][-1] == "opt=PAUSE"  # no password, no VAD: a quiet call
        else:
            time.sleep(2)
            assert modem.count("ATA") == 0
            assert qd.commands[1] == []
        assert p.poll() is None
    finally:
        qd.close()


@needs_isolation
@pytest.mark.parametrize("sbps,rate,speed", [
    (None, 38400, "B38400"),
    ("1152", 115200, "B115200"),
    ("9600", 9600, "B9600"),
    ("57600", 57600, "B38400"),  # another number is only told to the module
])
def test_sbps_sets_the_line_speed_and_the_rate_command(gsm, sbps, rate, speed):
    import termios
    modem, env, err, p, _ = gsm({"SBPS": sbps} if sbps else {})
    wait_for(lambda: modem.count(f"AT+IPR={rate}") >= 1)
    attrs = termios.tcgetattr(modem.slave)
    assert attrs[4] == attrs[5] == getattr(termios, speed)  # input and output speed
    assert attrs[2] & termios.CSIZE == termios.CS8
    assert attrs[3] & termios.ECHO == 0  # raw: the module's echo is not echoed back


def deliver_pdu(fields):
    """The hexadecimal text of an SMS-DELIVER from +12345 with the given user data fields."""
    return "00" + "04" + "0591" + "2143F5" + "00" + fields


# What a faulty module, a line fault or a hostile sender can put after "+CMT": each is refused or
# cut to the bytes present; none stops jorvat or makes it answer, and the next SMS is obeyed.
HOSTILE_PDUS = [
    ("empty", ""),
    ("service centre past the end", "0F911326"),
    ("address longer than the bytes", "0004FF912143"),
    ("no time stamp", "00040591" + "2143F5" + "0008"),
    ("user data length past the bytes", deliver_pdu("08" + "99309251619580" + "FF0041")),
    ("not hexadecimal", "ZZ" * 40),
    ("odd digit count", deliver_pdu("08" + "99309251619580" + "0400490")),
    ("NUL bytes", "\x00" * 30),
    ("over-long line", "00" * 600),
    ("7-bit length past the bytes", deliver_pdu("00" + "99309251619580" + "A0C9A7")),
    ("a user data header claiming more", deliver_pdu("08" + "99309251619580" + "0AFF0003")),
]


@needs_isolation
def test_hostile_sms_pdus_are_refused_and_the_next_sms_is_obeyed(gsm):
    # An operator name is known, so the module is never asked for it: the names below are ours.
    modem, env, err, p, _ = gsm({"GSM_CUR_OPER": "HOME"})
    registered(modem, env)
    for n, (name, pdu) in enumerate(HOSTILE_PDUS):
        modem.send(f"\r\n+CMT: ,{len(pdu) // 2}\r\n{pdu}\r\n")
        # The operator report after it shows that jorvat has read past it.
        modem.send(f'\r\n+COPS: 0,0,"MARK{n}"\r\n')
        wait_for(lambda: stored(env, "GSM_CUR_OPER") == f"MARK{n}", timeout=10)
        assert p.poll() is None, name
    assert not modem.pdus and not any(c.startswith("AT+CMGS") for c in modem.commands)
    modem.deliver("INFO")
    wait_for(lambda: modem.pdus, timeout=15)
    assert [c for c in modem.commands if c.startswith("AT+CMGS=")] == [
        f"AT+CMGS={len(bytes.fromhex(modem.pdus[0])) - 1}"]
    assert p.poll() is None
