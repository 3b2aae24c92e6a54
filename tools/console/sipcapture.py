"""The SIP ladder: every SIP datagram on loopback, caught with a packet socket on "lo" (root, or
a user namespace that owns the network namespace), one line each: time, direction between the
named ends, and the method and URI of a request or the status and method of an answer."""

import select
import socket
import struct
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
NAMES = {5060: "kamailio", 5062: "vub"}


def open_capture(interface="lo"):
    """A packet socket on the interface, or None when this process may not have one."""
    try:
        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        s.bind((interface, 0))
        return s
    except (OSError, AttributeError):
        return None


def parse(frame):
    """(source port, destination port, SIP text) of an Ethernet frame holding IPv4 UDP with a
    SIP message, else None. Any bytes are safe."""
    if len(frame) < 14 + 20 + 8 or frame[12:14] != b"\x08\x00":
        return None
    ip = frame[14:]
    ihl = (ip[0] & 0x0F) * 4
    if ip[0] >> 4 != 4 or ihl < 20 or ip[9] != 17 or len(ip) < ihl + 8:
        return None
    if struct.unpack("!H", ip[6:8])[0] & 0x3FFF:  # a fragment: not a whole message
        return None
    sport, dport, length = struct.unpack("!HHH", ip[ihl:ihl + 6])
    payload = ip[ihl + 8:ihl + max(length, 8)]
    head = payload[:16]
    if not (head.startswith(b"SIP/2.0 ") or b" sip:" in payload[:64]
            or b" sips:" in payload[:64]):
        return None
    return sport, dport, payload.decode(errors="replace")


def next_sip(sock, timeout):
    """The next SIP datagram seen (time, source port, destination port, text), or None after
    timeout seconds. Loopback shows each packet twice (out and in); only the incoming copy
    counts."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        r, _, _ = select.select([sock], [], [], left)
        if not r:
            return None
        try:
            frame, addr = sock.recvfrom(65535)
        except OSError:
            return None
        if len(addr) > 2 and addr[2] == PACKET_OUTGOING:
            continue
        row = parse(frame)
        if row:
            return (time.time(), *row)


def header(text, name):
    for line in text.split("\r\n")[1:]:
        if not line:
            break
        k, _, v = line.partition(":")
        if k.strip().lower() == name.lower():
            return v.strip()
    return ""


def summary(text):
    """A request's method and URI, or an answer's status, reason and CSeq method."""
    first = text.split("\r\n", 1)[0]
    if first.startswith("SIP/2.0 "):
        method = header(text, "CSeq").split(" ")[-1]
        return f"{first[8:]} ({method})" if method else first[8:]
    parts = first.split(" ")
    return " ".join(parts[:2]) if len(parts) >= 2 else first


def name(port):
    return f"{NAMES[port]}:{port}" if port in NAMES else f"peer:{port}"


def ladder_line(row):
    t, sport, dport, text = row
    return f"{name(sport):>14} -> {name(dport):<14} {summary(text)}"
