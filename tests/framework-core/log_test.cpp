// Log lines, levels, cuts, errno, and the call-stack log.
#include "framework/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Sends the log to a fresh file for each test and reads back what was written.
class FwLogFile : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/fwlog-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = tmpl;
        ASSERT_EQ(set_log_file(path_.c_str()), 0);
        fd_ = log_descriptor();
    }
    void TearDown() override {
        close(fd_);
        unlink(path_.c_str());
    }
    std::string written() {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string path_;
    int fd_ = -1;
};

TEST_F(FwLogFile, LineForms) {
    errno = ENOENT;
    struct {
        void (*write)();
        const char* line;
    } cases[] = {
        {[] { dlog(0, "f", "main", 10, "%d", 5); }, "  f(): main: 10: 5\n"},
        {[] { logsyserr(0, "f", "main", 10); },
         "  SYSERROR: f(): main: 10: No such file or directory\n"},
        {[] { logfail(0, "open_dev", "dev.cpp", 7); }, "  FAILED: open_dev(): dev.cpp: 7\n"},
        {[] { checkpoint(0, "g", "x.cpp", 1); }, "  CHECKPOINT: g(): x.cpp: 1\n"},
        {[] { dprint(0, "raw %s", "text"); }, "raw text"},
        {[] { dprint(0, "%s", ""); }, ""},
        {[] { __debug_log(1, "f", "m.c", 3, "SYS ERROR: %m"); },
         "  f(): m.c: 3: SYS ERROR: No such file or directory\n"},
    };
    std::string all;
    for (const auto& c : cases) {
        errno = ENOENT;
        c.write();
        all += c.line;
    }
    EXPECT_EQ(written(), all);
}

TEST_F(FwLogFile, EveryWriterKeepsErrno) {
    void (*writers[])() = {
        [] { dlog(0, "f", "m", 1, "x"); },
        [] { logsyserr(0, "f", "m", 1); },
        [] { logfail(0, "f", "m", 1); },
        [] { checkpoint(0, "f", "m", 1); },
        [] { dprint(0, "x"); },
        [] { __debug_log(0, "f", "m", 1, "%m"); },
    };
    // Also when the write itself fails.
    for (bool broken : {false, true}) {
        if (broken) close(fd_);
        for (auto w : writers) {
            errno = EAGAIN;
            w();
            EXPECT_EQ(errno, EAGAIN);
        }
    }
    fd_ = open("/dev/null", O_RDONLY);
}

TEST_F(FwLogFile, LongTextsAreCut) {
    std::string msg(400, 'm');
    dlog(0, "f", "main", 10, "%s", msg.c_str());
    std::string expected = "  f(): main: 10: " + std::string(254, 'm') + "\n";
    EXPECT_EQ(written(), expected);
}

TEST_F(FwLogFile, CutLinesKeepTheirLineEnd) {
    struct {
        void (*write)();
        size_t length;
    } cases[] = {
        {[] {
             dlog(0, std::string(100, 'f').c_str(), "main", 10, "%s",
                  std::string(250, 'm').c_str());
         },
         298},
        {[] { logfail(0, std::string(300, 'f').c_str(), "main", 10); }, 254},
        {[] { checkpoint(0, std::string(300, 'f').c_str(), "main", 10); }, 254},
        {[] { dprint(0, "%s", std::string(300, 'p').c_str()); }, 254},
    };
    size_t at = 0;
    for (const auto& c : cases) {
        c.write();
        std::string all = written();
        ASSERT_EQ(all.size(), at + c.length);
        at = all.size();
    }
    std::string all = written();
    EXPECT_EQ(all[297], '\n');
    EXPECT_EQ(all[298 + 253], '\n');
    EXPECT_EQ(all[298 + 254 + 253], '\n');
}

TEST_F(FwLogFile, LogFileThatCannotBeOpenedKeepsTheDescriptor) {
    EXPECT_EQ(set_log_file("/nonexistent/dir/log"), -1);
    EXPECT_EQ(log_descriptor(), fd_);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The debug level only rises; it is process-wide, so the check runs in a child.
void levels_in_child() {
    char tmpl[] = "/tmp/fwlev-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0 || set_log_file(tmpl) != 0) std::_Exit(2);
    bool ok = set_debug_level(3) == 3;
    for (int level = 0; level <= 4; ++level) dlog(level, "f", "m", 1, "%d", level);
    for (int level = 0; level <= 4; ++level) logfail(level, "f", "m", level);
    ok = ok && set_debug_level(0) == 3 && set_debug_level(-2) == 3;
    std::ifstream in(tmpl);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(tmpl);
    ok = ok &&
         ss.str() == "  f(): m: 1: 3\n  f(): m: 1: 4\n  FAILED: f(): m: 3\n  FAILED: f(): m: 4\n";
    std::_Exit(ok ? 0 : 1);
}

TEST(FwLogLevel, CallsBelowTheDebugLevelWriteNothing) {
    EXPECT_EXIT(levels_in_child(), testing::ExitedWithCode(0), "");
}

void fa() {}
void fb() {}
void fc() {}

TEST(FwCallStackLog, PushPopAndMismatchedExit) {
    int base = log_call_depth();
    EXPECT_EQ(log_function_enter(code_address(fa)), base + 1);
    EXPECT_EQ(log_function_enter(code_address(fb)), base + 2);
    log_function_exit(code_address(fa));  // not on top: nothing changes
    EXPECT_EQ(log_call_depth(), base + 2);
    log_function_exit(code_address(fb));
    log_function_exit(code_address(fa));
    EXPECT_EQ(log_call_depth(), base);
    log_function_exit(code_address(fa));  // empty: nothing changes
    EXPECT_EQ(log_call_depth(), base);
}

TEST(FwCallStackLog, EntriesBeyondTheStackAreDroppedButStayBalanced) {
    int base = log_call_depth();
    for (int i = 0; i < 300; ++i) EXPECT_GE(log_function_enter(code_address(fa)), 1);
    for (int i = 0; i < 300; ++i) log_function_exit(code_address(fa));
    EXPECT_EQ(log_call_depth(), base);
    log_function_enter(code_address(fb));
    log_function_exit(code_address(fb));
    EXPECT_EQ(log_call_depth(), base);
}

TEST(FwCallStackLog, DumpPrintsFromTheTopAndEmptiesTheStack) {
    log_function_enter(code_address(fa));
    log_function_enter(code_address(fc));
    testing::internal::CaptureStderr();
    __debug_dump_logged_call_stack();
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log_call_depth(), 0);
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "Logged Call Stack");
    char top[32], bottom[32];
    std::snprintf(top, sizeof top, "[%p]", code_address(fc));
    std::snprintf(bottom, sizeof bottom, "[%p]", code_address(fa));
    std::getline(lines, line);
    EXPECT_EQ(line.rfind("\t0: ", 0), 0u) << line;
    EXPECT_NE(line.find(top), std::string::npos) << line;
    std::getline(lines, line);
    EXPECT_EQ(line.rfind("\t1: ", 0), 0u) << line;
    EXPECT_NE(line.find(bottom), std::string::npos) << line;
    EXPECT_FALSE(std::getline(lines, line));
}

}  // namespace
