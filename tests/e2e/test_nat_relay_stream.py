"""A listening stream relay socket, driven by relay_stream_probe, through a real SOCKS5 relay
(dante, BIND with RFC 1929 user/password) and through our stand-in of the private relay
(method 219, whose key scrambles the stream, and keepalives while the socket listens): the BIND
gives a public address at the relay, a TCP peer that connects there is handed over by
relay_accept as a new relay socket that carries data both ways, and the rebind that follows
brings the listening socket back with a new public address, where a second peer is accepted in
turn."""

import re
import socket
import subprocess

import pytest

from conftest import binary, needs_isolation, wait_for
from test_nat_relay import PASSWORD, USER, start_dante, start_standin

PROBE = ("tests", "relay", "relay_stream_probe")


class Probe:
    def __init__(self, procs, tmp_path, server, *options):
        self.out = tmp_path / "probe.out"
        self.err = tmp_path / "probe.err"
        self.proc = procs.start([binary(*PROBE), f"--relay-server={server}",
                                 f"--relay-username={USER}", f"--relay-password={PASSWORD}",
                                 *options], stdin=subprocess.PIPE,
                                stdout=open(self.out, "w"), stderr=open(self.err, "w"))

    def lines(self):
        return self.out.read_text().splitlines()

    def wait_line(self, word, count=1, timeout=10):
        """The count-th line that starts with word, split into words."""
        def found():
            hits = [line.split() for line in self.lines() if line.split()[:1] == [word]]
            return hits[count - 1] if len(hits) >= count else None
        try:
            return wait_for(found, timeout=timeout)
        except AssertionError:
            pytest.fail(f"no {word} #{count} in {self.lines()}")

    def stop(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=10) == 0


def address(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def read_exactly(sock, n):
    got = b""
    while len(got) < n:
        chunk = sock.recv(n - len(got))
        assert chunk, got
        got += chunk
    return got


def talk(peer):
    """The accepted relay socket greets and echoes: data both ways through the relay."""
    peer.settimeout(5)
    assert read_exactly(peer, 6) == b"hello\n"
    peer.sendall(b"ping")
    assert read_exactly(peer, 9) == b"echo:ping"


def accept_two_peers(probe, first):
    """A peer at the first public address, the rebind, a second peer at the new one; returns
    the new public address."""
    peer = socket.create_connection(first, timeout=5)
    accepted = probe.wait_line("accepted")
    assert address(accepted[1]) == peer.getsockname()
    talk(peer)
    probe.wait_line("recv")

    # The rebind: a new control connection and a new BIND for the next peer.
    again = address(probe.wait_line("established", 2)[2])
    assert again[0] == "127.0.0.1" and again != first
    second = socket.create_connection(again, timeout=5)
    assert address(probe.wait_line("accepted", 2)[1]) == second.getsockname()
    talk(second)
    # The first peer's stream is still its own.
    peer.sendall(b"more")
    assert read_exactly(peer, 9) == b"echo:more"

    peer.close()
    second.close()
    probe.wait_line("peer-closed", 2)
    assert not [line for line in probe.lines() if line.startswith(("failed", "accept-null"))]
    probe.stop()
    return again


@needs_isolation
@pytest.mark.parametrize("exchange", ["blocking", "nonblock"])
def test_bind_listen_accept_and_rebind_through_dante(procs, tmp_path, exchange):
    start_dante(procs, tmp_path, commands="bind bindreply")
    probe = Probe(procs, tmp_path, "127.0.0.1",
                  *(["--nonblock"] if exchange == "nonblock" else []))
    first = address(probe.wait_line("established")[2])
    assert probe.wait_line("listening")[1] == "%s:%d" % first
    assert first[0] == "127.0.0.1"
    # dante keeps a BIND only until the socket's first keepalive check 2 s on (it takes the
    # private keepalive for an error): the peers come at once.
    accept_two_peers(probe, first)


@needs_isolation
def test_bind_through_the_private_relay_listens_past_its_keepalives(procs, tmp_path):
    log = start_standin(procs, tmp_path)
    probe = Probe(procs, tmp_path, "127.0.0.1:1090", "--relay-encrypt")
    first = address(probe.wait_line("established")[2])
    probe.wait_line("listening")
    # The first keepalive check 2 s on asks on the control connection; the answer is taken by
    # the listening socket itself and reaches no caller.
    wait_for(lambda: "tcp-ka-req %d" % first[1] in log.read_text(), timeout=5)
    wait_for(lambda: "keepalive(tcp) ack from server" in probe.err.read_text(errors="replace"),
             timeout=5)
    again = accept_two_peers(probe, first)
    text = log.read_text()
    assert re.search(r"auth 219 \d+", text)
    # The stream was scrambled with the key: the stand-in took it off for the peers.
    assert "stream-data %d 6" % first[1] in text  # "hello\n"
    # The rebind repeats the BIND for the public address it had.
    binds = [line.split() for line in text.splitlines() if line.split()[1:2] == ["bind"]]
    assert [b[2] for b in binds[:2]] == [str(first[1]), str(again[1])]
    assert binds[1][3] == "%s:%d" % first
