// The number a line's UI peer sends while the line is off hook: the "#" that ends dialling, the
// call it places, and what the classic UI is told when the call cannot be placed.
#include <memory>

#include "tests/vubline/line_fixture.h"
#include "vub/line/line_handlers.h"
#include "vub/phone/callout.h"
#include "vub/phone/phone.h"

namespace {

// A UI word as it arrives: its text and a NUL.
std::string word(const char* text) {
    return std::string(text) + '\0';
}

class VublineDial : public LineFixture {
  protected:
    void TearDown() override {
        g_callout = nullptr;
        if (group_ != nullptr)
            for (auto& owned : group_->lines) (void)owned.release();  // the fixture's line
        LineFixture::TearDown();
    }
    // Call operations whose group holds the line and one account in the given state.
    void with_account(int reg_state) {
        auto group = std::make_unique<PhoneGroup>();
        auto account = std::make_unique<RegAccount>();
        account->reg_state = reg_state;
        account->proxy = "127.0.0.1:5999";
        account->contacts.push_back(std::make_unique<RegContact>());
        group->accounts.push_back(std::move(account));
        group->lines.emplace_back(l_);
        group_ = group.get();
        accounts_.groups.push_back(std::move(group));
        co_.accounts = &accounts_;
        co_.msgs.reg = &reg_;
        co_.msgs.accounts = &accounts_;
        g_callout = &co_;
    }

    PhoneAccounts accounts_;
    PhoneGroup* group_ = nullptr;
    RegPhone reg_;
    CallOut co_;
};

TEST_F(VublineDial, PoundEndsTheNumberUnlessItIsADigitOrSelectsTheAccount) {
    struct Case {
        const char* input;
        int* setting;
        const char* dialled;
    };
    const Case cases[] = {
        {"123#", nullptr, "123"},
        {"12#34", nullptr, "12"},
        {"#", nullptr, "#"},
        {"123#", &gi_pound_key_as_digit, "123#"},
        {"#2555", &gi_mul_svr, "#2555"},
        {"#1555", &gi_mul_num, "#1555"},
    };
    make_line(1);  // old UI: no words
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        if (c.setting != nullptr) *c.setting = 1;
        l_->input = c.input;
        EXPECT_EQ(on_dial_lue_input(l_), -1);  // no phone to place it
        EXPECT_EQ(l_->dial_number, c.dialled);
        if (c.setting != nullptr) *c.setting = 0;
    }
    EXPECT_EQ(queued(), 0u);
}

TEST_F(VublineDial, ClassicUiIsToldWhyTheCallWasNotPlaced) {
    make_line(0);
    EXPECT_EQ(next(), "RSIP");  // the greeting
    l_->input = "2002";
    EXPECT_EQ(on_dial_lue_input(l_), -1);
    EXPECT_EQ(next(), word("ss"));
    EXPECT_EQ(next(), word("display LINE ERROR"));
    EXPECT_EQ(next(), word("bz"));

    with_account(REG_NONE);
    EXPECT_EQ(on_dial_lue_input(l_), -1);
    EXPECT_EQ(next(), word("ss"));
    EXPECT_EQ(next(), word("display NOT REGISTERED"));
    EXPECT_EQ(next(), word("bz"));
    EXPECT_EQ(l_->current_call, nullptr);
    EXPECT_EQ(l_->dial_number, "2002");
}

TEST_F(VublineDial, HandsetDownBeforeDiallingClearsTheCallerText) {
    make_line(0);
    EXPECT_EQ(next(), "RSIP");
    l_->rpid = "1001";
    EXPECT_EQ(on_dial_lue_hook_off(l_), 0);
    EXPECT_EQ(next(), word("ss"));
    EXPECT_EQ(next(), word("idle"));
    EXPECT_TRUE(l_->rpid.empty());
}

}  // namespace
