#!/usr/bin/env python3
"""Resident memory of vub with its accounts registered at kamailio, run by hand:

    tests/e2e/isolate.sh python3 bench/vub_rss.py [--build DIR] [--accounts N] [--settle S]

vub takes its configuration from the environment (--envcfg): one group, N accounts (30 by
default, the most a group holds) in multi-server mode (--mul-svr), so that every account
registers, not only the group's first. kamailio is the registrar, with digest and the password
"secret" for every user; it answers an OPTIONS to user@example.org with 200 once it holds a
binding for user. When every account is bound, the script reads VmRSS and VmHWM of vub from
/proc/PID/status, waits --settle seconds and reads them again. The same is measured with a
single account for comparison.

Everything runs in the private /tmp and network namespace isolate.sh gives (it refuses to run
outside one), traffic stays on loopback, every wait has a deadline and every process started
here is ended before the script returns.
"""

import argparse
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from benchproc import Procs, start_isolated, wait_for  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
KAM_PORT = 25060
VUB_PORT = 25080
KAM_MODULES = "/usr/lib/x86_64-linux-gnu/kamailio/modules/"
DOMAIN = "example.org"
FIRST_USER = 4000
MOST_ACCOUNTS = 30  # accounts one vub configuration holds

GOAL_RSS_KB = 8 * 1024  # resident memory with every account registered


# ---- the registrar ----

def kamailio_config():
    return f"""#!KAMAILIO
debug=1
log_stderror=yes
children=1
listen=udp:127.0.0.1:{KAM_PORT}
mpath="{KAM_MODULES}"
loadmodule "tm.so"
loadmodule "sl.so"
loadmodule "pv.so"
loadmodule "textops.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "auth.so"
modparam("usrloc", "db_mode", 0)
request_route {{
    if (is_method("REGISTER")) {{
        if (!pv_www_authenticate("$td", "secret", "0")) {{
            www_challenge("$td", "1");
            exit;
        }}
        consume_credentials();
        save("location");
        exit;
    }}
    if (is_method("OPTIONS")) {{
        if (lookup("location")) sl_send_reply("200", "Found");
        else sl_send_reply("404", "Not Found");
        exit;
    }}
    sl_send_reply("405", "Method Not Allowed");
}}
"""


def options_status(user):
    """Status kamailio gives an OPTIONS to user@DOMAIN: 200 with a binding, 404 without, 0 for
    no answer."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.settimeout(1.0)
    n = time.monotonic_ns()
    msg = (f"OPTIONS sip:{user}@{DOMAIN} SIP/2.0\r\n"
           f"Via: SIP/2.0/UDP 127.0.0.1:{port};branch=z9hG4bK{n}\r\n"
           f"Max-Forwards: 70\r\nFrom: <sip:probe@{DOMAIN}>;tag=p1\r\n"
           f"To: <sip:{user}@{DOMAIN}>\r\nCall-ID: probe{n}@127.0.0.1\r\n"
           "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n")
    try:
        s.sendto(msg.encode(), ("127.0.0.1", KAM_PORT))
        data = s.recv(65535).decode(errors="replace")
        return int(data.split(" ", 2)[1])
    except (OSError, ValueError, IndexError):
        return 0
    finally:
        s.close()


def start_kamailio(procs, work):
    cfg = work / "kamailio.cfg"
    cfg.write_text(kamailio_config())
    log = open(work / "kamailio.log", "w")
    kam = procs.start(["kamailio", "-f", cfg, "-DD", "-E", "-Y", work, "-w", work],
                      stdout=log, stderr=subprocess.STDOUT)
    log.close()
    wait_for(lambda: options_status("nobody") == 404 or kam.poll() is not None, 15,
             "kamailio to answer")
    if kam.poll() is not None:
        sys.exit(f"kamailio ended at start; see {work / 'kamailio.log'}")
    return kam


# ---- vub ----

def vub_env(work, accounts):
    env = dict(os.environ)
    env.update({"SYSCFG_DB": str(work / "syscfg.db"),
                "SYSCFG_DEFAULTS": str(work / "defaults"),
                "HOME": str(work),
                "SIP_GROUP_NUM": "1",
                "SIP_REGISTRAR": f"127.0.0.1:{KAM_PORT}",
                "SIP_LOCAL_PORT": str(VUB_PORT)})
    for i, user in enumerate(accounts):
        p = f"SIP_CONTACT{i}"
        env.update({f"{p}_GROUP": "0", f"{p}_DIAL_DIGITS": user, f"{p}_LOGIN": user,
                    f"{p}_PASSWD": "secret", f"{p}_SERVER": f"127.0.0.1:{KAM_PORT}",
                    f"{p}_HOME_DOMAIN": DOMAIN,
                    # long enough that no refresh falls in the measurement
                    f"{p}_EXPIRED": "3600"})
    return env


def status_kb(pid):
    """The kB figures of /proc/PID/status (VmRSS, VmHWM, RssAnon, RssFile ...)."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, rest = line.partition(":")
            parts = rest.split()
            if len(parts) == 2 and parts[1] == "kB":
                out[name] = int(parts[0])
    return out


def measure(args, procs, work, count):
    """Registers count accounts; vub's memory once they are bound and again --settle s later."""
    work.mkdir()
    kam = start_kamailio(procs, work)
    users = [str(FIRST_USER + i) for i in range(count)]
    log = open(work / "vub.log", "w")
    vub = procs.start([args.build / "vub" / "vub", "--envcfg", "--mul-svr"],
                      env=vub_env(work, users), stdout=log, stderr=subprocess.STDOUT, cwd=work)
    log.close()
    started = time.monotonic()
    bound = set()
    deadline = started + args.timeout
    while len(bound) < count and time.monotonic() < deadline and vub.poll() is None:
        for u in users:
            if u not in bound and options_status(u) == 200:
                bound.add(u)
        if len(bound) < count:
            time.sleep(0.2)
    took = time.monotonic() - started
    if vub.poll() is not None:
        sys.exit(f"vub ended with {vub.returncode}; see {work / 'vub.log'}")
    if len(bound) < count:
        print(f"only {len(bound)} of {count} accounts bound after {args.timeout:g} s; "
              f"unbound: {' '.join(u for u in users if u not in bound)}", file=sys.stderr)
    first = status_kb(vub.pid)
    time.sleep(args.settle)
    # still bound, and no account lost on the way
    still = sum(1 for u in users if options_status(u) == 200)
    later = status_kb(vub.pid)
    procs.stop(vub)
    procs.stop(kam)
    return {"accounts": count, "bound": len(bound), "still": still, "took": took,
            "first": first, "later": later}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", type=pathlib.Path,
                    default=pathlib.Path(os.environ.get("GW_BINARY_DIR", ROOT / "build")),
                    help="build tree with vub (default: $GW_BINARY_DIR, else build)")
    ap.add_argument("--accounts", type=int, default=MOST_ACCOUNTS,
                    help=f"accounts of the main run (default {MOST_ACCOUNTS})")
    ap.add_argument("--settle", type=float, default=5,
                    help="seconds between the two readings (default 5)")
    ap.add_argument("--timeout", type=float, default=60,
                    help="seconds to wait for the bindings (default 60)")
    ap.add_argument("--work", type=pathlib.Path,
                    help="folder for the logs, kept afterwards (default: a new folder in the "
                    "private /tmp, gone with it)")
    args = ap.parse_args()
    start_isolated()
    args.build = args.build.resolve()
    if not 1 <= args.accounts <= MOST_ACCOUNTS:
        sys.exit(f"--accounts: 1 to {MOST_ACCOUNTS}")
    if not (args.build / "vub" / "vub").exists():
        sys.exit(f"{args.build / 'vub' / 'vub'} is not built")
    if shutil.which("kamailio") is None:
        sys.exit("kamailio is not installed")
    if args.work:
        args.work = args.work.resolve()
        args.work.mkdir(parents=True, exist_ok=True)
    work = pathlib.Path(tempfile.mkdtemp(prefix="vubrss", dir=args.work))
    procs = Procs()
    try:
        runs = [measure(args, procs, work / f"accounts-{n}", n)
                for n in sorted({1, args.accounts})]
    finally:
        procs.stop_all()

    print()
    print(f"vub: {args.build / 'vub' / 'vub'}")
    print(f"{'accounts':>8} {'bound':>6} {'in s':>6}  {'reading':9} {'VmRSS kB':>9} "
          f"{'VmHWM kB':>9} {'RssAnon':>8} {'RssFile':>8}  goal")
    print("-" * 88)
    for r in runs:
        for when, st in (("at once", r["first"]), (f"+{args.settle:g} s", r["later"])):
            rss = st.get("VmRSS", 0)
            goal = ""
            if r["accounts"] == args.accounts and when != "at once":
                goal = f"< {GOAL_RSS_KB} kB " + ("met" if rss < GOAL_RSS_KB else "MISSED")
            bound = r["bound"] if when == "at once" else r["still"]
            print(f"{r['accounts']:>8} {bound:>6} {r['took']:>6.1f}  {when:9} {rss:>9} "
                  f"{st.get('VmHWM', 0):>9} {st.get('RssAnon', 0):>8} "
                  f"{st.get('RssFile', 0):>8}  {goal}")
    if len(runs) == 2:
        a, b = runs
        per = (b["later"].get("VmRSS", 0) - a["later"].get("VmRSS", 0)) / (b["accounts"] - 1)
        print(f"\nper account beyond the first: {per:.1f} kB resident")


if __name__ == "__main__":
    main()
