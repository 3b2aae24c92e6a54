"""What the by-hand benchmark scripts share: their start inside the isolation, a process group that
ends every program a script started, a wait with a deadline, and a look at a listening socket."""

import os
import signal
import socket
import subprocess
import sys
import time


class Procs:
    """Starts programs in their own process groups and ends them all."""

    def __init__(self):
        self.procs = []

    def start(self, args, **kw):
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        p = subprocess.Popen([str(a) for a in args], start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def stop(self, p, timeout=10):
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        try:
            p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()

    def stop_all(self):
        for p in reversed(self.procs):
            self.stop(p)
        self.procs.clear()


def wait_for(predicate, timeout, what, interval=0.02):
    """Polls predicate until it gives a true value (returned); RuntimeError at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        v = predicate()
        if v:
            return v
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def start_isolated():
    """Makes a TERM end the script through its clean-up (which ends every process it started),
    and ends the script unless it runs inside tests/e2e/isolate.sh."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    if os.environ.get("GW_ISOLATED") != "1":
        sys.exit("run me inside tests/e2e/isolate.sh (as root): I need a private /tmp and "
                 "network namespace")


def listening(path):
    """Whether something accepts connections on the Unix stream socket at path."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
        return True
    except OSError:
        return False
    finally:
        s.close()
