#!/usr/bin/env python3
"""The gateway's console: starts the gateway (see gateway.py), is the UI peer of vub's lines and
drives the simulated handsets, and shows, as they happen, the state each line reports, the SIP
messages on loopback and the call-detail records.

    python3 tools/console/console.py [--build DIR] [--out DIR] [--codec ulaw|alaw|g729]
                                     [--scene FILE | --scene -] [--no-start]

Commands (from the terminal, a scene file, or standard input with --scene -), lines are 1 and 2:

    up N               lift line N's handset (answers a ringing line)
    dial N NUMBER      dial NUMBER on line N (line 1 is 1001, line 2 is 1002)
    down N             put line N's handset down (hangs up)
    tone N F[,F2]      line N's handset says a tone of F Hz (and F2)
    play N FILE        line N's handset says a WAV file (16-bit mono 8 kHz) or raw file
    quiet N            line N's handset says nothing
    record N FILE      record what line N's handset hears into FILE (.wav for a WAV file)
    stop N             stop that recording
    level N            the level and main frequency of what line N's handset hears now
    wait N STATE [S]   wait (at most S seconds, 15 by default) until line N reports STATE
    sleep S            wait S seconds
    state N            line N's DSP state in the simulator
    send N WORD        send a UI word to line N as it is
    ctl COMMAND...     a command for the simulator as it is (see vpsim-ctl)
    help, quit

A scene ends the console when it ends; a failed `wait` ends it with status 1. Ctrl-C ends it at
any time. Either way every program it started is stopped and nothing is left in /tmp."""

import argparse
import array
import math
import os
import pathlib
import shlex
import signal
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import gateway  # noqa: E402
import sipcapture  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent


_print_lock = threading.Lock()


def emit(text):
    """Prints one whole line; the console's threads never mix their lines."""
    with _print_lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def stamp(t=None):
    t = time.time() if t is None else t
    return time.strftime("%H:%M:%S", time.localtime(t)) + f".{int(t * 1000) % 1000:03d}"


def parse_ccp(text):
    """A CCP/1.0 message: (kind, {field: value}) or None for any other word."""
    lines = text.split("\n")
    if len(lines) < 2 or not lines[0].endswith(" CCP/1.0"):
        return None
    fields = {}
    for line in lines[1:]:
        if ": " in line:
            k, v = line.split(": ", 1)
            fields[k] = v
        elif line.endswith(":"):
            fields[line[:-1]] = ""
    return lines[0].split(" ", 1)[0], fields


def samples_of(path, seconds=None):
    """The 16-bit samples of a recording (WAV or raw); the last `seconds` of it when given."""
    try:
        data = pathlib.Path(path).read_bytes()
    except OSError:
        return array.array("h")
    if data[:4] == b"RIFF":
        data = data[44:]
    a = array.array("h")
    a.frombytes(data[:len(data) // 2 * 2])
    if sys.byteorder == "big":
        a.byteswap()
    if seconds is not None:
        a = a[-int(seconds * 8000):]
    return a


def level_dbfs(samples):
    if not samples:
        return float("-inf")
    rms = math.sqrt(sum(x * x for x in samples) / len(samples))
    return 20 * math.log10(rms / 32768) if rms > 0 else float("-inf")


def main_frequency(samples, rate=8000):
    """The strongest frequency of 100-3500 Hz in 25 Hz steps over the last 0.1 s (Goertzel on a
    Hann window), 0 for silence."""
    if len(samples) < 800 or level_dbfs(samples) < -60:
        return 0
    n = 800
    x = [v * (0.5 - 0.5 * math.cos(2 * math.pi * i / (n - 1)))
         for i, v in enumerate(samples[-n:])]
    best, best_f = 0.0, 0
    for f in range(100, 3501, 25):
        k = 2 * math.cos(2 * math.pi * f / rate)
        s1 = s2 = 0.0
        for v in x:
            s1, s2 = v + k * s1 - s2, s1
        p = s1 * s1 + s2 * s2 - k * s1 * s2
        if p > best:
            best, best_f = p, f
    return best_f


class Console:
    """The UI peer of vub's lines and the hand on the simulated handsets."""

    def __init__(self, gw, out=None, lines=2):
        self.gw = gw
        self.lines = lines
        self.out = out or emit
        self.lock = threading.Condition()
        self.events = []  # (time, line number, kind, text, fields)
        self.state = {n: None for n in range(1, lines + 1)}
        self.recording = {}
        self.cdrs = []
        self.peers = {}
        self.stopped = threading.Event()
        for n in range(1, lines + 1):
            path = f"/tmp/.vubui{n - 1}"
            if os.path.exists(path):
                os.unlink(path)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            s.bind(path)
            s.settimeout(0.2)
            self.peers[n] = s
        self.threads = [threading.Thread(target=self._listen, args=(n,), daemon=True)
                        for n in self.peers]
        self.capture = sipcapture.open_capture()
        if self.capture:
            self.threads.append(threading.Thread(target=self._sniff, daemon=True))
        else:
            self.show("no SIP ladder: a packet socket on loopback needs root or a namespace"
                      " of the console's own")
        for t in self.threads:
            t.start()

    def show(self, text):
        self.out(f"{stamp()}  {text}")

    # --- what the lines say -------------------------------------------------------------------

    def _listen(self, n):
        s = self.peers[n]
        while not self.stopped.is_set():
            try:
                data = s.recv(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            self.took(n, data.rstrip(b"\0").decode(errors="replace"))

    def took(self, n, text):
        msg = parse_ccp(text)
        if msg and msg[0] == "STATE":
            fields = msg[1]
            state = fields.get("phone-state", "?")
            extra = ", ".join(f"{k} {v}" for k, v in fields.items()
                              if k != "phone-state" and v)
            self.show(f"line {n}  state {state}" + (f"  ({extra})" if extra else ""))
            if state == "CONNECTED":
                self.gw.rearm(n - 1)
            self.note(n, "state", state, fields)
        elif msg and msg[0] == "INFO" and msg[1].get("info-type") == "CDR":
            f = msg[1]
            self.show(f"line {n}  CDR {f.get('direction', '?')} number {f.get('number', '')}"
                      f" name \"{f.get('name', '')}\" start {f.get('start', '')}"
                      f" duration {f.get('duration', '')} s")
            self.cdrs.append((n, f))
            self.note(n, "cdr", f.get("direction", ""), f)
        elif msg:
            f = msg[1]
            self.show(f"line {n}  {msg[0]} " + ", ".join(f"{k} {v}" for k, v in f.items()))
            self.note(n, msg[0].lower(), f.get("state", ""), f)
        else:
            self.show(f"line {n}  word {text!r}")
            self.note(n, "word", text, {})

    def note(self, n, kind, text, fields):
        with self.lock:
            if kind == "state":
                self.state[n] = text
            self.events.append((time.monotonic(), n, kind, text, fields))
            self.lock.notify_all()

    def _sniff(self):
        while not self.stopped.is_set():
            row = sipcapture.next_sip(self.capture, 0.2)
            if row:
                self.show("SIP     " + sipcapture.ladder_line(row))

    # --- waiting ------------------------------------------------------------------------------

    def wait_state(self, n, state, timeout=15.0, since=None):
        """Waits until line n reports state (after `since`, a monotonic time, when given)."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for t, ln, kind, text, _ in self.events:
                    if ln == n and kind == "state" and text == state and (since is None
                                                                           or t >= since):
                        return True
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(left)

    def wait_event(self, n, kind, timeout=15.0, since=None):
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for t, ln, k, text, fields in self.events:
                    if ln == n and k == kind and (since is None or t >= since):
                        return text, fields
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.lock.wait(left)

    # --- the hand on the handsets -------------------------------------------------------------

    def ui(self, n, word):
        self.peers[n].sendto(word.encode() + b"\0", f"/tmp/.vubui_cli{n - 1}")

    def ctl(self, command):
        answer = self.gw.sim.ctl(command)
        if not answer.startswith("ok"):
            raise ValueError(f"vpsim {command}: {answer}")
        return answer

    def up(self, n):
        self.ctl(f"hook {n - 1} off")
        self.ui(n, "hd")

    def down(self, n):
        self.ui(n, "hu")
        self.ctl(f"hook {n - 1} on")

    def dial(self, n, number):
        for d in number:
            if d in "0123456789*#ABCD":
                self.ctl(f"key {n - 1} {d}")
        self.ui(n, number)

    def tone(self, n, freqs):
        self.ctl(f"play {n - 1} tone:{freqs}")

    def play(self, n, path):
        self.ctl(f"play {n - 1} {os.path.abspath(path)}")

    def quiet(self, n):
        self.ctl(f"play {n - 1} silence")

    def record(self, n, path):
        path = os.path.abspath(path)
        self.ctl(f"record {n - 1} {path}")
        self.recording[n] = path
        return path

    def stop(self, n):
        self.ctl(f"record {n - 1} stop")

    def level(self, n, seconds=0.5):
        path = self.recording.get(n)
        if not path:
            raise ValueError(f"line {n} records nothing (record {n} FILE first)")
        y = samples_of(path, seconds)
        return level_dbfs(y), main_frequency(y)

    # --- commands -----------------------------------------------------------------------------

    def line_of(self, word):
        n = int(word)
        if n not in self.peers:
            raise ValueError(f"line {word}: the lines are 1 to {self.lines}")
        return n

    def run(self, text):
        """Runs one command line; False for quit. Raises on a failed command."""
        words = shlex.split(text, comments=True)
        if not words:
            return True
        verb, args = words[0].lower(), words[1:]
        if verb in ("quit", "exit"):
            return False
        if verb == "help":
            self.out(__doc__.split("Commands", 1)[1].split("\n\n", 1)[1].split("\n\nA scene")[0])
            return True
        if verb == "sleep":
            time.sleep(float(args[0]))
            return True
        if verb == "ctl":
            self.show("vpsim   " + self.ctl(" ".join(args)))
            return True
        if not args:
            raise ValueError(f"{verb}: which line?")
        n = self.line_of(args[0])
        rest = args[1:]
        if verb in ("up", "pickup", "answer"):
            self.up(n)
        elif verb in ("down", "hangup"):
            self.down(n)
        elif verb == "dial":
            self.dial(n, "".join(rest))
        elif verb == "tone":
            self.tone(n, rest[0] if rest else "1000")
        elif verb == "play":
            self.play(n, rest[0])
        elif verb == "quiet":
            self.quiet(n)
        elif verb == "record":
            self.show(f"line {n}  records what its handset hears into {self.record(n, rest[0])}")
        elif verb == "stop":
            self.stop(n)
        elif verb == "level":
            db, f = self.level(n)
            self.show(f"line {n}  hears {db:.1f} dBFS" + (f", mostly {f} Hz" if f else ""))
        elif verb == "state":
            self.show(f"line {n}  DSP {self.ctl(f'state {n - 1}')[3:]}")
        elif verb == "send":
            self.ui(n, " ".join(rest))
        elif verb == "wait":
            timeout = float(rest[1]) if len(rest) > 1 else 15.0
            if not self.wait_state(n, rest[0], timeout):
                raise TimeoutError(f"line {n} did not report {rest[0]} within {timeout:g} s"
                                   f" (last state: {self.state[n]})")
        else:
            raise ValueError(f"unknown command {verb!r} (help lists them)")
        return True

    def close(self):
        self.stopped.set()
        for t in self.threads:
            t.join(timeout=1)
        for n, s in self.peers.items():
            s.close()
            try:
                os.unlink(f"/tmp/.vubui{n - 1}")
            except OSError:
                pass
        if self.capture:
            self.capture.close()


HOWTO = """Type commands (help lists them), for example:
    up 1          dial 1 1002          up 2          tone 1 1000
    record 2 two.wav                   level 2       down 1        down 2
Ctrl-C or quit ends the console and stops every program."""


def start(args, say):
    gw = gateway.Gateway(args.build, args.out, codec=args.codec, say=say)
    try:
        gw.start()
        con = Console(gw)
        gw.start_vub()
        if args.vub_debug:
            con.ui(1, f"SIP_DEBUG {args.vub_debug}")
        return gw, con
    except BaseException:
        gw.stop()
        raise


def interrupted(*_):
    raise KeyboardInterrupt


def isolate_and_exec(argv):
    """Runs this console again in a mount namespace with a /tmp of its own (and a network
    namespace with loopback only), so that the programs' fixed /tmp paths and ports meet nobody
    else's and vanish with it. Root uses plain namespaces, others a user namespace."""
    script = HERE / "isolate.sh"
    os.execvp("bash", ["bash", str(script), sys.executable, str(HERE / "console.py"), *argv])


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=str(HERE.parents[1] / "build"),
                   help="the build tree (default: build/ of the source tree)")
    p.add_argument("--out", default=None,
                   help="folder for the store, logs and recordings (default: BUILD/demo)")
    p.add_argument("--codec", default="ulaw", choices=gateway.CODECS)
    p.add_argument("--scene", help="a file of commands to run, or - for standard input")
    p.add_argument("--interactive", action="store_true",
                   help="after the scene, take commands from the terminal")
    p.add_argument("--vub-debug", type=int, default=1,
                   help="vub's log level (its log is OUT/vub.log; 0 keeps it quiet)")
    p.add_argument("--no-isolate", action="store_true",
                   help="run in this machine's /tmp and network (the tests' own namespace)")
    args = p.parse_args(argv)
    if args.out is None:
        args.out = str(pathlib.Path(args.build) / "demo")
    args.build, args.out = os.path.abspath(args.build), os.path.abspath(args.out)
    given_scene = args.scene
    if args.scene and args.scene != "-":
        args.scene = os.path.abspath(args.scene)
    if not args.no_isolate and os.environ.get("GW_ISOLATED") != "1":
        if args.scene and args.scene != "-":
            # The scene is read here, where the caller's /tmp is still in sight.
            out = pathlib.Path(args.out)
            out.mkdir(parents=True, exist_ok=True)
            (out / "scene.txt").write_text(pathlib.Path(args.scene).read_text())
            argv = [a for a in argv if not a.startswith("--scene")]
            if given_scene in argv:
                argv.remove(given_scene)
            argv += ["--scene", str(out / "scene.txt"), "--out", args.out]
        isolate_and_exec(argv)

    say = lambda text: emit(f"{stamp()}  == {text}")  # noqa: E731
    # A stop asked for from outside ends the console the way Ctrl-C does.
    signal.signal(signal.SIGTERM, interrupted)
    try:
        gw, con = start(args, say)
        os.chdir(args.out)  # recordings named without a folder go beside the logs
    except gateway.GatewayError as e:
        print(f"console: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
    status = 0
    try:
        for n in con.peers:
            if not con.wait_state(n, "IDLE", 20):
                con.show(f"line {n} is not registered (last state {con.state[n]});"
                         f" see {args.out}/vub.log")
        gw.wait_media_links()
        say(f"ready: lines 1 (1001) and 2 (1002); logs and recordings in {args.out}")
        if args.scene:
            src = sys.stdin if args.scene == "-" else open(args.scene)
            try:
                for text in src:
                    if text.strip():
                        con.show(f"> {text.strip()}")
                        if not con.run(text):
                            return status
            except (ValueError, IndexError, TimeoutError, OSError) as e:
                con.show(f"error: {e}")
                status = 1
        if not args.scene or args.interactive:
            emit(HOWTO)
            while True:
                try:
                    text = input()
                except EOFError:
                    break
                try:
                    if not con.run(text):
                        break
                except (ValueError, IndexError, TimeoutError, OSError) as e:
                    con.show(f"error: {e}")
    except KeyboardInterrupt:
        status = 130
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        say("stopping")
        con.close()
        gw.stop()
        if con.cdrs:
            say("call-detail records: " + "; ".join(
                f"line {n} {f.get('direction')} {f.get('number')} {f.get('duration')} s"
                for n, f in con.cdrs))
    return status


if __name__ == "__main__":
    sys.exit(main())
