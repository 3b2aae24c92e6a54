"""vub with a console line (no UI path): the words come on standard input. Several words in one
write are all taken at once, and at the end of input vub stays idle instead of spinning."""

import os
import subprocess
import time

from conftest import binary, log_file, needs_isolation, wait_for

pytestmark = needs_isolation


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def test_console_words_at_once_and_idle_at_end_of_input(procs, tmp_path):
    (tmp_path / "defaults").write_text("")
    env = dict(os.environ)
    env["SYSCFG_DB"] = str(tmp_path / "syscfg.db")
    env["SYSCFG_DEFAULTS"] = str(tmp_path / "defaults")
    log = log_file(tmp_path / "vub.log")
    vub = procs.start([binary("vub", "vub"), "--no-ui", "--qd", "/tmp/qd0", "-s", "127.0.0.1:9",
                       "-u", "1001", "-e", "0"], env=env, stdin=subprocess.PIPE,
                      stdout=subprocess.DEVNULL, stderr=log)
    # Debug output on, then two more words, all in one write that is never followed by more
    # input: each is taken at once, not when a later write comes.
    os.write(vub.stdin.fileno(), b"SIP_DEBUG 1\nfirstword\nsecondword\n")

    def seen(text):
        log.seek(0)
        return text in log.read()

    wait_for(lambda: seen("receive ui: firstword ") and seen("receive ui: secondword "),
             timeout=10)
    assert vub.poll() is None
    # The end of input: a last word without a newline is still taken, then nothing more.
    os.write(vub.stdin.fileno(), b"lastword")
    vub.stdin.close()
    wait_for(lambda: seen("receive ui: lastword") and seen("end of console input"), timeout=10)
    before = cpu_ticks(vub.pid)
    time.sleep(2.0)  # measuring idleness: a loop spinning on the closed input shows here
    assert vub.poll() is None
    assert cpu_ticks(vub.pid) - before <= 5
    log.close()
