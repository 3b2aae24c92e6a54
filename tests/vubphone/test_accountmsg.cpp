// UI message and read-receipt texts, and the keepalive periods.
#include <gtest/gtest.h>

#include "vub/phone/accountmsg.h"
#include "vub/phone/registration.h"

namespace {

TEST(VubphoneAccountMsg, UiTexts) {
    auto m = parse_ui_message("#2123\nhello");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->selector, 2);
    EXPECT_EQ(m->target, "123");
    EXPECT_EQ(m->text, "hello");
    auto plain = parse_ui_message("1001\nline one\nline two");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->selector, 0);
    EXPECT_EQ(plain->text, "line one\nline two");
    EXPECT_FALSE(parse_ui_message("1001 hello"));

    auto n = parse_ui_notify("100 abc");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->target, "100");
    EXPECT_EQ(read_receipt_body(n->text), "Messages-Read: yes\r\nMessage-ID: abc");
    EXPECT_FALSE(parse_ui_notify("100"));
    auto longid = parse_ui_notify("100 " + std::string(50, 'i'));
    ASSERT_TRUE(longid);
    EXPECT_EQ(longid->text.size(), 31u);
}

TEST(VubphoneAccountMsg, KeepalivePeriods) {
    EXPECT_EQ(options_timer_next_ms(REG_REGISTERED), 90000);
    EXPECT_EQ(options_timer_next_ms(REG_NONE), 5000);
    EXPECT_EQ(options_timer_next_ms(REG_UNREGISTERING), 5000);
}

}  // namespace

namespace {

TEST(VubphoneAccountMsg, TimeZoneTexts) {
    const struct {
        const char* tz;
        int hours;
    } cases[] = {
        {"+8", 8},    {"-5", -5},   {"GMT+8", 8},  {"GMT-5", -5}, {"GMT", 0}, {"+25", 0},
        {"-24", -24}, {"CST-8", 0}, {"+08:00", 8}, {"8", 0},      {"", 0},    {nullptr, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(timezone_hours(c.tz), c.hours) << (c.tz ? c.tz : "(none)");
}

TEST(VubphoneAccountMsg, SubscribeDateIsTheZonesWallClockLabelledGmt) {
    // 1994-11-15 08:12:31 UTC, a Tuesday.
    const time_t t = 784887151;
    EXPECT_EQ(subscribe_date(t, 0), "Tue,  15  Nov  1994  08:12:31 GMT");
    EXPECT_EQ(subscribe_date(t, 8), "Tue,  15  Nov  1994  16:12:31 GMT");
    EXPECT_EQ(subscribe_date(t, -9), "Mon,  14  Nov  1994  23:12:31 GMT");
}

}  // namespace
