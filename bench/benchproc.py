"""What the by-hand benchmark scripts share: their start inside the isolation, a process group that
ends every program a script started, and, from the console's gateway module, a wait with a
deadline and a look at a listening socket."""

import os
import pathlib
import signal
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools" / "console"))
import gateway  # noqa: E402

listening = gateway.listening
wait_for = gateway.wait_until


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
        gateway.end_group(p, timeout)

    def stop_all(self):
        for p in reversed(self.procs):
            self.stop(p)
        self.procs.clear()


def start_isolated():
    """Makes a TERM end the script through its clean-up (which ends every process it started),
    and ends the script unless it runs inside tests/e2e/isolate.sh."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    if os.environ.get("GW_ISOLATED") != "1":
        sys.exit("run me inside tests/e2e/isolate.sh (as root): I need a private /tmp and "
                 "network namespace")
