"""What the gateway wire tests and the benchmarks share: the gateway of the main command (vpsim, qd
with each line's voice path, kamailio, vub) and its console, started from tools/console, and
the measures taken on what a handset heard."""

import array
import math
import os
import struct
import sys
import time

from conftest import BINARY_DIR, SOURCE_DIR

sys.path.insert(0, str(SOURCE_DIR / "tools" / "console"))
import console  # noqa: E402
import gateway  # noqa: E402

RATE = 8000


class Demo:
    """The gateway and its console in the test's own /tmp and network namespace; what the
    console shows is kept in `shown`."""

    def __init__(self, out, codec="ulaw", store=None):
        self.shown = []
        self.gw = gateway.Gateway(BINARY_DIR, out, codec=codec, store=store,
                                  say=self.shown.append)
        try:
            self.gw.start()
            self.con = console.Console(self.gw, out=self.shown.append)
            self.gw.start_vub()
            self.con.ui(1, "SIP_DEBUG 1")
            for n in (1, 2):
                assert self.con.wait_state(n, "IDLE", 20), self.why()
            self.gw.wait_media_links()
        except BaseException:
            self.stop()
            raise

    def why(self):
        """The console's last lines and the tail of vub's log, for a failed assertion."""
        vub = self.gw.out / "vub.log"
        log = vub.read_text(errors="replace")[-3000:] if vub.exists() else ""
        return "\n".join(self.shown[-60:]) + "\n--- vub.log ---\n" + log

    def ladder(self):
        """The SIP lines the console showed: (source, destination, summary)."""
        rows = []
        for line in self.shown:
            if "  SIP  " in line:
                body = line.split("  SIP  ", 1)[1].split()
                rows.append((body[0], body[2], " ".join(body[3:])))
        return rows

    def call(self, caller=1, callee=2, number=None):
        """The caller lifts its handset and dials the callee, which rings and answers."""
        con = self.con
        con.run(f"up {caller}")
        assert con.wait_state(caller, "DIAL", 5), self.why()
        con.run(f"dial {caller} {number or 1000 + callee}")
        assert con.wait_state(callee, "RINGING", 10), self.why()
        con.run(f"up {callee}")
        for n in (callee, caller):
            assert con.wait_state(n, "CONNECTED", 10), self.why()
        return time.monotonic()

    def stop(self):
        if getattr(self, "con", None):
            self.con.close()
        self.gw.stop()

    def sanitizer_reports(self):
        """Lines of the programs' logs (read after the stop, so that leak reports are in) in
        which AddressSanitizer or UndefinedBehaviorSanitizer reported a fault."""
        found = []
        for log in sorted(self.gw.out.glob("*.log")):
            for line in log.read_text(errors="replace").splitlines():
                if "ERROR: AddressSanitizer" in line or "ERROR: LeakSanitizer" in line \
                        or "runtime error:" in line:
                    found.append(f"{log.name}: {line}")
        return found


def samples(path, skip_seconds=0.0):
    a = console.samples_of(path)
    return a[int(skip_seconds * RATE):]


def recorded_seconds(path):
    try:
        size = os.path.getsize(path)
    except OSError:
        return 0.0
    return max(0, size - 44) / 2 / RATE


def wait_recorded(path, seconds, timeout=10):
    deadline = time.monotonic() + timeout
    while recorded_seconds(path) < seconds:
        assert time.monotonic() < deadline, f"{path}: {recorded_seconds(path)} s recorded"
        time.sleep(0.05)


def voice(seconds=2.0, rate=RATE):
    """A voice-like signal: a glottal pulse train (about 120-160 Hz, gliding) through three vowel
    formants, in syllables of a quarter second with pauses between them."""
    out = []
    phase = 0.0
    formants = ((700, 110), (1200, 120), (2600, 160))
    state = [[0.0, 0.0] for _ in formants]
    coef = []
    for f, bw in formants:
        r = math.exp(-math.pi * bw / rate)
        coef.append((2 * r * math.cos(2 * math.pi * f / rate), -r * r, 1 - r))
    for n in range(int(seconds * rate)):
        t = n / rate
        f0 = 140 + 20 * math.sin(2 * math.pi * 1.3 * t)
        phase += f0 / rate
        pulse = 1.0 if phase >= 1.0 else 0.0
        phase -= int(phase)
        syllable = (t % 0.4) < 0.25
        env = math.sin(math.pi * (t % 0.4) / 0.25) if syllable else 0.0
        x = pulse * env
        y = 0.0
        for (a1, a2, g), st in zip(coef, state):
            v = g * x + a1 * st[0] + a2 * st[1]
            st[1], st[0] = st[0], v
            y += v
        out.append(y)
    peak = max(abs(v) for v in out) or 1.0
    return [int(12000 * v / peak) for v in out]


def write_wav(path, data, rate=RATE):
    a = array.array("h", data)
    if sys.byteorder == "big":
        a.byteswap()
    raw = a.tobytes()
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(raw)) + b"WAVEfmt "
                + struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16)
                + b"data" + struct.pack("<I", len(raw)) + raw)


def normalised(a, b):
    ab = sum(x * y for x, y in zip(a, b))
    aa = sum(x * x for x in a)
    bb = sum(y * y for y in b)
    return ab / math.sqrt(aa * bb) if aa and bb else 0.0


def best_lag(reference, heard, max_lag, step=8):
    """The lag (samples) at which `heard` best matches `reference`, searched on every step-th
    sample first and then sample by sample around the best coarse lag."""
    ref = reference[::step]
    got = heard[::step]
    coarse = max(range(0, max_lag // step),
                 key=lambda k: normalised(ref, got[k:k + len(ref)]))
    fine = range(max(0, coarse * step - step), coarse * step + step + 1)
    return max(fine, key=lambda k: normalised(reference, heard[k:k + len(reference)]))


def match_pieces(reference, heard, max_lag, piece=3200, slip=160):
    """The lag of the whole reference within what was heard, and the correlation of each piece
    of it (400 ms: one syllable of `voice`) at its own best lag within `slip` samples of that:
    a jitter buffer may move the voice by a frame or two between syllables, and each syllable
    must still come through."""
    lag = best_lag(reference, heard, max_lag)
    scores = []
    for at in range(0, len(reference) - piece + 1, piece):
        ref = reference[at:at + piece]
        lo = max(0, lag + at - slip)
        scores.append(max(normalised(ref, heard[k:k + piece])
                          for k in range(lo, lag + at + slip + 1)))
    return lag, scores
