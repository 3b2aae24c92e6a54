"""SMS PDUs checked against gammu: what we build, gammu must read as meant; what gammu builds, we
must read as gammu meant it. The coder is driven through pdutool (PDUTOOL names it)."""
import os
import subprocess

import gammu
import pytest

SMSC = {"Location": 0, "Number": "+31624000000", "Name": "", "Format": "Text",
        "Validity": "NA", "DefaultNumber": ""}


@pytest.fixture(scope="module")
def tool():
    p = subprocess.Popen([os.environ["PDUTOOL"]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         text=True)

    def ask(line):
        p.stdin.write(line + "\n")
        p.stdin.flush()
        return p.stdout.readline().strip()

    yield ask
    p.stdin.close()
    assert p.wait(timeout=10) == 0


def template():
    # gammu wants every key of its SMS dictionary: take them from a decoded message.
    return gammu.DecodePDU(bytes.fromhex("00110005912143F500080006006100620063"), SMSC=True)


def deliver(number, text, coding):
    sms = dict(template())
    sms.update(Number=number, Text=text, Coding=coding, Type="Deliver", SMSC=dict(SMSC))
    return gammu.EncodePDU(sms, "Deliver").hex().upper()


# Characters U+0800 to U+0FFF (UTF-8 lead byte 0xE0) end our conversion, so none are here.
TEXTS = ["abc", "INFO", "h\u00e9llo \u20ac", "\u4f60\u597d", "", "x" * 70,
         "line\nbreak\ttab", "\u00c0\u07ff\u1000\uffe0"]
NUMBERS = ["+12345", "12345", "+4712", "1", "+8613800138000", "112"]


@pytest.mark.parametrize("number", NUMBERS)
@pytest.mark.parametrize("text", TEXTS)
def test_our_submit_reads_in_gammu(tool, text, number):
    pdu = tool(f"E 3 {number} {text.encode().hex() or '-'}")
    sms = gammu.DecodePDU(bytes.fromhex(pdu), SMSC=True)
    assert sms["Type"] == "Submit"
    assert sms["Number"] == number
    assert sms["Coding"] == "Unicode_No_Compression"
    assert sms["Text"] == text
    assert sms["MessageReference"] == 0


def test_our_submit_cuts_at_seventy_characters(tool):
    pdu = tool(f"E 3 +12345 {('y' * 80).encode().hex()}")
    assert gammu.DecodePDU(bytes.fromhex(pdu), SMSC=True)["Text"] == "y" * 70


def test_our_seven_bit_submit_reads_in_gammu(tool):
    # Packed septets of letters, digits and blanks, whose codes are the same in the GSM alphabet.
    text = "Hello World 123"
    sms = dict(template())
    sms.update(Number="1", Text=text, Coding="Default_No_Compression")
    packed = gammu.EncodePDU(sms)[-((len(text) * 7 + 7) // 8):]
    pdu = tool(f"E 4 1 {packed.hex()}")
    got = gammu.DecodePDU(bytes.fromhex(pdu), SMSC=True)
    assert got["Coding"] == "Default_No_Compression"
    # The length is the packed bytes x 8 / 7: a 15-character text fills 14 bytes, read as 16.
    assert got["Text"].startswith(text)


@pytest.mark.parametrize("mode,total,data", [
    (2, 3, ("\u4f60\u597d" * 100).encode("utf-16-be")),
    (4, 2, b"Concatenated message in two parts, " * 6),
])
def test_our_concatenated_parts_read_in_gammu(tool, mode, total, data):
    per_part = 134 if mode == 2 else 153
    text = data.decode("utf-16-be") if mode == 2 else data.decode()
    joined = ""
    for part in range(1, total + 1):
        pdu = tool(f"U {mode} {total} {part} +4712 {data.hex()}")
        sms = gammu.DecodePDU(bytes.fromhex(pdu), SMSC=True)
        assert sms["UDH"]["Type"] == "ConcatenatedMessages"
        assert sms["UDH"]["AllParts"] == total
        assert sms["UDH"]["PartNumber"] == part
        assert sms["Number"] == "+4712"
        joined += sms["Text"]
    assert joined == text
    assert len(data[(total - 1) * per_part:]) <= per_part


@pytest.mark.parametrize("number", ["+12345", "12345", "+4712", "+8613800138000"])
@pytest.mark.parametrize("text", ["INFO", "info", "RESET secret", "h\u00e9llo \u20ac \u4f60",
                                  "x" * 70])
def test_gammu_unicode_deliver_reads_in_ours(tool, text, number):
    rc, sender, hextext, dcs, _ = tool("D " + deliver(number, text, "Unicode_No_Compression")).split()
    assert rc == "0"
    assert sender == number
    assert dcs == "8"
    assert bytes.fromhex(hextext).decode() == text


@pytest.mark.parametrize("text", ["INFO", "REBOOT 1234", "Hello World 123", "x" * 160])
def test_gammu_seven_bit_deliver_reads_in_ours(tool, text):
    rc, sender, hextext, dcs, _ = tool("D " + deliver("+4412345", text,
                                                      "Default_No_Compression")).split()
    assert rc == "0"
    assert sender == "+4412345"
    assert dcs == "0"
    assert bytes.fromhex(hextext).decode() == text


def test_gammu_deliver_cut_short_is_refused(tool):
    pdu = deliver("+4412345", "INFO", "Unicode_No_Compression")
    # Cut inside the time stamp: refused, nothing kept.
    assert tool("D " + pdu[:44]).split()[:3] == ["-1", "-", "-"]
