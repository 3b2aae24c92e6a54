// The configuration store on SQLite.
//
// One connection per process, opened on first use and kept until the process exits (or calls
// syscfg_close); a child process after fork opens its own (a connection must never be used by
// two processes). Closing the last connection checkpoints the write-ahead log into the database
// and removes it, so short-lived processes must close theirs: an exit handler does that. The
// database runs in WAL mode with full synchronisation, so a committed value survives a crash or
// power loss, and every write is its own IMMEDIATE transaction behind a busy time-out, so writers
// of several processes queue instead of failing or losing updates. Reads never wait for a
// writer: opening the store and reading it take no write lock (only the very first use, which
// creates the tables and fills in the factory defaults, writes). A spare file next to the
// database keeps a little room, so that a store that has filled its disk can still be read,
// emptied and reset.
#include "platform/syscfg/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/syscfg/dbfiles.h"
#include "platform/syscfg/syscfg.h"

namespace syscfg {
namespace {

constexpr const char* kDefaultDb = "/var/lib/syscfg/syscfg.db";
constexpr const char* kDefaultDefaults = "/etc/syscfg.defaults";
constexpr int kBusyTimeoutMs = 30000;

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}

struct StmtFree {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFree>;

struct Connection {
    sqlite3* db = nullptr;
    pid_t pid = 0;
    std::string path;
    dev_t dev = 0;  // the database file the connection has open
    ino_t ino = 0;
    Stmt get, put, del;
};

// The process's store state. Never destroyed: programs still read and write the store from exit
// handlers, after static objects would have been torn down.
struct State {
    std::mutex mutex;  // guards the rest
    Connection conn;
    std::string last_read_error;    // repeated read failures are reported once
    bool exit_hook = false;         // close_at_exit is registered and has not run yet
    bool reserve_given_up = false;  // this process used the spare room: it does not make it again
    // A connection inherited through fork: never used nor closed here, only kept in sight so that
    // its memory (the parent's) is not taken for a leak.
    sqlite3* inherited = nullptr;
};
State& state() {
    static State* s = new State;
    return *s;
}

void say(const std::string& msg) {
    std::fprintf(stderr, "syscfg: %s\n", msg.c_str());
}

// An error of the database file itself (as opposed to a busy store or a bad statement): the
// connection is dropped so that the next call opens the file again.
bool file_fault(int rc) {
    switch (rc & 0xff) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
        case SQLITE_READONLY:
        case SQLITE_FULL:
        case SQLITE_PERM:
            return true;
        default:
            return false;
    }
}

std::string describe(const std::string& path, int rc, const char* what) {
    std::string msg = "database \"" + path + "\": ";
    switch (rc & 0xff) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            msg += "the file is corrupt or not a configuration database (a reset sets it aside)";
            break;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            msg += "the store stayed locked by another process";
            break;
        default:
            msg += what;
            break;
    }
    msg += " (";
    msg += sqlite3_errstr(rc);
    msg += ")";
    return msg;
}

// Whether a failure came from a full file system.
bool out_of_space(sqlite3* db, int rc) {
    return (rc & 0xff) == SQLITE_FULL || (db && sqlite3_system_errno(db) == ENOSPC);
}

class Failure {
  public:
    Failure(int rc, std::string msg, bool no_space = false)
        : rc_(rc), msg_(std::move(msg)), no_space_(no_space) {}
    int rc() const { return rc_; }
    const std::string& message() const { return msg_; }
    bool no_space() const { return no_space_; }

  private:
    int rc_;
    std::string msg_;
    bool no_space_;
};

// Whether the file at the connection's path is still the one it has open (a reset may have set a
// damaged file aside and made a new one).
bool same_file(const Connection& c) {
    struct stat st {};
    return ::stat(c.path.c_str(), &st) == 0 && st.st_dev == c.dev && st.st_ino == c.ino;
}

void drop_connection() {
    Connection& c = state().conn;
    if (c.db && !same_file(c)) {
        // Closing removes the log files by name; those at the path now belong to another
        // database.
        int keep = 1;
        sqlite3_file_control(c.db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
    }
    c.get.reset();
    c.put.reset();
    c.del.reset();
    if (c.db) sqlite3_close_v2(c.db);
    c.db = nullptr;
}

// Closes this process's connection; one inherited through fork is left to its owner.
void close_own_connection() {
    Connection& c = state().conn;
    if (c.db && c.pid != ::getpid()) {
        state().inherited = c.db;
        c.get.release();
        c.put.release();
        c.del.release();
        c.db = nullptr;
    }
    drop_connection();
}

void close_at_exit() {
    State& s = state();
    // Another thread inside the store at exit: leave its connection alone.
    if (!s.mutex.try_lock()) return;
    s.exit_hook = false;  // a connection opened by a later exit handler registers again
    close_own_connection();
    s.mutex.unlock();
}

// Runs statement texts to completion. BUSY after the busy time-out is reported, not retried:
// retrying further would only hide a stuck writer.
int exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

Stmt prepare(sqlite3* db, const char* sql, int& rc) {
    sqlite3_stmt* s = nullptr;
    rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    return Stmt(s);
}

int bind_text(sqlite3_stmt* s, int i, std::string_view t) {
    return sqlite3_bind_text64(s, i, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Reads the factory-defaults file; a missing file means no defaults. Problems of single lines
// are reported (file and line) and those lines left out.
bool read_defaults(std::vector<KvEntry>& out, std::string& err) {
    const std::string path = defaults_path();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        err = "cannot read factory defaults \"" + path + "\": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            err = "cannot read factory defaults \"" + path + "\": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    KvText kv = parse_kv(text);
    for (const auto& p : kv.problems)
        say(path + ":" + std::to_string(p.line) + ": " + p.message + " (line ignored)");
    out = std::move(kv.entries);
    return true;
}

// Inside an open write transaction: replaces the stored keys by entries, in order.
int store_entries(sqlite3* db, const std::vector<KvEntry>& entries) {
    int rc = SQLITE_OK;
    Stmt put = prepare(db,
                       "INSERT INTO config(key, value) VALUES(?1, ?2) "
                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                       rc);
    if (rc != SQLITE_OK) return rc;
    for (const auto& e : entries) {
        sqlite3_reset(put.get());
        if ((rc = bind_text(put.get(), 1, e.key)) != SQLITE_OK) return rc;
        if ((rc = bind_text(put.get(), 2, e.value)) != SQLITE_OK) return rc;
        if ((rc = sqlite3_step(put.get())) != SQLITE_DONE) return rc;
    }
    return SQLITE_OK;
}

// Runs body inside BEGIN IMMEDIATE ... COMMIT; rolls back when body or the commit fails.
template <class Body>
int write_transaction(sqlite3* db, Body&& body) {
    int rc = exec(db, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return rc;
    rc = body();
    if (rc == SQLITE_OK) rc = exec(db, "COMMIT");
    if (rc != SQLITE_OK && !sqlite3_get_autocommit(db)) exec(db, "ROLLBACK");
    return rc;
}

// Whether the database is in WAL mode already (reading the mode takes no lock).
int journal_is_wal(sqlite3* db, bool& wal) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &raw, nullptr);
    Stmt q(raw);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(q.get());
    if (rc != SQLITE_ROW) return rc;
    const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 0));
    wal = mode && std::strcmp(mode, "wal") == 0;
    return SQLITE_OK;
}

int mark_seeded(sqlite3* db) {
    return exec(db, "INSERT OR REPLACE INTO meta(name, value) VALUES('seeded', '1')");
}

// Whether the tables exist and the factory defaults are in, found by reading only: a store in use
// is never locked for writing by a process that only opens it.
int store_is_ready(sqlite3* db, bool& ready) {
    ready = false;
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT 1 FROM meta WHERE name = 'seeded'", -1, &raw, nullptr);
    Stmt q(raw);
    if ((rc & 0xff) == SQLITE_ERROR) return SQLITE_OK;  // no tables yet
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(q.get());
    if (rc == SQLITE_ROW) ready = true;
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Tables, and the factory defaults when the store is new.
int prepare_store(sqlite3* db) {
    return write_transaction(db, [&]() -> int {
        int rc = exec(db,
                      "CREATE TABLE IF NOT EXISTS config("
                      "key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID;"
                      "CREATE TABLE IF NOT EXISTS meta("
                      "name TEXT PRIMARY KEY NOT NULL, value TEXT) WITHOUT ROWID;");
        if (rc != SQLITE_OK) return rc;
        Stmt q = prepare(db, "SELECT 1 FROM meta WHERE name = 'seeded'", rc);
        if (rc != SQLITE_OK) return rc;
        rc = sqlite3_step(q.get());
        if (rc == SQLITE_ROW) return SQLITE_OK;
        if (rc != SQLITE_DONE) return rc;
        std::vector<KvEntry> defaults;
        std::string err;
        if (!read_defaults(defaults, err)) {
            // The store works without them; the next process to open it tries again.
            say(err + "; store left without factory defaults");
            return SQLITE_OK;
        }
        if ((rc = store_entries(db, defaults)) != SQLITE_OK) return rc;
        return mark_seeded(db);
    });
}

// The connection of this process, opened when needed. Throws Failure.
Connection& connection() {
    Connection& c = state().conn;
    const std::string path = db_path();
    // Inherited through fork, it belongs to the parent: closing it here could disturb the
    // parent's locks, so the handle is abandoned.
    if (c.db && c.pid != ::getpid()) close_own_connection();
    if (c.db && (c.path != path || !same_file(c))) drop_connection();
    if (c.db) return c;

    std::string err;
    if (!make_parent_dirs(path, err)) throw Failure(SQLITE_CANTOPEN, err);

    if (!create_private_file(path, err)) throw Failure(SQLITE_CANTOPEN, err);

    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        throw Failure(rc, describe(path, rc, "cannot open"));
    }
    sqlite3_extended_result_codes(db, 1);
    const bool read_only = sqlite3_db_readonly(db, "main") == 1;
    if (read_only && !log_in_use(path)) {
        // A store on a read-only file system (or not ours to write) without a log: SQLite could
        // not make the log's index, so it is read as a file that nobody is changing.
        sqlite3_close_v2(db);
        db = nullptr;
        rc = sqlite3_open_v2(immutable_uri(path).c_str(), &db,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_close_v2(db);
            throw Failure(rc, describe(path, rc, "cannot open"));
        }
        sqlite3_extended_result_codes(db, 1);
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);

    // A new store is switched to WAL once (the mode is kept in the file). The switch needs the
    // file to itself for a moment; the busy handler covers other processes doing the same, a
    // short retry covers the rest.
    bool wal = false;
    rc = journal_is_wal(db, wal);
    // A new file gives back the room of removed values at once. The mode is fixed when the file
    // is first written (by the switch to WAL), so it is chosen before; older files keep theirs.
    if (rc == SQLITE_OK && !wal && !read_only) rc = exec(db, "PRAGMA auto_vacuum=FULL");
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    while (rc == SQLITE_OK && !wal && !read_only &&
           (rc = exec(db, "PRAGMA journal_mode=WAL")) != SQLITE_OK) {
        const int prim = rc & 0xff;
        if ((prim != SQLITE_BUSY && prim != SQLITE_LOCKED) ||
            std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (rc == SQLITE_OK) rc = exec(db, "PRAGMA synchronous=FULL");
    // Removed values are wiped from the pages that stay in use; pages that are given up are not
    // written over (that would need as much room again as the values took, which a full disk
    // does not have).
    if (rc == SQLITE_OK) rc = exec(db, "PRAGMA secure_delete=FAST");
    // The log is copied into the database every 100 pages and kept short after that, also while
    // other programs hold their connections open.
    if (rc == SQLITE_OK) rc = exec(db, "PRAGMA wal_autocheckpoint=100");
    if (rc == SQLITE_OK) rc = exec(db, "PRAGMA journal_size_limit=262144");
    bool ready = false;
    if (rc == SQLITE_OK) rc = store_is_ready(db, ready);
    if (rc == SQLITE_OK && !ready) rc = prepare_store(db);
    if (rc == SQLITE_OK && !read_only && !state().reserve_given_up) ensure_reserve(path);
    if (rc == SQLITE_OK) {
        c.get = prepare(db, "SELECT value FROM config WHERE key = ?1", rc);
        if (rc == SQLITE_OK)
            c.put = prepare(db,
                            "INSERT INTO config(key, value) VALUES(?1, ?2) "
                            "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                            rc);
        if (rc == SQLITE_OK) c.del = prepare(db, "DELETE FROM config WHERE key = ?1", rc);
    }
    if (rc != SQLITE_OK) {
        c.get.reset();
        c.put.reset();
        c.del.reset();
        const bool no_space = out_of_space(db, rc);
        sqlite3_close_v2(db);
        throw Failure(rc, describe(path, rc, "cannot be used"), no_space);
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        c.dev = st.st_dev;
        c.ino = st.st_ino;
    }
    c.db = db;
    c.pid = ::getpid();
    c.path = path;
    if (!state().exit_hook && std::atexit(close_at_exit) == 0) state().exit_hook = true;
    return c;
}

// A failed step on an open connection.
[[noreturn]] void fail(int rc, const char* what) {
    Connection& c = state().conn;
    const std::string msg = describe(c.path, rc, what);
    const bool no_space = out_of_space(c.db, rc);
    if (file_fault(rc)) drop_connection();
    throw Failure(rc, msg, no_space);
}

// Runs op; when it fails for want of space and the store's spare file is there, the spare file is
// given up and op runs once more. Operations that free space or only read use this, so that a
// store that has filled its disk can still be read, emptied and reset.
template <class Op>
auto with_spare_space(Op&& op) {
    return [op = std::forward<Op>(op)]() mutable {
        try {
            return op();
        } catch (const Failure& f) {
            if (!f.no_space() || !release_reserve(db_path())) throw;
            state().reserve_given_up = true;
            say("database \"" + db_path() + "\": the disk is full; its spare space is used");
            drop_connection();
            return op();
        }
    };
}

// Runs op under the lock, turning a Failure into a message and Status::error. Read failures that
// repeat the previous one are not printed again.
template <class Op>
Status guarded(bool is_read, Op&& op) {
    std::lock_guard lock(state().mutex);
    try {
        Status s = op();
        if (is_read) state().last_read_error.clear();
        return s;
    } catch (const Failure& f) {
        if (!is_read || f.message() != state().last_read_error) say(f.message());
        state().last_read_error = is_read ? f.message() : std::string();
        return Status::error;
    }
}

// A file that reset replaces: damaged, not a database, or not in the form this store makes
// (SQLITE_ERROR from statements that work on every sound store).
bool damaged(int rc) {
    const int prim = rc & 0xff;
    return prim == SQLITE_CORRUPT || prim == SQLITE_NOTADB || prim == SQLITE_ERROR;
}

// Inside a transaction: SQLITE_CORRUPT unless the whole file reads as sound.
int check_file(sqlite3* db) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &raw, nullptr);
    Stmt q(raw);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(q.get());
    if (rc != SQLITE_ROW) return rc;
    const auto* first = reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 0));
    return first && std::strcmp(first, "ok") == 0 ? SQLITE_OK : SQLITE_CORRUPT;
}

// Replaces the stored keys by the factory defaults. A damaged file gives a code that damaged()
// accepts; other failures of opening throw.
int reset_to(const std::vector<KvEntry>& defaults) {
    try {
        Connection& c = connection();
        return write_transaction(c.db, [&]() -> int {
            int r = check_file(c.db);
            if (r == SQLITE_OK) r = exec(c.db, "DELETE FROM config");
            if (r == SQLITE_OK) r = store_entries(c.db, defaults);
            if (r == SQLITE_OK) r = mark_seeded(c.db);
            return r;
        });
    } catch (const Failure& f) {
        if (damaged(f.rc())) return f.rc();
        throw;
    }
}

// Sets a damaged database aside and says where it went. Throws Failure when it cannot.
void set_aside_damaged_file() {
    drop_connection();
    const std::string path = db_path();
    std::string err;
    const std::string aside = move_damaged_aside(path, err);
    if (aside.empty()) throw Failure(SQLITE_CANTOPEN, err);
    say("database \"" + path + "\" is damaged: set aside as \"" + aside +
        "\"; starting again from the factory defaults");
}

Status refuse(std::string_view key, std::string_view why) {
    std::string shown;
    for (unsigned char c : key) shown += c < 0x20 ? '?' : static_cast<char>(c);
    say("cannot store key \"" + shown + "\": " + std::string(why));
    return Status::invalid;
}

}  // namespace

std::string db_path() {
    return env_or("SYSCFG_DB", kDefaultDb);
}
std::string defaults_path() {
    return env_or("SYSCFG_DEFAULTS", kDefaultDefaults);
}

Status get(std::string_view key, std::string& value) {
    if (!key.empty() && key.front() == '@') {
        auto v = system_value(key);
        if (!v) return Status::missing;
        value = std::move(*v);
        return Status::ok;
    }
    if (key.empty()) return Status::missing;
    return guarded(true, with_spare_space([&] {
                       Connection& c = connection();
                       sqlite3_stmt* s = c.get.get();
                       sqlite3_reset(s);
                       int rc = bind_text(s, 1, key);
                       if (rc != SQLITE_OK) fail(rc, "cannot be read");
                       rc = sqlite3_step(s);
                       if (rc == SQLITE_DONE) {
                           sqlite3_reset(s);
                           return Status::missing;
                       }
                       if (rc != SQLITE_ROW) {
                           sqlite3_reset(s);
                           fail(rc, "cannot be read");
                       }
                       const auto* text = static_cast<const char*>(sqlite3_column_blob(s, 0));
                       value.assign(text ? text : "",
                                    static_cast<size_t>(sqlite3_column_bytes(s, 0)));
                       sqlite3_reset(s);
                       return Status::ok;
                   }));
}

Status set(std::string_view key, std::string_view value) {
    if (const auto why = key_problem(key); !why.empty()) return refuse(key, why);
    if (const auto why = value_problem(value); !why.empty()) return refuse(key, why);
    return guarded(false, [&] {
        Connection& c = connection();
        const int rc = write_transaction(c.db, [&]() -> int {
            sqlite3_stmt* s = c.put.get();
            sqlite3_reset(s);
            int r = bind_text(s, 1, key);
            if (r == SQLITE_OK) r = bind_text(s, 2, value);
            if (r == SQLITE_OK) r = sqlite3_step(s);
            sqlite3_reset(s);
            return r == SQLITE_DONE ? SQLITE_OK : r;
        });
        if (rc != SQLITE_OK) fail(rc, "cannot be written");
        return Status::ok;
    });
}

Status unset(std::string_view key) {
    if (key.empty()) return Status::ok;
    if (key.front() == '@')
        return refuse(key, "keys beginning with '@' are read-only system values");
    return guarded(false, with_spare_space([&] {
                       Connection& c = connection();
                       const int rc = write_transaction(c.db, [&]() -> int {
                           sqlite3_stmt* s = c.del.get();
                           sqlite3_reset(s);
                           int r = bind_text(s, 1, key);
                           if (r == SQLITE_OK) r = sqlite3_step(s);
                           sqlite3_reset(s);
                           return r == SQLITE_DONE ? SQLITE_OK : r;
                       });
                       if (rc != SQLITE_OK) fail(rc, "cannot be written");
                       return Status::ok;
                   }));
}

Status reset() {
    return guarded(false, with_spare_space([&] {
                       std::vector<KvEntry> defaults;
                       std::string err;
                       if (!read_defaults(defaults, err))
                           throw Failure(SQLITE_CANTOPEN, err + "; store not reset");
                       // A connection of its own: what this process has cached must not hide
                       // damage.
                       drop_connection();
                       int rc = reset_to(defaults);
                       if (damaged(rc)) {
                           set_aside_damaged_file();
                           rc = reset_to(defaults);
                       }
                       if (rc != SQLITE_OK) fail(rc, "cannot be reset");
                       return Status::ok;
                   }));
}

Status list(std::vector<std::pair<std::string, std::string>>& out) {
    out.clear();
    return guarded(
        true, with_spare_space([&] {
            Connection& c = connection();
            int rc = SQLITE_OK;
            Stmt s = prepare(c.db, "SELECT key, value FROM config ORDER BY key", rc);
            if (rc != SQLITE_OK) fail(rc, "cannot be read");
            while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
                auto col = [&](int i) {
                    const auto* t = static_cast<const char*>(sqlite3_column_blob(s.get(), i));
                    return std::string(t ? t : "",
                                       static_cast<size_t>(sqlite3_column_bytes(s.get(), i)));
                };
                out.emplace_back(col(0), col(1));
            }
            if (rc != SQLITE_DONE) {
                s.reset();
                fail(rc, "cannot be read");
            }
            return Status::ok;
        }));
}

Status set_many(const std::vector<KvEntry>& entries) {
    for (const auto& e : entries) {
        if (const auto why = key_problem(e.key); !why.empty()) return refuse(e.key, why);
        if (const auto why = value_problem(e.value); !why.empty()) return refuse(e.key, why);
    }
    return guarded(false, [&] {
        Connection& c = connection();
        const int rc = write_transaction(c.db, [&] { return store_entries(c.db, entries); });
        if (rc != SQLITE_OK) fail(rc, "cannot be written");
        return Status::ok;
    });
}

}  // namespace syscfg

std::optional<std::string> getsyscfg(std::string_view key) {
    std::string v;
    if (syscfg::get(key, v) != syscfg::Status::ok) return std::nullopt;
    return v;
}

int setsyscfg(std::string_view key, std::string_view value) {
    return syscfg::set(key, value) == syscfg::Status::ok ? 0 : -1;
}

int unsetsyscfg(std::string_view key) {
    return syscfg::unset(key) == syscfg::Status::ok ? 0 : -1;
}

void syscfg_close() {
    std::lock_guard lock(syscfg::state().mutex);
    syscfg::close_own_connection();
}

int syscfg_reset() {
    return syscfg::reset() == syscfg::Status::ok ? 0 : -1;
}
