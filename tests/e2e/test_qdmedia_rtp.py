"""RTP, RTCP and RFC 2833 events of the media libraries on the wire, dissected by tshark, and
the media scramblers between two endpoints with the same settings."""

import os
import signal
import subprocess

import pytest

from conftest import binary, needs_isolation, wait_for, log_file


def peer_env(tmp_path):
    env = dict(os.environ)
    env["SYSCFG_DB"] = str(tmp_path / "store.db")
    env["SYSCFG_DEFAULTS"] = str(tmp_path / "no-defaults")
    env["HOME"] = str(tmp_path)
    return env


def start_peer(procs, tmp_path, name, *args):
    out = log_file(tmp_path / f"{name}.out")
    err = open(tmp_path / f"{name}.err", "w")
    p = procs.start([binary("tests", "qdmedia", "qdmedia_peer"), *args],
                    stdout=out, stderr=err, env=peer_env(tmp_path))

    def port():
        out.seek(0)
        for line in out.read().splitlines():
            if line.startswith("port "):
                return int(line.split()[1])
        return None

    return p, out, wait_for(port, timeout=10)


def results(out):
    out.seek(0)
    vals = {}
    for line in out.read().splitlines():
        k, _, v = line.partition(" ")
        if v.lstrip("-").isdigit():
            vals[k] = int(v)
    return vals


def tshark_fields(pcap, decode, filt, *fields):
    cmd = ["tshark", "-r", str(pcap), "-Y", filt, "-T", "fields", "-E", "separator=|"]
    for d in decode:
        cmd += ["-d", d]
    for f in fields:
        cmd += ["-e", f]
    res = subprocess.run(cmd, capture_output=True, text=True, check=True, timeout=60)
    return [line.split("|") for line in res.stdout.splitlines() if line]


@needs_isolation
def test_stream_reports_and_events_dissect_clean(procs, tmp_path):
    pcap = tmp_path / "lo.pcap"
    cap = procs.start(["dumpcap", "-q", "-i", "lo", "-w", str(pcap)],
                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wait_for(lambda: pcap.exists() and pcap.stat().st_size > 0, timeout=10)

    b, b_out, pb = start_peer(procs, tmp_path, "b", "--seconds", "5", "--report-ms", "1000",
                              "--cname", "b@127.0.0.1")
    a, a_out, pa = start_peer(procs, tmp_path, "a", "--seconds", "3", "--send",
                              "--remote", f"127.0.0.1:{pb}", "--report-ms", "1000",
                              "--cname", "qd0@127.0.0.1", "--dtmf", "1#", "--dtmf-at", "1000",
                              "--drop-every", "25")
    assert a.wait(timeout=20) == 0
    assert b.wait(timeout=20) == 0
    cap.send_signal(signal.SIGINT)
    cap.wait(timeout=10)
    sent = results(a_out)["sent"]
    assert sent > 100

    decode = [f"udp.port=={pa},rtp", f"udp.port=={pb},rtp",
              f"udp.port=={pa + 1},rtcp", f"udp.port=={pb + 1},rtcp"]
    bad = tshark_fields(pcap, decode, "_ws.malformed || _ws.expert.severity == error",
                        "frame.number", "_ws.expert.message")
    assert bad == []

    # The voice stream: 20 ms A-law packets, sequence and timestamp steps.
    rtp = tshark_fields(pcap, decode, f"rtp && udp.dstport=={pb}", "frame.time_relative",
                        "rtp.p_type", "rtp.seq", "rtp.timestamp", "rtp.marker",
                        "rtpevent.event_id", "rtpevent.end_of_event", "rtpevent.volume",
                        "rtpevent.duration")
    seqs = [int(r[2]) for r in rtp]
    voice = [(i, int(r[2]), int(r[3])) for i, r in enumerate(rtp) if r[1] == "8"]
    assert len(voice) > 100
    for (i0, s0, ts0), (i1, s1, ts1) in zip(voice, voice[1:]):
        # Event packets between two voice packets take sequence numbers, not voice time.
        slots = (s1 - s0) % 65536 - (i1 - i0 - 1)
        assert (ts1 - ts0) % (1 << 32) == 160 * slots, (s0, s1)
    # Every 25th packet is left out by the sender: sequence gaps of two there only.
    gaps = [(b2 - a2) % 65536 for a2, b2 in zip(seqs, seqs[1:])]
    assert set(gaps) <= {1, 2}

    # Telephone events: two digits of 8 packets, each its own event and timestamp.
    ev = [r for r in rtp if r[1] == "101"]
    assert [int(r[5]) for r in ev] == [1] * 8 + [11] * 8
    assert [int(r[8]) for r in ev] == [0, 160, 320, 480, 640, 800, 800, 800] * 2
    assert [r[6] for r in ev] == (["0"] * 5 + ["1"] * 3) * 2
    assert {r[7] for r in ev} == {"13"}
    assert [r[4] for r in ev] == (["1"] + ["0"] * 7) * 2
    ts = [int(r[3]) for r in ev]
    assert len(set(ts[:8])) == 1 and len(set(ts[8:])) == 1 and ts[8] != ts[0]
    times = [float(r[0]) for r in ev]
    for d in range(2):
        t = times[8 * d:8 * d + 8]
        for k in range(5):
            assert 0.008 < t[k + 1] - t[k] < 0.060, (d, k, t)
        assert t[7] - t[5] < 0.008

    # Sender reports of a with SDES CNAME; b's reports cover a's stream.
    sdes = tshark_fields(pcap, decode, f"rtcp.sdes.type == 1 && udp.srcport=={pa + 1}",
                         "rtcp.sdes.text")
    assert sdes and all(r[0] == "qd0@127.0.0.1" for r in sdes)
    # Sender info: NTP time of sending, RTP time in step with the stream's timestamps.
    srs = tshark_fields(pcap, decode, f"rtcp.pt == 200 && udp.srcport=={pa + 1}",
                        "frame.time_epoch", "rtcp.timestamp.ntp.msw", "rtcp.timestamp.ntp.lsw",
                        "rtcp.timestamp.rtp", "rtcp.sender.packetcount")
    assert len(srs) >= 2
    voice_at = [(float(r[0]), int(r[3])) for r in rtp if r[1] == "8"]
    start = float(tshark_fields(pcap, decode, "frame.number == 1", "frame.time_epoch")[0][0])
    for r in srs:
        epoch = float(r[0])
        ntp = int(r[1]) - 2208988800 + int(r[2]) / 2**32
        assert abs(ntp - epoch) < 0.05, r
        before = [(t, ts) for t, ts in voice_at if start + t <= epoch]
        if before:
            t, ts = before[-1]
            expect = (ts + round((epoch - start - t) * 8000)) % 2**32
            assert abs(((int(r[3]) - expect + 2**31) % 2**32) - 2**31) <= 80, (r, expect)
    reports = tshark_fields(pcap, decode,
                            f"rtcp.pt == 200 && udp.srcport=={pb + 1} && rtcp.ssrc.identifier",
                            "frame.time_relative", "rtcp.ssrc.cum_nr", "rtcp.ssrc.ext_high",
                            "rtcp.ssrc.fraction", "rtcp.ssrc.jitter")
    assert len(reports) >= 2
    # Loss in each report against the sequence numbers captured before it.
    arrivals = [(float(r[0]), int(r[2])) for r in rtp]
    for r in reports:
        t, lost, high = float(r[0]), int(r[1]), int(r[2]) & 0xFFFF
        seen = {s for (ta, s) in arrivals if ta <= t}
        base = seqs[1]  # the first packet of a source is its probation packet
        span = (high - base) % 65536 + 1
        missing = sum(1 for k in range(span) if (base + k) % 65536 not in seen)
        assert lost == missing, (r, missing)
        # Interarrival jitter (RFC 3550 section 6.4.1) over the captured arrivals, from the
        # third packet on (the first two are the source's probation).
        j, prev = 0.0, None
        for (ta, s), row in zip(arrivals, rtp):
            if ta > t:
                break
            transit = ta * 8000 - int(row[3])
            if prev is not None and s != seqs[1]:
                j += (abs(transit - prev) - j) / 16
            prev = transit
        # The receiver reads each packet somewhat after the capture saw it, and that delay
        # varies with the load of the machine; such noise only adds to the jitter it measures,
        # so the report may lie above the captured value by a scheduling allowance, never below.
        assert -(3 + 0.1 * j) <= int(r[4]) - j <= 8 + 0.2 * j, (r, j)
    assert int(reports[-1][1]) > 0

    # The receiver's final loss count against tshark's own stream analysis.
    cmd = ["tshark", "-r", str(pcap), "-q", "-z", "rtp,streams"]
    for d in decode:
        cmd += ["-d", d]
    streams = subprocess.run(cmd, capture_output=True, text=True, check=True, timeout=60).stdout
    row = [line.split() for line in streams.splitlines()
           if f" {pa} " in line and f" {pb} " in line]
    assert len(row) == 1, streams
    words = row[0]
    lost_at = next(i for i, w in enumerate(words) if w.startswith("(") and w.endswith("%)")) - 1
    assert int(words[lost_at]) == results(b_out)["lost"] > 0


SCRAMBLERS = [
    ("fast", []),
    ("et263", ["--et263-crypt-type", "1", "--et263-crypt-depth", "12"]),
    ("vos2000", ["--call-ref", "4660"]),
    ("n2c", []),
    ("ecm", ["--ecm-key", "shared text"]),
    (None, ["--rc4-key", "media key"]),
]


@pytest.mark.parametrize("crypt,extra", SCRAMBLERS, ids=[s[0] or "rc4" for s in SCRAMBLERS])
def test_scrambled_media_between_two_endpoints(procs, tmp_path, crypt, extra):
    opts = (["--crypt", crypt] if crypt else []) + extra
    b, b_out, pb = start_peer(procs, tmp_path, "b", "--seconds", "3", *opts)
    a, a_out, _ = start_peer(procs, tmp_path, "a", "--seconds", "1", "--send",
                             "--remote", f"127.0.0.1:{pb}", *opts)
    assert a.wait(timeout=20) == 0
    assert b.wait(timeout=20) == 0
    sent, got = results(a_out), results(b_out)
    assert sent["sent"] > 20
    # Everything but the source's probation packet arrives as valid RTP.
    assert got["received"] == sent["sent"] - 1
    assert got["lost"] == 0


def test_mismatched_scrambler_delivers_nothing(procs, tmp_path):
    b, b_out, pb = start_peer(procs, tmp_path, "b", "--seconds", "3", "--rc4-key", "one")
    a, a_out, _ = start_peer(procs, tmp_path, "a", "--seconds", "1", "--send",
                             "--remote", f"127.0.0.1:{pb}", "--rc4-key", "two")
    assert a.wait(timeout=20) == 0 and b.wait(timeout=20) == 0
    assert results(b_out)["received"] == 0


@needs_isolation
def test_stream_and_events_through_sipp_rtp_echo(procs, tmp_path):
    echo = procs.start(["sipp", "-sn", "uas", "-rtp_echo", "-mp", "16000", "-i", "127.0.0.1",
                        "-p", "15060", "-nostdin"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def echo_bound():
        out = subprocess.run(["ss", "-unl"], capture_output=True, text=True).stdout
        return "127.0.0.1:16000" in out

    wait_for(echo_bound, timeout=10)
    a, a_out, _ = start_peer(procs, tmp_path, "a", "--seconds", "2", "--send",
                             "--remote", "127.0.0.1:16000", "--dtmf", "5", "--dtmf-at", "500",
                             "--symmetric-rtp")
    assert a.wait(timeout=20) == 0
    assert echo.poll() is None
    got = results(a_out)
    # Our own stream comes back: every packet after the probation one, events included (the
    # echo of the last packet or two may still be on its way when the endpoint stops).
    assert got["sent"] > 50
    assert got["sent"] + 8 - 3 <= got["received"] <= got["sent"] + 8 - 1
    assert got["lost"] == 0
