#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/syscfg/store.h"
#include "platform/syscfg/syscfg.h"

namespace {

namespace fs = std::filesystem;
using KV = std::vector<std::pair<std::string, std::string>>;

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Each test gets a folder of its own with the database and the defaults file in it.
class Store : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/syscfg-test-XXXXXX";
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        use(dir_ / "store.db", dir_ / "defaults");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void use(const fs::path& db, const fs::path& defaults) {
        db_ = db;
        ::setenv("SYSCFG_DB", db.c_str(), 1);
        ::setenv("SYSCFG_DEFAULTS", defaults.c_str(), 1);
    }
    void defaults(const std::string& text) { write_file(dir_ / "defaults", text); }
    static KV all() {
        KV kv;
        EXPECT_EQ(syscfg::list(kv), syscfg::Status::ok);
        return kv;
    }
    // Runs fn in a child process; returns its exit status (or -1 when it did not exit).
    template <class Fn>
    static int in_child(Fn fn) {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(fn());
        int st = 0;
        ::waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    fs::path dir_;
    fs::path db_;
};

TEST_F(Store, SetGetUnset) {
    EXPECT_EQ(getsyscfg("A"), std::nullopt);
    EXPECT_EQ(setsyscfg("A", "1"), 0);
    EXPECT_EQ(getsyscfg("A"), "1");
    EXPECT_EQ(setsyscfg("A", "two"), 0);
    EXPECT_EQ(getsyscfg("A"), "two");
    EXPECT_EQ(unsetsyscfg("A"), 0);
    EXPECT_EQ(getsyscfg("A"), std::nullopt);
    EXPECT_EQ(unsetsyscfg("A"), 0) << "unset of a key without value succeeds";
    EXPECT_EQ(unsetsyscfg("never-set"), 0);
}

TEST_F(Store, KeysAndValuesAreKeptExactly) {
    const KV cases = {
        {"key", "lower"},
        {"KEY", "upper"},
        {"Key", "mixed"},
        {"with space", "inner  blanks\tkept"},
        {"eq", "a=b=c"},
        {"empty", ""},
        {"quote'; DROP TABLE config; --", "x"},
        {"utf8", "\xc3\xa4\xe2\x82\xac"},
        {"a#b", "#not a comment"},
    };
    for (const auto& [k, v] : cases) ASSERT_EQ(setsyscfg(k, v), 0) << k;
    for (const auto& [k, v] : cases) EXPECT_EQ(getsyscfg(k), v) << k;
    EXPECT_EQ(all().size(), cases.size());
}

// What a KEY=VALUE line cannot carry is refused, with a message that names the key.
TEST_F(Store, RefusesEntriesThatCannotBeStored) {
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"", "v"},
        {"a=b", "v"},
        {"a\nb", "v"},
        {"a\rb", "v"},
        {"@version", "v"},
        {"@eth0_ip", "v"},
        {"@x", "v"},
        {"#k", "v"},
        {" k", "v"},
        {"k\t", "v"},
        {"\xEF\xBB\xBFk", "v"},
        {"kv1", "line1\nline2"},
        {"kv2", "a\rb"},
        {"kv3", " lead"},
        {"kv4", "trail\t"},
    };
    for (const auto& [k, v] : bad) {
        SCOPED_TRACE(k + "=" + v);
        testing::internal::CaptureStderr();
        EXPECT_EQ(setsyscfg(k, v), -1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err, "") << "a message says why";
        if (k.starts_with("kv")) {
            EXPECT_NE(err.find("\"" + k + "\""), std::string::npos) << err;
        }
        EXPECT_EQ(syscfg::set_many({{k, v, 1}}), syscfg::Status::invalid);
    }
    EXPECT_TRUE(all().empty());
}

TEST_F(Store, DefaultsFillTheStoreOnFirstUseOnly) {
    defaults("# factory\n\nA = 1\nB=x=y\nbroken line\nA=2\n@version=bad\n  C  =  spaced value \n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(getsyscfg("A"), "2") << "a later line wins";
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find((dir_ / "defaults").string() + ":5"), std::string::npos) << err;
    EXPECT_NE(err.find("@version"), std::string::npos) << err;
    EXPECT_EQ(all(), (KV{{"A", "2"}, {"B", "x=y"}, {"C", "spaced value"}}));
    EXPECT_NE(getsyscfg("@version"), "bad");

    // Changes stay: another process that opens the store does not bring the defaults back.
    ASSERT_EQ(setsyscfg("A", "changed"), 0);
    ASSERT_EQ(unsetsyscfg("B"), 0);
    const int rc = in_child([] {
        if (getsyscfg("A") != "changed") return 1;
        if (getsyscfg("B")) return 2;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(Store, MissingDefaultsFileMeansEmptyStore) {
    EXPECT_EQ(setsyscfg("A", "1"), 0);
    EXPECT_EQ(all(), (KV{{"A", "1"}}));
    EXPECT_EQ(syscfg_reset(), 0);
    EXPECT_TRUE(all().empty());
}

TEST_F(Store, ResetRestoresTheFactoryFile) {
    defaults("A=1\nB=2\n");
    EXPECT_EQ(getsyscfg("A"), "1");
    ASSERT_EQ(setsyscfg("A", "changed"), 0);
    ASSERT_EQ(unsetsyscfg("B"), 0);
    ASSERT_EQ(setsyscfg("EXTRA", "x"), 0);
    // The factory file may have changed since first use; reset takes what it says now.
    defaults("A=1\nB=2\nNEW=3\n");
    EXPECT_EQ(syscfg_reset(), 0);
    EXPECT_EQ(all(), (KV{{"A", "1"}, {"B", "2"}, {"NEW", "3"}}));
}

TEST_F(Store, ResetWithUnreadableDefaultsChangesNothing) {
    ASSERT_EQ(setsyscfg("KEEP", "me"), 0);
    fs::create_directory(dir_ / "defaults");  // readable by open(), not by read()
    testing::internal::CaptureStderr();
    EXPECT_EQ(syscfg_reset(), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find((dir_ / "defaults").string()), std::string::npos) << err;
    EXPECT_EQ(getsyscfg("KEEP"), "me");
}

// The store holds passwords and keys: the database and its log files are readable by their owner
// only, whatever the umask.
TEST_F(Store, CreatesTheDatabaseFolderAndAPrivateFile) {
    const fs::path db = dir_ / "var" / "lib" / "syscfg" / "syscfg.db";
    use(db, dir_ / "defaults");
    const mode_t old_mask = ::umask(0);
    const int rc = setsyscfg("A", "1");
    ::umask(old_mask);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(getsyscfg("A"), "1");
    for (const char* suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        struct stat st {};
        ASSERT_EQ(::stat((db.string() + suffix).c_str(), &st), 0) << "the connection is open";
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    struct stat st {};
    ASSERT_EQ(::stat(db.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(Store, FolderThatCannotBeCreatedIsReported) {
    write_file(dir_ / "plainfile", "x");
    const fs::path db = dir_ / "plainfile" / "sub" / "syscfg.db";
    use(db, dir_ / "defaults");
    testing::internal::CaptureStderr();
    EXPECT_EQ(setsyscfg("A", "1"), -1);
    EXPECT_EQ(getsyscfg("A"), std::nullopt);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(db.string()), std::string::npos) << err;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The files a reset set aside next to db.
std::vector<fs::path> set_aside(const fs::path& db) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(db.parent_path()))
        if (e.path().filename().string().starts_with(db.filename().string() + ".damaged-"))
            out.push_back(e.path());
    return out;
}

// Overwrites everything after the file header, in the main file and the write-ahead log.
void damage_after_header(const fs::path& db) {
    for (const char* suffix : {"", "-wal"}) {
        const fs::path p = db.string() + suffix;
        if (!fs::exists(p)) continue;
        std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
        const auto size = fs::file_size(p);
        f.seekp(100);
        for (uintmax_t i = 100; i < size; ++i) f.put(static_cast<char>(0xA5));
    }
}

// A database file that is damaged: the store answers nothing, refuses writes and says which file
// is at fault. A factory reset sets the file aside under a name that says so, says where, and
// starts again from the factory defaults.
TEST_F(Store, ResetSetsADamagedDatabaseAside) {
    std::string garbage(8192, '\0');
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919u) >> 3);
    std::string bad_pages = std::string("SQLite format 3", 16) + garbage;

    // A sound store whose third page (part of the keys) is overwritten: the header still reads.
    use(dir_ / "seed.db", dir_ / "defaults");
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(setsyscfg("K" + std::to_string(i), std::string(100, 'v')), 0);
    syscfg_close();
    std::string inner_damage = read_file(dir_ / "seed.db");
    ASSERT_GT(inner_damage.size(), 4u * 4096);
    std::fill_n(inner_damage.begin() + 2 * 4096, 4096, '\xa5');

    defaults("A=factory\n");
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"text file", "this is not a database\n"},
        {"random bytes", garbage},
        {"sqlite header over garbage", bad_pages},
        {"damaged page inside", inner_damage},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        const fs::path folder = dir_ / name;
        fs::create_directory(folder);
        const fs::path db = folder / "store.db";
        write_file(db, content);
        use(db, dir_ / "defaults");
        testing::internal::CaptureStderr();
        for (int i = 0; i < 200; ++i) (void)getsyscfg("K" + std::to_string(i));
        EXPECT_EQ(setsyscfg("K0", "1"), -1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(db.string()), std::string::npos) << err;
        EXPECT_NE(err.find("corrupt"), std::string::npos) << err;

        testing::internal::CaptureStderr();
        EXPECT_EQ(syscfg_reset(), 0);
        err = testing::internal::GetCapturedStderr();
        const auto aside = set_aside(db);
        ASSERT_EQ(aside.size(), 1u) << err;
        EXPECT_EQ(read_file(aside[0]), content) << "the damaged file is kept as it was";
        EXPECT_NE(err.find("\"" + aside[0].string() + "\""), std::string::npos) << err;
        EXPECT_EQ(all(), (KV{{"A", "factory"}}));
        EXPECT_EQ(setsyscfg("B", "1"), 0);
        EXPECT_EQ(getsyscfg("B"), "1");
    }
}

// A process that has the store open while another one resets a damaged file goes over to the
// new file: it neither answers from the old one nor writes into it.
TEST_F(Store, ReaderFollowsAResetOfADamagedFile) {
    defaults("A=factory\n");
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(setsyscfg("K" + std::to_string(i), std::string(100, 'v')), 0);
    ASSERT_EQ(getsyscfg("K0"), std::string(100, 'v'));  // this process's connection stays open
    damage_after_header(db_);
    testing::internal::CaptureStderr();
    EXPECT_EQ(in_child([] { return syscfg_reset() == 0 ? 0 : 1; }), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(set_aside(db_).size(), 1u) << err;

    EXPECT_EQ(getsyscfg("K0"), std::nullopt);
    EXPECT_EQ(getsyscfg("A"), "factory");
    EXPECT_EQ(setsyscfg("NEW", "1"), 0);
    EXPECT_EQ(in_child([] { return getsyscfg("NEW") == "1" ? 0 : 1; }), 0);
}

// Damage while this process has the store open: what it still reads from its cache is the
// value it stored, never something else; whatever fails says which file; a process that opens the
// store afresh is refused with a message that names the file.
TEST_F(Store, DamageAfterOpeningIsReportedNotCrashed) {
    const std::string value(100, 'v');
    for (int i = 0; i < 200; ++i) ASSERT_EQ(setsyscfg("K" + std::to_string(i), value), 0);
    damage_after_header(db_);
    testing::internal::CaptureStderr();
    int failed = 0;
    for (int i = 0; i < 200; ++i) {
        const auto got = getsyscfg("K" + std::to_string(i));
        if (!got) ++failed;
        EXPECT_TRUE(!got || *got == value) << i;
    }
    if (setsyscfg("K0", "new") != 0) ++failed;
    std::string err = testing::internal::GetCapturedStderr();
    if (failed > 0) {
        EXPECT_NE(err.find(db_.string()), std::string::npos) << err;
    }

    testing::internal::CaptureStderr();
    const int rc = in_child([] {
        if (getsyscfg("K1")) return 1;
        if (setsyscfg("K1", "new") == 0) return 2;
        return 0;
    });
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0);
    EXPECT_NE(err.find(db_.string()), std::string::npos) << err;
}

TEST_F(Store, SystemValuesAreAnsweredNotStored) {
    const auto version = getsyscfg("@version");
    ASSERT_TRUE(version.has_value());
    EXPECT_FALSE(version->empty());

    EXPECT_EQ(getsyscfg("@nosuchif0_ip"), std::nullopt);
    EXPECT_EQ(getsyscfg("@"), std::nullopt);
    EXPECT_EQ(getsyscfg("@_ip"), std::nullopt);
    EXPECT_EQ(getsyscfg("@lo"), std::nullopt);

    // The loopback address, read here the other way (ioctl) as the expectation.
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    const bool has = ::ioctl(s, SIOCGIFADDR, &req) == 0;
    ::close(s);
    if (has) {
        sockaddr_in sin;
        std::memcpy(&sin, &req.ifr_addr, sizeof sin);
        EXPECT_EQ(getsyscfg("@lo_ip"), std::string(inet_ntoa(sin.sin_addr)));
    } else {
        EXPECT_EQ(getsyscfg("@lo_ip"), std::nullopt);
    }
    EXPECT_TRUE(all().empty()) << "nothing was written by reading system values";
}

// A value is kept once setsyscfg returns: a process that dies right after still leaves it. (That
// a power loss keeps it too is shown by the Durability test, which watches the syncs.)
TEST_F(Store, ValueSurvivesTheWriterDying) {
    ASSERT_EQ(setsyscfg("before", "1"), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (setsyscfg("from-child", "kept") != 0) ::_exit(1);
        ::kill(::getpid(), SIGKILL);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(getsyscfg("from-child"), "kept");
}

// A child after fork has its own connection; the parent's keeps working afterwards.
TEST_F(Store, ForkedChildUsesItsOwnConnection) {
    ASSERT_EQ(setsyscfg("parent", "1"), 0);  // the parent's connection is open now
    const int rc = in_child([] {
        if (getsyscfg("parent") != "1") return 1;
        for (int i = 0; i < 50; ++i)
            if (setsyscfg("child" + std::to_string(i), std::to_string(i)) != 0) return 2;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(getsyscfg("child49"), "49");
    EXPECT_EQ(setsyscfg("parent", "2"), 0);
    EXPECT_EQ(getsyscfg("parent"), "2");
}

TEST_F(Store, SetManyIsAllOrNothing) {
    std::vector<syscfg::KvEntry> entries = {{"A", "1", 1}, {"B", "2", 2}, {"A", "3", 3}};
    EXPECT_EQ(syscfg::set_many(entries), syscfg::Status::ok);
    EXPECT_EQ(all(), (KV{{"A", "3"}, {"B", "2"}}));

    entries = {{"C", "1", 1}, {"bad=key", "2", 2}};
    testing::internal::CaptureStderr();
    EXPECT_EQ(syscfg::set_many(entries), syscfg::Status::invalid);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("bad=key"), std::string::npos);
    EXPECT_EQ(getsyscfg("C"), std::nullopt);
}

}  // namespace
