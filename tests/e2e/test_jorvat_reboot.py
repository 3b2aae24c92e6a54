"""jorvat's reboot schedule on a clock moved by faketime: the reboot program (REBOOT_PROG, a marker
script here) runs at the daily time, or once the interval has passed, and only once."""

import os
import subprocess
import time

import pytest

from conftest import binary, needs_isolation, qd_env, wait_for


def syscfg(env, *args):
    subprocess.run([str(binary("platform", "syscfg", "cmd", "syscfg")), *args], env=env,
                   check=True, capture_output=True, timeout=10)


@pytest.fixture
def start(procs, tmp_path):
    env = qd_env(tmp_path)
    env["IPIN_FIFO"] = str(tmp_path / "ipin")
    env["GPIO_DEV"] = str(tmp_path / "gpio")  # a plain file: opens, and its requests fail
    (tmp_path / "gpio").touch()
    env["TZ"] = "UTC"
    # faketime comes in by LD_PRELOAD, ahead of the sanitizer runtime of a sanitizer build.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                 "verify_asan_link_order=0"]))
    marker = tmp_path / "rebooted"
    script = tmp_path / "reboot"
    script.write_text(f'#!/bin/sh\necho "$0 $#" >> "{marker}"\n')
    script.chmod(0o755)
    env["REBOOT_PROG"] = str(script)

    def run(settings, fake):
        for k, v in settings.items():
            syscfg(env, "set", k, v)
        p = procs.start(["faketime", "-f", fake, binary("jorvat", "jorvat")], env=env)
        return p, marker
    return run


@needs_isolation
@pytest.mark.parametrize("settings,fake", [
    # Daily at 04:00: the first check comes 70 s after start, then every 25 s.
    ({"AUTO_REBOOT": "1"}, "@2026-12-28 03:59:30 x20"),
    ({"AUTO_REBOOT": "1", "REBOOT_TIME": "23:30"}, "@2026-12-28 23:29:00 x20"),
    # An interval of 30 minutes is raised to one hour.
    ({"AUTO_REBOOT": "1", "REBOOT_TIME": "30"}, "@2026-12-28 10:00:00 x1000"),
])
def test_the_reboot_program_runs_once_at_its_time(start, settings, fake):
    p, marker = start(settings, fake)
    wait_for(lambda: marker.exists(), timeout=30)
    time.sleep(4)  # further ticks would run it again
    lines = marker.read_text().splitlines()
    assert len(lines) == 1, lines
    assert lines[0].endswith(" 0")  # no argument beyond the program's name
    assert p.poll() is None  # jorvat goes on until the system stops it


@needs_isolation
def test_no_daily_reboot_before_the_time_or_while_the_clock_is_at_1970(start):
    p, marker = start({"AUTO_REBOOT": "1", "REBOOT_TIME": "00:01"}, "@1970-01-01 00:00:30 x20")
    time.sleep(8)  # 160 s of the fast clock: ticks at 70, 95, 120, 145 s, inside 00:01
    assert not marker.exists()
    assert p.poll() is None
