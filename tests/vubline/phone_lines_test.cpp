// The lines the phone makes from its configuration are line control lines: filled by the line
// code under the application object, starting in the state the UI style and mode give, with an
// SDP context, and the vendor of their SDP taken from the configured User-Agent.
#include <gtest/gtest.h>

#include <string>

#include "vub/core/app.h"
#include "vub/core/settings.h"
#include "vub/line/line.h"
#include "vub/line/line_sdp.h"
#include "vub/line/line_tables.h"
#include "vub/phone/sipphone.h"

namespace {

// LS_START_IN_PROGRESS and LS_IDLE_ERROR (the phone's headers name the registration events
// themselves, so the line's event header is not taken in here).
constexpr int kStartInProgress = 22;
constexpr int kIdleError = 2;

struct PhoneLines : ::testing::Test {
    void SetUp() override {
        settings_reset_defaults();
        gs_line_sdp_vendor.clear();
        gi_no_ui = 1;  // one line, no sockets looked for
        cfg.server = "127.0.0.1:5999";
        cfg.user[0] = "1001";
        cfg.qd = "/nonexistent/qd0";
        cfg.ui = "/nonexistent/ui0";
    }
    void TearDown() override {
        settings_reset_defaults();
        gs_line_sdp_vendor.clear();
        line_tables_install();
    }
    // A configured phone's first line, made under the application object a.
    line* configure(SipPhone& phone, app& a) {
        a.type_name = "app";
        EXPECT_EQ(phone.init(&a), 0);
        EXPECT_EQ(phone.set_config(cfg), 0);
        return phone.first_line();
    }
    cmd_cfg cfg;
};

TEST_F(PhoneLines, StartStateFollowsUiStyleAndMode) {
    struct Case {
        int ui, mode, state;
    } const cases[] = {
        {2, 2, kStartInProgress},  // the new UI in mode 2 waits for registration to end
        {2, 0, kIdleError},       {2, 1, kIdleError}, {0, 2, kIdleError}, {1, 2, kIdleError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ui " << c.ui << " mode " << c.mode);
        gi_old_ui = c.ui;
        gi_omode = c.mode;
        line_tables_install();
        SipPhone phone;
        app a;
        line* l = configure(phone, a);
        ASSERT_NE(l, nullptr);
        EXPECT_STREQ(l->type_name, "line");
        EXPECT_EQ(l->magic, OBJ_MAGIC_INIT);  // the group's record, filled in place
        EXPECT_EQ(line_app(l), &a);
        EXPECT_NE(l->sdp_ctx, nullptr);
        EXPECT_EQ(l->state, c.state);
        EXPECT_EQ(line_state_handle, line_state_handle_of_mode(c.mode));
        phone.destroy();
        EXPECT_EQ(l->sdp_ctx, nullptr);  // the line's own parts are released with the phone
    }
}

TEST_F(PhoneLines, SdpVendorIsTheConfiguredAgent) {
    {
        SipPhone phone;
        app a;
        ASSERT_NE(configure(phone, a), nullptr);
        EXPECT_EQ(gs_line_sdp_vendor, "");  // the built-in names then
    }
    cfg.agent = "ACME Gateway";
    SipPhone phone;
    app a;
    ASSERT_NE(configure(phone, a), nullptr);
    EXPECT_EQ(gs_line_sdp_vendor, "ACME Gateway");
}

}  // namespace
