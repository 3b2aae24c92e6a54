"""The operator's syscfg command and the store under several writing processes."""

import os
import signal
import sqlite3
import subprocess

import pytest

from conftest import binary, needs_isolation, wait_for

FACTORY = "# factory settings\n\nSIP_PORT = 5060\nGREETING=hello world\nURL=sip:a@b;x=y\nSIP_PORT=5061\n"


@pytest.fixture
def store(tmp_path):
    """Environment pointing the store at a fresh database and a factory file in tmp_path."""
    (tmp_path / "factory").write_text(FACTORY)
    env = dict(os.environ)
    env["SYSCFG_DB"] = str(tmp_path / "db" / "syscfg.db")
    env["SYSCFG_DEFAULTS"] = str(tmp_path / "factory")
    return env


def run(env, *args, stdin=None):
    return subprocess.run([str(binary("platform", "syscfg", "cmd", "syscfg")), *args],
                          env=env, input=stdin, capture_output=True, text=True, timeout=60)


def listing(env):
    r = run(env, "list")
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()


def test_subcommands(store):
    r = run(store, "--help")
    assert r.returncode == 0 and "import" in r.stdout

    assert listing(store) == ["GREETING=hello world", "SIP_PORT=5061", "URL=sip:a@b;x=y"]

    r = run(store, "get", "SIP_PORT")
    assert (r.returncode, r.stdout) == (0, "5061\n")

    assert run(store, "set", "NEW", "a = b").returncode == 0
    assert run(store, "get", "NEW").stdout == "a = b\n"
    assert run(store, "set", "new", "lower").returncode == 0
    assert run(store, "get", "NEW").stdout == "a = b\n", "keys are case-sensitive"

    assert run(store, "unset", "NEW").returncode == 0
    r = run(store, "get", "NEW")
    assert (r.returncode, r.stdout) == (1, "")
    assert run(store, "unset", "NEW").returncode == 0, "unset of an absent key is not an error"

    r = run(store, "get", "@version")
    assert r.returncode == 0 and r.stdout.strip()
    assert not any(line.startswith("@") for line in listing(store))

    r = run(store, "import", stdin="# comment\n\nA=1\n B = two words \nA=3\n")
    assert r.returncode == 0, r.stderr
    assert run(store, "get", "A").stdout == "3\n"
    assert run(store, "get", "B").stdout == "two words\n"


def test_import_from_file(store, tmp_path):
    f = tmp_path / "in.txt"
    f.write_text("X=1\r\nY=a=b\r\n")
    assert run(store, "import", str(f)).returncode == 0
    assert run(store, "get", "Y").stdout == "a=b\n"
    assert run(store, "import", "-", stdin="Z=9\n").returncode == 0
    assert run(store, "get", "Z").stdout == "9\n"


@pytest.mark.parametrize("args,stdin,needle", [
    ([], None, "usage"),
    (["frobnicate"], None, "frobnicate"),
    (["get"], None, "usage"),
    (["get", "a", "b"], None, "usage"),
    (["set", "K"], None, "usage"),
    (["set", "K", "v", "extra"], None, "usage"),
    (["unset"], None, "usage"),
    (["list", "x"], None, "usage"),
    (["reset", "x"], None, "usage"),
    (["import", "a", "b"], None, "usage"),
    (["set", "", "v"], None, "empty key"),
    (["set", "a=b", "v"], None, "'='"),
    (["set", "a\nb", "v"], None, "newline"),
    (["set", "@version", "v"], None, "@version"),
    (["unset", "@eth0_ip"], None, "@eth0_ip"),
    (["import", "/nonexistent/file"], None, "/nonexistent/file"),
    (["import"], "GOOD=1\nno equals sign\n=v\n", "<stdin>:2"),
])
def test_usage_and_input_errors(store, args, stdin, needle):
    before = listing(store)
    r = run(store, *args, stdin=stdin)
    assert r.returncode == 2, (r.stdout, r.stderr)
    assert needle in r.stderr, r.stderr
    assert listing(store) == before, "a refused command changes nothing"


def test_reset_restores_the_factory_file(store):
    assert run(store, "set", "SIP_PORT", "9999").returncode == 0
    assert run(store, "unset", "GREETING").returncode == 0
    assert run(store, "set", "EXTRA", "1").returncode == 0
    assert run(store, "reset").returncode == 0
    assert listing(store) == ["GREETING=hello world", "SIP_PORT=5061", "URL=sip:a@b;x=y"]


@pytest.mark.parametrize("content", [b"not a database at all\n", b"SQLite format 3\0" + bytes(range(256)) * 32])
def test_corrupt_database_is_set_aside_by_reset(store, content):
    """A damaged store refuses get, set and list and says which file is at fault; a factory
    reset sets the file aside under a name that says so, says where, and restores the defaults."""
    db = store["SYSCFG_DB"]
    os.makedirs(os.path.dirname(db), exist_ok=True)
    with open(db, "wb") as f:
        f.write(content)
    for args in (["get", "A"], ["set", "A", "1"], ["list"]):
        r = run(store, *args)
        assert r.returncode == 2, (args, r.stderr)
        assert db in r.stderr and "corrupt" in r.stderr, r.stderr

    r = run(store, "reset")
    assert r.returncode == 0, r.stderr
    aside = [n for n in os.listdir(os.path.dirname(db)) if n.startswith("syscfg.db.damaged-")]
    assert len(aside) == 1, os.listdir(os.path.dirname(db))
    path = os.path.join(os.path.dirname(db), aside[0])
    assert f'"{path}"' in r.stderr, r.stderr
    with open(path, "rb") as f:
        assert f.read() == content
    assert listing(store) == ["GREETING=hello world", "SIP_PORT=5061", "URL=sip:a@b;x=y"]


def test_unopenable_database(store, tmp_path):
    (tmp_path / "file").write_text("x")
    store["SYSCFG_DB"] = str(tmp_path / "file" / "sub" / "syscfg.db")
    r = run(store, "set", "A", "1")
    assert r.returncode == 2
    assert store["SYSCFG_DB"] in r.stderr


def test_concurrent_writers_lose_nothing(store):
    """8 processes each set 150 keys (twice each) at once; then every key has its last value.

    Every write is its own durable transaction and a writer waits for the store at most the
    store's busy time-out; the load is kept well inside what a slow, busy machine commits in
    that time, so that the test shows lost writes and never the speed of the disk."""
    writer = binary("tests", "syscfg", "syscfg_writer")
    n = 150
    # The store does not exist yet: all of them create it at once, and the factory values of
    # keys they write must not come back over their writes.
    with open(store["SYSCFG_DEFAULTS"], "a") as f:
        f.write("".join(f"w{p}.{i}=factory\n" for p in range(8) for i in (0, n // 2, n - 1)))
    procs = [subprocess.Popen([str(writer), f"w{p}.", str(n)], env=store,
                              stderr=subprocess.PIPE, text=True) for p in range(8)]
    # Meanwhile, commands import batches of their own keys.
    importers = [subprocess.Popen([str(binary("platform", "syscfg", "cmd", "syscfg")), "import"],
                                  env=store, stdin=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True) for _ in range(4)]
    for i, p in enumerate(importers):
        p.stdin.write("".join(f"imp{i}.{k}=v{k}\n" for k in range(500)))
        p.stdin.close()
    for p in procs + importers:
        assert p.wait(timeout=300) == 0, p.stderr.read()

    got = dict(line.split("=", 1) for line in listing(store))
    for p in range(8):
        for i in range(n):
            assert got.get(f"w{p}.{i}") == f"final-{i}", (p, i)
    for i in range(4):
        for k in range(500):
            assert got.get(f"imp{i}.{k}") == f"v{k}"
    assert len(got) == 8 * n + 4 * 500 + 3


def wal_size(env):
    try:
        return os.path.getsize(env["SYSCFG_DB"] + "-wal")
    except FileNotFoundError:
        return 0


@pytest.mark.parametrize("other_connection", [False, True], ids=["alone", "beside-a-long-lived-reader"])
def test_short_lived_writers_keep_the_log_short(store, other_connection):
    """1000 `syscfg set` processes in a row leave the write-ahead log under 1 MB, also while
    another program keeps its connection open (as the daemons do)."""
    assert run(store, "set", "K", "start").returncode == 0
    holder = sqlite3.connect(store["SYSCFG_DB"]) if other_connection else None
    try:
        if holder:
            assert holder.execute("SELECT value FROM config WHERE key = 'K'").fetchone() == ("start",)
        for i in range(1000):
            r = run(store, "set", f"K{i % 50}", f"value {i}")
            assert r.returncode == 0, r.stderr
        assert wal_size(store) < 1 << 20, wal_size(store)
        assert run(store, "get", "K49").stdout == "value 999\n"
    finally:
        if holder:
            holder.close()


def test_reads_do_not_wait_for_a_writer(store):
    """While another process holds the write lock, `get` and `list` answer at once with the
    committed values."""
    assert run(store, "set", "K", "committed").returncode == 0
    writer = sqlite3.connect(store["SYSCFG_DB"], isolation_level=None)
    try:
        writer.execute("BEGIN IMMEDIATE")
        writer.execute("UPDATE config SET value = 'uncommitted' WHERE key = 'K'")
        # A read that waited for the writer would give up after the store's busy time-out (30 s)
        # with exit status 2.
        r = run(store, "get", "K")
        assert (r.returncode, r.stdout, r.stderr) == (0, "committed\n", "")
        r = run(store, "list")
        assert r.returncode == 0 and "K=committed" in r.stdout.splitlines(), r.stderr
        writer.execute("COMMIT")
        assert run(store, "get", "K").stdout == "uncommitted\n"
    finally:
        writer.close()


needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for a read-only mount")


def run_read_only(env, *args):
    """syscfg with the store's folder mounted read-only (in a mount namespace of its own)."""
    folder = os.path.dirname(env["SYSCFG_DB"])
    script = 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"'
    return subprocess.run(["unshare", "-m", "sh", "-c", script, folder,
                           str(binary("platform", "syscfg", "cmd", "syscfg")), *args],
                          env=env, capture_output=True, text=True, timeout=60)


@needs_root
def test_read_only_store_without_log_files(store):
    """A store on a read-only file system, closed cleanly (no -wal, no -shm), can be read."""
    assert run(store, "set", "A", "1").returncode == 0
    db = store["SYSCFG_DB"]
    assert not os.path.exists(db + "-wal") and not os.path.exists(db + "-shm")
    r = run_read_only(store, "get", "A")
    assert (r.returncode, r.stdout, r.stderr) == (0, "1\n", "")
    r = run_read_only(store, "list")
    assert r.returncode == 0 and "A=1" in r.stdout.splitlines(), r.stderr
    r = run_read_only(store, "set", "A", "2")
    assert r.returncode == 2 and db in r.stderr and "readonly" in r.stderr, r.stderr
    assert run(store, "get", "A").stdout == "1\n"


@needs_root
def test_read_only_view_of_a_store_in_use(store):
    """A read-only view of a store that a writer has open reads the values still in its log."""
    assert run(store, "set", "A", "1").returncode == 0
    writer = sqlite3.connect(store["SYSCFG_DB"], isolation_level=None)
    try:
        writer.execute("PRAGMA wal_autocheckpoint=0")
        writer.execute("UPDATE config SET value = 'in the log' WHERE key = 'A'")
        assert os.path.getsize(store["SYSCFG_DB"] + "-wal") > 0
        r = run_read_only(store, "get", "A")
        assert (r.returncode, r.stdout, r.stderr) == (0, "in the log\n", "")
    finally:
        writer.close()


@pytest.fixture
def small_disk(store, procs, tmp_path):
    """The store on a 1 MB file system of its own: a tmpfs in a mount namespace that a holder
    process keeps. Gives a function that runs syscfg in that namespace."""
    folder = tmp_path / "disk"
    folder.mkdir()
    holder = procs.start(["unshare", "-m", "--propagation", "private", "sh", "-c",
                          'mount -t tmpfs -o size=1m tmpfs "$0" && echo ready && exec sleep 600',
                          str(folder)], text=True)
    assert holder.stdout.readline() == "ready\n", holder.stderr.read()
    store["SYSCFG_DB"] = str(folder / "syscfg.db")
    syscfg = str(binary("platform", "syscfg", "cmd", "syscfg"))

    def run_on_disk(*args):
        return subprocess.run(["nsenter", "-t", str(holder.pid), "-m", syscfg, *args],
                              env=store, capture_output=True, text=True, timeout=60)
    return run_on_disk


def fill_the_disk(run_on_disk):
    """Sets ever smaller values until not even a short one fits."""
    n = 0
    for size in (60000, 4000, 300, 10):
        for _ in range(100):
            r = run_on_disk("set", f"BIG{n}", "v" * size)
            if r.returncode != 0:
                assert r.returncode == 2 and "full" in r.stderr, r.stderr
                break
            n += 1
        else:
            pytest.fail("the disk never filled")
    assert n > 10
    return n


@needs_root
@pytest.mark.parametrize("mend", ["unset", "reset"])
def test_a_store_that_filled_its_disk_can_be_mended(small_disk, mend):
    run_on_disk = small_disk
    assert run_on_disk("set", "SMALL", "x").returncode == 0
    fill_the_disk(run_on_disk)
    r = run_on_disk("set", "ONE_MORE", "x")
    assert r.returncode == 2 and "full" in r.stderr, r.stderr

    r = run_on_disk("get", "SMALL")
    assert (r.returncode, r.stdout) == (0, "x\n"), r.stderr
    if mend == "unset":
        r = run_on_disk("unset", "BIG0")
        assert r.returncode == 0, r.stderr
        assert run_on_disk("get", "BIG0").returncode == 1
        assert run_on_disk("get", "SMALL").stdout == "x\n"
    else:
        r = run_on_disk("reset")
        assert r.returncode == 0, r.stderr
        r = run_on_disk("list")
        assert r.stdout.splitlines() == ["GREETING=hello world", "SIP_PORT=5061", "URL=sip:a@b;x=y"]
    # The room given back is there for new values.
    assert run_on_disk("set", "AFTER", "1").returncode == 0
    assert run_on_disk("get", "AFTER").stdout == "1\n"


ROUND_TRIP = [
    ("PLAIN", "1"),
    ("with space", "inner  blanks"),
    ("TAB", "a\tb"),
    ("EQ", "a=b=c"),
    ("EMPTY", ""),
    ("a#b", "#not a comment"),
    ("URL", "sip:user@host;transport=udp"),
    ("UTF8", "\u00e4\u00f6\u00fc \u20ac"),
    ("QUOTES", "'\"; DROP TABLE config; --"),
    ("BACKSLASH", "C:\\dir\\n"),
    ("lower", "x"),
    ("LOWER", "y"),
    ("~", "~"),
]


def test_a_listing_imports_back(store, tmp_path):
    """What `list` prints, `import` reads back into the same keys and values."""
    for k, v in ROUND_TRIP:
        r = run(store, "set", k, v)
        assert r.returncode == 0, (k, r.stderr)
    r = subprocess.run([str(binary("platform", "syscfg", "cmd", "syscfg")), "list"], env=store,
                       capture_output=True, timeout=60)
    assert (r.returncode, r.stderr) == (0, b"")
    (tmp_path / "listing").write_bytes(r.stdout)

    other = dict(store, SYSCFG_DB=str(tmp_path / "other" / "syscfg.db"),
                 SYSCFG_DEFAULTS=str(tmp_path / "none"))
    r = run(other, "import", str(tmp_path / "listing"))
    assert r.returncode == 0, r.stderr
    for k, v in ROUND_TRIP:
        assert run(other, "get", k).stdout == v + "\n", k
    assert listing(other) == listing(store)


@pytest.mark.parametrize("key,value,needle", [
    ("#K", "v", "'#'"),
    (" K", "v", "blank"),
    ("K\t", "v", "blank"),
    ("\ufeffK", "v", "byte order mark"),
    ("K", " v", "blank"),
    ("K", "v ", "blank"),
    ("K", "a\nb", "newline"),
    ("K", "a\rb", "newline"),
    ("K", "ends with a line break\n", "newline"),
])
def test_set_refuses_what_a_listing_cannot_carry(store, key, value, needle):
    before = listing(store)
    r = run(store, "set", key, value)
    assert r.returncode == 2 and needle in r.stderr, r.stderr
    if key == "K":
        assert '"K"' in r.stderr, r.stderr
    assert listing(store) == before


@pytest.mark.parametrize("content", [
    b"\xef\xbb\xbfA=1\nB=two words\n",
    b"A=1\rB=two words\r",
    b"A=1\r\nB=two words\r\n",
    b"\xef\xbb\xbf# comment\r\nA=1\rB=two words",
], ids=["bom", "cr", "crlf", "bom-mixed"])
def test_import_takes_any_line_end_and_a_byte_order_mark(store, tmp_path, content):
    f = tmp_path / "in.txt"
    f.write_bytes(content)
    r = run(store, "import", str(f))
    assert r.returncode == 0, r.stderr
    assert listing(store) == ["A=1", "B=two words", "GREETING=hello world", "SIP_PORT=5061",
                              "URL=sip:a@b;x=y"]


def test_import_names_the_line_it_cannot_read(store, tmp_path):
    f = tmp_path / "in.txt"
    f.write_bytes(b"A=1\r\xef\xbb\xbfB=2\rno equals sign\r")
    before = listing(store)
    r = run(store, "import", str(f))
    assert r.returncode == 2
    assert f"{f}:2:" in r.stderr and f"{f}:3:" in r.stderr, r.stderr
    assert listing(store) == before


def test_list_warns_of_entries_that_will_not_import_back(store):
    """Entries stored before such entries were refused are listed as they are, with a warning."""
    assert run(store, "get", "SIP_PORT").returncode == 0
    db = sqlite3.connect(store["SYSCFG_DB"])
    with db:
        db.execute("INSERT INTO config VALUES ('OLD', 'line1\nline2')")
    db.close()
    r = run(store, "list")
    assert r.returncode == 0
    assert '"OLD"' in r.stderr and "newline" in r.stderr, r.stderr


@needs_isolation
def test_a_daemon_closes_its_connection_at_exit(store, procs, tmp_path):
    """qd reads the store at start and keeps its connection; when it quits, the connection is
    closed and the log checkpointed away (its exit path closes descriptors it did not open)."""
    assert run(store, "set", "X", "1").returncode == 0
    db = store["SYSCFG_DB"]
    assert not os.path.exists(db + "-wal")
    env = dict(store, HOME=str(tmp_path))
    p = procs.start([binary("qd", "main", "qd"), "--audio=dummy", f"--qddir={tmp_path}"], env=env)
    wait_for(lambda: os.path.exists(db + "-wal") and os.path.exists(tmp_path / "qd0"))
    p.send_signal(signal.SIGQUIT)
    assert p.wait(timeout=10) == 0, p.stderr.read()
    assert not os.path.exists(db + "-wal") and not os.path.exists(db + "-shm")
    assert run(store, "get", "X").stdout == "1\n"
