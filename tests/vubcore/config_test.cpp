#include "vub/core/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "vub/core/settings.h"

namespace {
TEST(VubcoreGetCfg, SourceSelectsEnvironmentOrNothing) {
    setenv("VUBCORE_TEST_KEY", "v1", 1);
    setenv("VUBCORE_TEST_EMPTY", "", 1);
    unsetenv("VUBCORE_TEST_UNSET");
    gi_syscfg_type = 0;
    EXPECT_FALSE(getcfg("VUBCORE_TEST_KEY"));
    gi_syscfg_type = 1;
    EXPECT_EQ(getcfg("VUBCORE_TEST_KEY"), "v1");
    EXPECT_EQ(getcfg("VUBCORE_TEST_EMPTY"), "");
    EXPECT_FALSE(getcfg("VUBCORE_TEST_UNSET"));
    gi_syscfg_type = 7;
    EXPECT_FALSE(getcfg("VUBCORE_TEST_KEY"));
    gi_syscfg_type = 0;
}

TEST(VubcoreCcp, Builders) {
    char buf[512];
    EXPECT_EQ(build_register_state(buf, "LOGIN"), 47);
    EXPECT_STREQ(buf, "INFO CCP/1.0\ninfo-type: REGISTER\nstate: LOGIN\n\n");
    build_state_message(buf, "IDLE", "line: 1");
    EXPECT_STREQ(buf, "STATE CCP/1.0\nphone-state: IDLE\nline: 1\n\n");
    build_cdr(buf, "OUT", "1002", "Bob", 1700000000L, 42L);
    EXPECT_STREQ(buf,
                 "INFO CCP/1.0\ninfo-type: CDR\ndirection: OUT\nnumber: 1002\nname: Bob\n"
                 "start: 1700000000\nduration: 42\n\n");
}

TEST(VubcoreCcp, LongTextsAreCut) {
    char buf[600];
    std::string extra(600, 'x');
    build_state_message(buf, "IDLE", extra.c_str());
    std::string out(buf);
    EXPECT_EQ(out.size(), 511u);
    EXPECT_NE(out.substr(out.size() - 2), "\n\n");
    std::string name(400, 'n');
    build_cdr(buf, "IN", "1", name.c_str(), 0, 0);
    // The INFO body is cut at 255 characters.
    EXPECT_EQ(std::string(buf).size(), std::string("INFO CCP/1.0\n").size() + 255 + 1);
}
}  // namespace

namespace {
TEST(VubcoreLinePattern, ExactlyOneNumber) {
    struct {
        const char* pattern;
        const char* want;  // null: refused
    } cases[] = {
        {"/tmp/qd%d", "/tmp/qd3"}, {"unix:/tmp/q%%d%d", "unix:/tmp/q%d3"},
        {"/tmp/qd", nullptr},      {"/tmp/%d/%d", nullptr},
        {"/tmp/%s", nullptr},      {"/tmp/%n%d", nullptr},
        {"/tmp/qd%", nullptr},     {"%d", "3"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        auto got = format_line_pattern("--qd", c.pattern, 3);
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (c.want) {
            EXPECT_EQ(got, c.want) << c.pattern;
            EXPECT_EQ(err, "");
        } else {
            EXPECT_FALSE(got) << c.pattern;
            EXPECT_NE(err.find("--qd"), std::string::npos) << c.pattern;
        }
    }
}
}  // namespace
