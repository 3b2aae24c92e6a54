"""Media scrambling between two qd processes: voice that the test sends in the clear into qd A
is carried by A's control units onto a scrambled channel toward qd B, whose units unscramble it
and send it on in the clear to the test. Each scheme is set by the session attribute "crypt"
(and the options it needs) on both sides; RC4 by the rc4-key option of both processes. The
second qd runs in its own mount namespace whose /tmp is a folder of the test's /tmp."""

import os
import shutil
import select
import socket
import struct
import subprocess
import time

import pytest

from conftest import QdSession, binary, needs_isolation, listening, qd_unit, wait_for


class Session(QdSession):
    def attr(self, name, value):
        assert self.ask(bytes([15, len(name)]) + name.encode() + bytes([len(value)]) +
                        value.encode()) == b"\x10"

    def open(self, cid, direction, peer_port):
        body = (struct.pack("<IIB", cid, 0, direction) + bytes(12) +
                socket.inet_aton("127.0.0.1") + struct.pack(">H", peer_port) + bytes(6))
        r = self.ask(b"\x03" + body)
        assert r[0] == 4, r
        return struct.unpack_from(">H", r, 1 + 13)[0]

    def set_remote(self, cid, peer_port):
        body = (struct.pack("<IIB", cid, 0, 0) + bytes(12) + socket.inet_aton("127.0.0.1") +
                struct.pack(">H", peer_port) + bytes(6))
        assert self.ask(b"\x05" + struct.pack("<I", cid) + body)[0] == 6

    def enable(self, cid):
        assert self.ask(b"\x07" + struct.pack("<IB", cid, 1)) == b"\x08"


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    out = bytearray()
    i = j = 0
    for b in data:
        i = (i + 1) & 0xFF
        j = (j + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
        out.append(b ^ s[(s[i] + s[j]) & 0xFF])
    return bytes(out)


# (crypt attribute, options of A, options of B, RC4 key, what each side logs)
SCHEMES = [
    ("X-ACrypt", [], [], None, "fast crypt enabled!"),
    ("ET263", ["--et263-crypt-type=1", "--et263-crypt-depth=12"],
     ["--et263-crypt-type=1", "--et263-crypt-depth=12"], None, "ET263 crypt enabled"),
    ("VOS2000", [], [], None, "VOS2000 crypt enabled!"),
    # A sends to the AVS port of B's host, where B's first channel listens.
    ("AVS", ["--avs-crypt-port=31000"], ["--rtp-port=31000-31010"], None, "AVS crypt enabled!"),
    ("N2C", [], [], None, "N2C crypt enable!"),
    ("ECM", [], [], None, "ECM crypt enable!"),
    ("", ["--rc4-key=test key"], ["--rc4-key=test key"], b"test key", "rc4 encrypt"),
]


@needs_isolation
@pytest.mark.parametrize("crypt,a_options,b_options,rc4_key,log", SCHEMES,
                         ids=[s[0] or "RC4" for s in SCHEMES])
def test_two_qd_with_the_same_keys_interoperate(procs, tmp_path, crypt, a_options, b_options,
                                                rc4_key, log):
    subprocess.run(["ip", "route", "add", "127.0.0.0/8", "dev", "lo"], capture_output=True)
    (tmp_path / "defaults").write_text("ECM_CRYPT_KEY=shared media key\n")
    env = dict(os.environ)
    env["SYSCFG_DB"] = str(tmp_path / "store.db")
    env["SYSCFG_DEFAULTS"] = str(tmp_path / "defaults")
    env["HOME"] = str(tmp_path)
    qd = str(binary("qd", "main", "qd"))
    b_tmp = tmp_path / "b-tmp"
    b_tmp.mkdir()
    a = procs.start([qd, "--audio=dummy", *a_options], env=env, cwd=tmp_path,
                    stderr=open(tmp_path / "a.err", "w"))
    # B sees the test's b-tmp as its /tmp, so its store lies there.
    (b_tmp / "defaults").write_text("ECM_CRYPT_KEY=shared media key\n")
    b_env = dict(env, SYSCFG_DB="/tmp/store.db", SYSCFG_DEFAULTS="/tmp/defaults")
    # The build tree itself may lie under /tmp, hidden once b-tmp is bound there: B runs a copy
    # of the program kept in b-tmp.
    shutil.copy2(qd, b_tmp / "qd")
    b = procs.start(["unshare", "-m", "--propagation", "private", "sh", "-c",
                     f'mount --bind "{b_tmp}" /tmp && exec /tmp/qd "$@"', "qd", "--audio=dummy",
                     *b_options], env=b_env, cwd="/", stderr=open(tmp_path / "b.err", "w"))
    wait_for(lambda: listening("/tmp/.qd_cli19"), timeout=10)
    wait_for(lambda: listening(str(b_tmp / ".qd_cli19")), timeout=10)

    source = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    source.bind(("127.0.0.1", 0))
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind(("127.0.0.1", 0))
    # A: gateway 1 receives from the test, gateway 0 sends to B, scrambled.
    a_in, a_out = Session("/tmp/qd1"), Session("/tmp/qd0")
    a_in_port = a_in.open(1, 2, source.getsockname()[1])
    b_in, b_out = Session(str(b_tmp / "qd0")), Session(str(b_tmp / "qd1"))
    for s in (a_out, b_in):
        s.attr("callReferenceValue", "4660")
        s.attr("crypt", crypt)
    b_in_port = b_in.open(1, 2, 9)  # the source is set below, once A's port is known
    if crypt == "AVS":
        assert b_in_port == 31000
    a_out_port = a_out.open(1, 1, b_in_port)
    b_in.set_remote(1, a_out_port)
    b_out.open(1, 1, sink.getsockname()[1])
    for s in (a_out, b_out):
        s.enable(1)
    units = [
        qd_unit("/tmp/.qd_cli1", "group=1", "type=SFCLI", "codec=alaw", "protocal_sock=/tmp/qd1",
             "opt=READ"),
        qd_unit("/tmp/.qd_cli2", "group=1", "type=SFCLI", "protocal_sock=/tmp/qd0", "opt=WRITE"),
        qd_unit(str(b_tmp / ".qd_cli1"), "group=1", "type=SFCLI", "codec=alaw",
             "protocal_sock=/tmp/qd0", "opt=READ"),
        qd_unit(str(b_tmp / ".qd_cli2"), "group=1", "type=SFCLI", "protocal_sock=/tmp/qd1",
             "opt=WRITE"),
    ]
    time.sleep(0.3)  # the units take their commands before the first packet

    sent = []
    for i in range(60):
        payload = bytes((i * 7 + k) & 0xFF for k in range(160))
        hdr = struct.pack(">BBHII", 0x80, 8, i, 160 * i, 0xCAFE)
        pkt = hdr + payload
        source.sendto(rc4(rc4_key, pkt) if rc4_key else pkt, ("127.0.0.1", a_in_port))
        sent.append(payload)
        time.sleep(0.005)
    got = []
    end = time.monotonic() + 5
    while time.monotonic() < end and len(got) < 60:
        r, _, _ = select.select([sink], [], [], 0.5)
        if not r:
            if len(got) >= 50:
                break
            continue
        p = sink.recv(2048)
        if rc4_key:
            p = rc4(rc4_key, p)
        if p[1] & 0x7F == 8:
            got.append(p[12:])
    # The sequence checks at both receivers may hold back the first packets only.
    assert len(got) >= 50, (len(got), crypt)
    assert all(g in sent for g in got), crypt
    order = [sent.index(g) for g in got]
    assert order == list(range(order[0], order[0] + len(order))), order
    assert a.poll() is None and b.poll() is None
    # Both ends really scrambled: each made its module.
    for name in ("a.err", "b.err"):
        text = (tmp_path / name).read_text()
        assert log in text, name
        assert "FAILED: set_rtp_crypt" not in text, name
    for u in units:
        u.close()
