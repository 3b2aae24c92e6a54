"""Shared fixtures of the wire tests: where the built programs are, and a process group that
ends every process a test started."""

import os
import pathlib
import signal
import subprocess
import time

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("GW_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
BINARY_DIR = pathlib.Path(os.environ.get("GW_BINARY_DIR", SOURCE_DIR / "build"))
ISOLATED = os.environ.get("GW_ISOLATED") == "1"


def binary(*parts: str) -> pathlib.Path:
    """Path of a built program, relative to the build tree."""
    p = BINARY_DIR.joinpath(*parts)
    if not p.exists():
        pytest.fail(f"{p} is not built")
    return p


needs_isolation = pytest.mark.skipif(
    not ISOLATED, reason="needs a private /tmp and network namespace (run as root)")


class Procs:
    """Starts programs and ends them all when the test is over."""

    def __init__(self) -> None:
        self.procs: list[subprocess.Popen] = []

    def start(self, args, **kw) -> subprocess.Popen:
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        p = subprocess.Popen([str(a) for a in args], start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def stop_all(self) -> None:
        for p in self.procs:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.monotonic() + 5
        for p in self.procs:
            try:
                p.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()


@pytest.fixture
def procs():
    ps = Procs()
    yield ps
    ps.stop_all()


def wait_for(predicate, timeout: float = 10.0, interval: float = 0.02):
    """Polls predicate until it returns a true value or the deadline passes."""
    deadline = time.monotonic() + timeout
    while True:
        v = predicate()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {predicate}")
        time.sleep(interval)
