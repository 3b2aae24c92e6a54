"""A bridged line against a real RTP echo (sipp -rtp_echo): what DSP line 0 says leaves as one
RTP stream of 20 ms A-law packets, the echo comes back to the channel, and the channel's RTCP
sender reports (first one within 0.5 to 2.6 s of the start, then every report interval) carry
the SDES CNAME and a report block on the echoed stream whose loss agrees with tshark's own
analysis of the capture. Checked on a capture of loopback with tshark."""

import os
import signal
import socket
import struct
import subprocess
import tempfile
import time

import pytest

from conftest import QdSession, binary, listening, needs_isolation, qd_unit, wait_for


def tshark(pcap, *args):
    r = subprocess.run(["tshark", "-r", str(pcap), *args], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout


ECHO_PORT = 16000


@needs_isolation
def test_stream_reports_and_echo(procs, tmp_path):
    subprocess.run(["ip", "route", "add", "127.0.0.0/8", "dev", "lo"], capture_output=True)
    pcap = tmp_path / "lo.pcap"
    cap = procs.start(["dumpcap", "-q", "-i", "lo", "-w", str(pcap)],
                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wait_for(lambda: pcap.exists() and pcap.stat().st_size > 0, timeout=10)
    procs.start(["sipp", "-sn", "uas", "-rtp_echo", "-mp", str(ECHO_PORT), "-i", "127.0.0.1",
                 "-p", "15060", "-nostdin"], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, cwd=tmp_path)
    sim_dir = tempfile.mkdtemp(prefix="vps")
    procs.start([binary("platform", "vpsim", "vpsim"), "--dir", sim_dir, "--lines", "1"])
    wait_for(lambda: listening(os.path.join(sim_dir, "vpsim.ctl")), timeout=10)
    ctl = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    ctl.connect(os.path.join(sim_dir, "vpsim.ctl"))
    ctl_file = ctl.makefile("rb")
    ctl.sendall(b"play 0 tone:1000\n")
    assert ctl_file.readline().startswith(b"ok")

    env = dict(os.environ, SYSCFG_DB=str(tmp_path / "store.db"),
               SYSCFG_DEFAULTS=str(tmp_path / "none"), HOME=str(tmp_path))
    qd = procs.start([binary("qd", "main", "qd"), f"--vpdsp-device={sim_dir}/vpdsp",
                      "--rtp-report-interval=2"], env=env, cwd=tmp_path,
                     stderr=open(tmp_path / "qd.err", "w"))
    wait_for(lambda: listening("/tmp/.qd_cli19"), timeout=15)

    rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtcp.bind(("127.0.0.1", 0))
    rtcp_port = rtcp.getsockname()[1]
    s = QdSession("/tmp/qd0")
    body = (struct.pack("<IIB", 1, 0, 3) + bytes(12) + socket.inet_aton("127.0.0.1") +
            struct.pack(">H", ECHO_PORT) + socket.inet_aton("127.0.0.1") +
            struct.pack(">H", rtcp_port))
    r = s.ask(b"\x03" + body)
    assert r[0] == 4
    local_port = struct.unpack_from(">H", r, 1 + 13)[0]
    units = [qd_unit("/tmp/.qd_cli1", "group=1", "type=PTT", "hw=0", "codec=alaw", "opt=READ"),
             qd_unit("/tmp/.qd_cli3", "group=2", "type=SFCLI", "protocal_sock=/tmp/qd0",
                     "opt=READ"),
             qd_unit("/tmp/.qd_cli2", "group=1", "type=SFCLI", "protocal_sock=/tmp/qd0",
                     "opt=WRITE")]
    started = time.time()
    assert s.ask(b"\x07" + struct.pack("<IB", 1, 1)) == b"\x08"

    reports = []
    rtcp.settimeout(8)
    while len(reports) < 4:
        packet = rtcp.recv(2048)
        reports.append((time.time(), packet))
    time.sleep(0.2)
    cap.send_signal(signal.SIGINT)
    cap.wait(timeout=10)
    assert qd.poll() is None

    # The reports: SR, one report block on the echoed stream, SDES CNAME.
    first = reports[0][0] - started
    assert 0.4 <= first <= 2.8, first
    gaps = [b[0] - a[0] for a, b in zip(reports, reports[1:])]
    assert all(1.6 <= g <= 2.4 for g in gaps), gaps
    for _, rep in reports:
        assert rep[0] >> 6 == 2 and rep[1] == 200
    last = reports[-1][1]
    count = last[0] & 0x1F
    assert count == 1
    ssrc = struct.unpack_from(">I", last, 4)[0]
    block = last[28:52]
    assert struct.unpack_from(">I", block, 0)[0] == ssrc  # the echo carries our own SSRC
    fraction, lost = block[4], int.from_bytes(block[5:8], "big")
    jitter = struct.unpack_from(">I", block, 12)[0]
    sr_len = (struct.unpack_from(">H", last, 2)[0] + 1) * 4
    sdes = last[sr_len:]
    assert sdes[1] == 202 and sdes[8] == 1
    assert sdes[10:10 + sdes[9]].decode() == "s0000@" + socket.gethostname()

    # The stream toward the echo: no gaps, 160 timestamp units a packet.
    decode = ["-d", f"udp.port=={ECHO_PORT},rtp", "-d", f"udp.port=={local_port},rtp"]
    rows = [l.split("|") for l in tshark(pcap, *decode, "-Y",
                                         f"rtp && udp.dstport=={ECHO_PORT} && rtp.p_type==8",
                                         "-T", "fields", "-E", "separator=|", "-e", "rtp.seq",
                                         "-e", "rtp.timestamp").splitlines() if l]
    assert len(rows) >= 150, len(rows)
    seqs = [int(r[0]) for r in rows]
    stamps = [int(r[1]) for r in rows]
    assert all((b - a) % 65536 == 1 for a, b in zip(seqs, seqs[1:]))
    assert all((b - a) % (1 << 32) == 160 for a, b in zip(stamps, stamps[1:]))
    # tshark's analysis of the echoed stream, against the report block.
    echoed = [l.split("|") for l in tshark(pcap, *decode, "-Y",
                                           f"rtp && udp.dstport=={local_port}", "-T", "fields",
                                           "-E", "separator=|", "-e", "rtp.seq").splitlines()
              if l]
    assert len(echoed) >= 100
    eseq = [int(r[0]) for r in echoed]
    tshark_lost = sum((b - a) % 65536 - 1 for a, b in zip(eseq, eseq[1:]))
    assert lost == tshark_lost == 0 and fraction == 0
    assert jitter < 8 * 20  # under 20 ms on loopback
    for u in units:
        u.close()
