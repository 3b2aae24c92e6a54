"""What the wire tests of vub's signalling scramblers share: a vub whose one number registers at
a SIP agent of the test's choice with a scheme switched on, how its UI peer learns that the
number is registered, and a capture of loopback with a reader of its UDP datagrams (read here
rather than by a dissector that might claim scrambled bytes as some protocol)."""

import os
import signal
import socket
import struct
import subprocess
import time

from conftest import binary, wait_for

MARKER = b"capture-marker"


def udp_payloads(pcap):
    """(source port, destination port, payload) of each UDP datagram in a classic pcap of
    loopback (Ethernet frames)."""
    data = pcap.read_bytes() if pcap.exists() else b""
    out = []
    at = 24
    while at + 16 <= len(data):
        caplen = struct.unpack_from("<I", data, at + 8)[0]
        frame = data[at + 16:at + 16 + caplen]
        at += 16 + caplen
        if len(frame) < 14 + 20 + 8 or frame[12:14] != b"\x08\x00" or frame[23] != 17:
            continue
        ihl = (frame[14] & 0x0F) * 4
        udp = frame[14 + ihl:]
        sport, dport, length = struct.unpack_from(">HHH", udp, 0)
        out.append((sport, dport, udp[8:length]))
    return out


class Capture:
    """dumpcap on loopback (UDP of port only, when one is given), running once a marker datagram
    sent after its start, to that port or else to the discard port, is in the file."""

    def __init__(self, procs, pcap, port=None):
        self.pcap = pcap
        self.marker_port = port or 9
        flt = "udp" if port is None else f"udp port {port}"
        self.proc = procs.start(["dumpcap", "-q", "-P", "-i", "lo", "-f", flt, "-w", str(pcap)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for(lambda: pcap.exists() and pcap.stat().st_size > 0, timeout=10)
        marker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

        def marker_seen():
            marker.sendto(MARKER, ("127.0.0.1", self.marker_port))
            time.sleep(0.1)
            return any(p == MARKER for _, _, p in udp_payloads(pcap))

        wait_for(marker_seen, timeout=10)
        marker.close()

    def datagrams(self):
        """(source port, destination port, payload) of every UDP datagram captured so far."""
        return udp_payloads(self.pcap)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=10)


def start_vub(procs, log_path, number, port, registrar_port, options, store_dir, newui=False,
              wrap=None, cwd=None, **extra_env):
    """vub listening on port whose number (user and login, password "pw", domain example.org,
    300 s registrations) registers at 127.0.0.1:registrar_port, with a scheme's options. Its
    store is syscfg.db in store_dir, with the factory defaults store_dir/defaults (store_dir as
    vub sees it); extra_env adds to its environment, wrap(args) wraps its command line (a mount
    namespace of its own, say), and its output goes to log_path. The process."""
    args = [binary("vub", "vub"), *(["--newui"] if newui else []), "-s",
            f"127.0.0.1:{registrar_port}", "--lport", str(port), "--domain", "example.org",
            "-u", number, "-l", number, "-p", "pw", "-e", "300", *options]
    env = dict(os.environ, SYSCFG_DB=f"{store_dir}/syscfg.db",
               SYSCFG_DEFAULTS=f"{store_dir}/defaults", **extra_env)
    return procs.start(wrap(args) if wrap else args, env=env, cwd=cwd,
                       stdout=open(log_path, "w"), stderr=subprocess.STDOUT)


def registered(words, newui=False):
    """Whether the UI words a line got tell that its number is registered: "SVRD0" for the old
    UI, the REGISTER information in the LOGIN state for the new one."""
    if newui:
        return any("info-type: REGISTER\nstate: LOGIN" in w for w in words)
    return "SVRD0" in words
