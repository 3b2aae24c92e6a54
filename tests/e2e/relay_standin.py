#!/usr/bin/env python3
"""A relay server stand-in for the wire tests: SOCKS5 (RFC 1928) with user/password (RFC 1929)
and the private method 219 (user name, 4 key bytes, MD5 of user name, key and password; the key
byte then scrambles payloads by XOR), UDP ASSOCIATE (3), with a channel identifier (4) and with datagrams over TCP (5), the
relay-chosen public port (a request for port 0 is answered with 2 more bytes, the public port),
and the 10-byte keepalives on the control connection and the UDP path. Written from the
protocol description alone.

Every event is written as one line "<monotonic seconds> <event> ..." to the log file."""

import argparse
import hashlib
import os
import select
import socket
import struct
import sys
import time

KEEPALIVE_REQ = bytes([0xDB, 0, 0, 1, 0, 0, 0, 0, 0, 0])
KEEPALIVE_ANS = bytes([0xDB, 1, 0, 1, 0, 0, 0, 0, 0, 0])


class Log:
    def __init__(self, path):
        self.f = open(path, "a", buffering=1)

    def __call__(self, *words):
        self.f.write("%.3f %s\n" % (time.monotonic(), " ".join(str(w) for w in words)))


def recv_exact(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError
        b += c
    return b


class Association:
    def __init__(self, server, ctrl, cmd, key, channel):
        self.server, self.ctrl, self.cmd, self.key, self.channel = server, ctrl, cmd, key, channel
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((server.host, 0))
        # The public endpoint lies on the relay's own address, as its clients advertise it.
        self.public = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.public.bind((server.host, 0))
        self.client = None  # the client's UDP address, learned from its first datagram
        self.tcp_listen = None
        self.tcp = []
        self.frames = {}
        if cmd == 5:
            self.tcp_listen = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.tcp_listen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.tcp_listen.bind((server.host, self.udp.getsockname()[1]))
            self.tcp_listen.listen(16)

    def xor(self, data):
        return bytes(b ^ self.key for b in data) if self.key else data

    def sockets(self):
        s = [self.ctrl, self.udp, self.public] + self.tcp
        if self.tcp_listen:
            s.append(self.tcp_listen)
        return s

    def close(self):
        for s in self.sockets():
            s.close()

    def on_ctrl(self):
        data = self.ctrl.recv(10)
        if not data:
            self.server.log("ctrl-closed", self.public.getsockname()[1])
            return False
        if data == KEEPALIVE_REQ:
            self.server.log("tcp-ka-req", self.public.getsockname()[1])
            if self.server.answer_tcp:
                self.ctrl.sendall(KEEPALIVE_ANS)
        elif data[:2] == bytes([0xDB, 1]):
            self.server.log("tcp-ka-ans")
        return True

    def to_client(self, payload, src):
        header = bytes([0, 0, 0, 1]) + socket.inet_aton(src[0]) + struct.pack(">H", src[1])
        body = self.xor(payload)
        if self.cmd == 5:
            if self.tcp:
                frame = struct.pack(">H", len(body) + 10) + header[2:] + body
                self.tcp[0].sendall(frame)
            return
        if self.client:
            self.udp.sendto(header + body, self.client)

    def on_udp(self):
        data, addr = self.udp.recvfrom(65535)
        self.client = addr
        if data == KEEPALIVE_REQ:
            self.server.log("udp-ka-req", self.public.getsockname()[1])
            if self.server.answer_udp:
                self.udp.sendto(KEEPALIVE_ANS, addr)
            return
        if data[:2] == bytes([0xDB, 1]):
            self.server.log("udp-ka-ans")
            return
        if len(data) < 10:
            return
        expect = bytes(self.channel[:3]) + bytes([(self.channel[3] & 0xFC) | 1])
        if data[:4] != expect:
            self.server.log("bad-header", data[:4].hex())
            return
        dst = (socket.inet_ntoa(data[4:8]), struct.unpack(">H", data[8:10])[0])
        self.server.log("udp-data", len(data) - 10, "%s:%d" % dst)
        self.public.sendto(self.xor(data[10:]), dst)

    def on_public(self):
        data, src = self.public.recvfrom(65535)
        self.server.log("public-data", len(data), "%s:%d" % src)
        self.to_client(data, src)

    def on_tcp_listen(self):
        c, _ = self.tcp_listen.accept()
        self.tcp.append(c)
        self.frames[c] = b""

    def on_tcp(self, c):
        data = c.recv(65535)
        if not data:
            self.tcp.remove(c)
            c.close()
            return
        buf = self.frames[c] + data
        if buf.startswith(bytes([0xDB, 0])) and len(buf) >= 6:
            self.server.log("hello", buf[2:6].hex())
            buf = buf[6:]
        while len(buf) >= 2:
            n = struct.unpack(">H", buf[:2])[0]
            if len(buf) < n:
                break
            frame, buf = buf[:n], buf[n:]
            dst = (socket.inet_ntoa(frame[4:8]), struct.unpack(">H", frame[8:10])[0])
            self.server.log("tcp-data", n - 10, "%s:%d" % dst)
            self.public.sendto(frame[10:], dst)  # frames from the client are not scrambled
        self.frames[c] = buf


class Server:
    def __init__(self, args):
        self.host, port = args.listen.rsplit(":", 1)
        self.user, self.password = args.user.encode(), args.password.encode()
        self.answer_tcp = not args.silent_tcp
        self.answer_udp = not args.silent_udp
        self.log = Log(args.log)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((self.host, int(port)))
        self.listener.listen(64)
        self.assocs = []

    def handshake(self, c):
        c.settimeout(5)
        ver, n = recv_exact(c, 2)
        methods = recv_exact(c, n)
        key = 0
        if 219 in methods:
            c.sendall(bytes([5, 219]))
            recv_exact(c, 1)
            user = recv_exact(c, recv_exact(c, 1)[0])
            k4 = recv_exact(c, 4)
            digest = recv_exact(c, 16)
            ok = user == self.user and digest == hashlib.md5(user + k4 + self.password).digest()
            c.sendall(bytes([1, 0 if ok else 1]))
            if not ok:
                self.log("auth-refused", 219)
                return None
            key = k4[0]
            self.log("auth", 219, key)
        elif 2 in methods:
            c.sendall(bytes([5, 2]))
            recv_exact(c, 1)
            user = recv_exact(c, recv_exact(c, 1)[0])
            password = recv_exact(c, recv_exact(c, 1)[0])
            ok = user == self.user and password == self.password
            c.sendall(bytes([1, 0 if ok else 1]))
            if not ok:
                self.log("auth-refused", 2)
                return None
            self.log("auth", 2)
        else:
            c.sendall(bytes([5, 0xFF]))
            return None
        req = recv_exact(c, 10)
        cmd = req[1]
        if cmd not in (3, 4, 5):
            # Only UDP is relayed: CONNECT and BIND are refused (REP 7, command not supported).
            c.sendall(bytes([5, 7, 0, 1, 0, 0, 0, 0, 0, 0]))
            self.log("refused-cmd", cmd)
            return None
        port = struct.unpack(">H", req[8:10])[0]
        channel = os.urandom(4) if cmd in (4, 5) else bytes([0, 0, 0, 1])
        a = Association(self, c, cmd, key, channel)
        reply = bytes([5, 0, 0, 1]) + socket.inet_aton(self.host) + struct.pack(
            ">H", a.udp.getsockname()[1])
        if port == 0:
            reply += struct.pack(">H", a.public.getsockname()[1])
        if cmd in (4, 5):
            reply += channel
        c.sendall(reply)
        c.settimeout(None)
        self.log("assoc", cmd, a.public.getsockname()[1])
        return a

    def run(self):
        self.log("listening")
        while True:
            socks = [self.listener]
            for a in self.assocs:
                socks += a.sockets()
            ready, _, _ = select.select(socks, [], [], 1.0)
            for s in ready:
                if s is self.listener:
                    c, _ = self.listener.accept()
                    self.log("connect")
                    try:
                        a = self.handshake(c)
                    except (OSError, EOFError):
                        a = None
                    if a:
                        self.assocs.append(a)
                    else:
                        c.close()
                    continue
                for a in list(self.assocs):
                    if s is a.ctrl:
                        try:
                            alive = a.on_ctrl()
                        except OSError:
                            alive = False
                        if not alive:
                            self.assocs.remove(a)
                            a.close()
                    elif s is a.udp:
                        a.on_udp()
                    elif s is a.public:
                        a.on_public()
                    elif s is a.tcp_listen:
                        a.on_tcp_listen()
                    elif s in a.tcp:
                        a.on_tcp(s)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", required=True)
    p.add_argument("--user", default="relayuser")
    p.add_argument("--password", default="relaypass")
    p.add_argument("--log", required=True)
    p.add_argument("--silent-tcp", action="store_true")
    p.add_argument("--silent-udp", action="store_true")
    Server(p.parse_args()).run()


if __name__ == "__main__":
    sys.exit(main())
