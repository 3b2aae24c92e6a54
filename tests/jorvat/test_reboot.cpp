#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "clock.h"
#include "jorvat/reboot.h"

namespace {

using opt = std::optional<std::string>;

TEST(RebootSchedule, SettingsGiveTheDailyTimeOrTheInterval) {
    struct row {
        opt on, time;
        bool scheduled;
        int mode, hour, minute;
        uint32_t first_ms;
    };
    const row rows[] = {
        {std::nullopt, opt("23:30"), false, 0, 0, 0, 0},
        {opt("0"), opt("23:30"), false, 0, 0, 0, 0},
        {opt("1"), std::nullopt, true, 0, 4, 0, 70000},
        {opt("1"), opt(""), true, 0, 4, 0, 70000},
        {opt("1"), opt("23:30"), true, 0, 23, 30, 70000},
        {opt("1"), opt("25:75"), true, 0, 4, 0, 70000},
        {opt("1"), opt("30"), true, 1, 4, 0, 3600000},
        {opt("1"), opt("120"), true, 1, 4, 0, 7200000},
        {opt("1"), opt("-5"), true, 1, 4, 0, 3600000},
        // 80000 minutes are 4.8e9 ms: past 32 bits, so it must not wrap to a short interval.
        {opt("1"), opt("80000"), true, 1, 4, 0, 4294967295u},
    };
    for (const auto& r : rows) {
        auto s = reboot_schedule_of(r.on, r.time);
        ASSERT_EQ(s.has_value(), r.scheduled) << r.time.value_or("-");
        if (!s) continue;
        EXPECT_EQ(s->mode, r.mode) << *r.time;
        EXPECT_EQ(s->hour, r.hour) << r.time.value_or("-");
        EXPECT_EQ(s->minute, r.minute) << r.time.value_or("-");
        EXPECT_EQ(s->interval_ms, r.first_ms) << r.time.value_or("-");
    }
}

TEST(RebootSchedule, OnlyTheScheduledMinuteOfASetClockIsDue) {
    reboot_schedule s;
    s.hour = 23;
    s.minute = 30;
    std::tm t{};
    t.tm_year = 126;
    t.tm_hour = 23;
    t.tm_min = 30;
    EXPECT_TRUE(reboot_due(s, t));
    t.tm_min = 31;
    EXPECT_FALSE(reboot_due(s, t));
    t.tm_min = 30;
    t.tm_year = 70;  // the clock has not been set yet
    EXPECT_FALSE(reboot_due(s, t));
}

pid_t g_parent = 0;
std::string g_exit_marker;
void exit_hook() {
    if (getpid() != g_parent) std::ofstream(g_exit_marker) << "child ran exit handlers";
}

TEST(Reboot, TheProgramRunsWithAFixedArgumentListInAChildThatNeverReturns) {
    jt::scratch s;
    g_parent = getpid();
    g_exit_marker = s.dir + "/exit-handlers";
    std::atexit(exit_hook);
    const std::string marker = s.dir + "/rebooted";
    const std::string script = s.dir + "/reboot";
    std::ofstream(script) << "#!/bin/sh\necho \"$#\" > '" << marker << "'\n";
    chmod(script.c_str(), 0755);
    setenv("REBOOT_PROG", script.c_str(), 1);
    int pid = jorvat_reboot();
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(marker);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "0\n");  // no argument beyond "reboot"

    // A program that cannot be started: the child ends at once with status 0, and without
    // running the exit handlers it inherited.
    setenv("REBOOT_PROG", (s.dir + "/missing").c_str(), 1);
    pid = jorvat_reboot();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(access(g_exit_marker.c_str(), F_OK), 0);
    unsetenv("REBOOT_PROG");
    EXPECT_STREQ(reboot_program(), "/sbin/reboot");
}

}  // namespace
