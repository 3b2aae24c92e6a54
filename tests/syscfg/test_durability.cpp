// A value is on the disk once setsyscfg returns: every file the store wrote has been synced by
// then. A process that dies does not show this (the kernel still writes its cached pages); a
// power loss would. So the test watches the store's files through an SQLite VFS that forwards to
// the default one and notes, per file, whether it was written since its last sync.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "platform/syscfg/store.h"
#include "platform/syscfg/syscfg.h"

namespace {

namespace fs = std::filesystem;

sqlite3_vfs* g_real = nullptr;
std::map<std::string, bool> g_unsynced;  // file name -> written since its last sync
std::map<std::string, int> g_syncs;

struct File {
    sqlite3_file base;
    sqlite3_file* real;
    std::string* name;
};

sqlite3_file* real(sqlite3_file* f) {
    return reinterpret_cast<File*>(f)->real;
}
const std::string& name_of(sqlite3_file* f) {
    return *reinterpret_cast<File*>(f)->name;
}

int x_close(sqlite3_file* f) {
    const int rc = real(f)->pMethods ? real(f)->pMethods->xClose(real(f)) : SQLITE_OK;
    delete reinterpret_cast<File*>(f)->name;
    return rc;
}
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
    return real(f)->pMethods->xRead(real(f), buf, n, off);
}
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
    g_unsynced[name_of(f)] = true;
    return real(f)->pMethods->xWrite(real(f), buf, n, off);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    g_unsynced[name_of(f)] = true;
    return real(f)->pMethods->xTruncate(real(f), size);
}
int x_sync(sqlite3_file* f, int flags) {
    const int rc = real(f)->pMethods->xSync(real(f), flags);
    if (rc == SQLITE_OK) {
        g_unsynced[name_of(f)] = false;
        ++g_syncs[name_of(f)];
    }
    return rc;
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
    return real(f)->pMethods->xFileSize(real(f), size);
}
int x_lock(sqlite3_file* f, int l) {
    return real(f)->pMethods->xLock(real(f), l);
}
int x_unlock(sqlite3_file* f, int l) {
    return real(f)->pMethods->xUnlock(real(f), l);
}
int x_check_reserved(sqlite3_file* f, int* out) {
    return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int x_sector_size(sqlite3_file* f) {
    return real(f)->pMethods->xSectorSize(real(f));
}
int x_device(sqlite3_file* f) {
    return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
int x_shm_map(sqlite3_file* f, int pg, int sz, int extend, void volatile** p) {
    return real(f)->pMethods->xShmMap(real(f), pg, sz, extend, p);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) {
    real(f)->pMethods->xShmBarrier(real(f));
}
int x_shm_unmap(sqlite3_file* f, int del) {
    return real(f)->pMethods->xShmUnmap(real(f), del);
}

// Version 2: no memory-mapped reads, so every change goes through xWrite.
const sqlite3_io_methods kMethods = {
    2,           x_close,   x_read,     x_write,          x_truncate,     x_sync,
    x_file_size, x_lock,    x_unlock,   x_check_reserved, x_file_control, x_sector_size,
    x_device,    x_shm_map, x_shm_lock, x_shm_barrier,    x_shm_unmap,    nullptr,
    nullptr,
};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* file = reinterpret_cast<File*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->name = new std::string(name ? name : "");
    const int rc = g_real->xOpen(g_real, name, file->real, flags, out_flags);
    file->base.pMethods = &kMethods;
    return rc;
}

sqlite3_vfs g_vfs;

class Durability : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "syscfg-sync-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        db_ = dir_ / "store.db";
        ::setenv("SYSCFG_DB", db_.c_str(), 1);
        ::setenv("SYSCFG_DEFAULTS", (dir_ / "none").c_str(), 1);
        syscfg_close();  // a connection from an earlier test used the plain VFS

        g_real = sqlite3_vfs_find(nullptr);
        ASSERT_NE(g_real, nullptr);
        g_vfs = *g_real;
        g_vfs.zName = "syscfg-sync-watch";
        g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
        g_vfs.xOpen = x_open;
        ASSERT_EQ(sqlite3_vfs_register(&g_vfs, 1), SQLITE_OK);
        g_unsynced.clear();
        g_syncs.clear();
    }
    void TearDown() override {
        syscfg_close();
        sqlite3_vfs_unregister(&g_vfs);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_, db_;
};

// Each of many writes of one long-lived connection (as a daemon keeps) is synced before the call
// returns; with synchronous=NORMAL or OFF the log would be left unsynced.
TEST_F(Durability, EveryWriteIsSyncedBeforeItReturns) {
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(setsyscfg("K" + std::to_string(i % 3), std::to_string(i)), 0);
        ASSERT_FALSE(g_unsynced.empty()) << "the store's files go through the watching VFS";
        for (const auto& [name, dirty] : g_unsynced) EXPECT_FALSE(dirty) << name;
    }
    EXPECT_GE(g_syncs[db_.string() + "-wal"], 20);

    const std::vector<syscfg::KvEntry> batch = {{"A", "1", 1}, {"B", "2", 2}};
    ASSERT_EQ(syscfg::set_many(batch), syscfg::Status::ok);
    ASSERT_EQ(unsetsyscfg("A"), 0);
    ASSERT_EQ(syscfg_reset(), 0);
    for (const auto& [name, dirty] : g_unsynced) EXPECT_FALSE(dirty) << name;
}

}  // namespace
