#include <gtest/gtest.h>

#include <string>

#include "clock.h"
#include "jorvat/group.h"
#include "jorvat/ipin.h"

namespace {

std::string get(const std::string& key) {
    return getsyscfg(key).value_or("<unset>");
}

TEST(Ipin, NetworkDownMarksEveryTelephonePort) {
    struct row {
        const char* line;
        const char* telport;  // null: unset
        int down;             // STATUS_LINE0 .. down-1 become "DOWN"
    };
    const row rows[] = {
        {"NETDOWN", nullptr, 4},
        {"NETDOWN now", "2", 2},
        {"UNPLUG", "0x3", 3},
        {"UNPLUG eth0", "0", 0},
        {"netdown", nullptr, -1},
        {"NETDOW", nullptr, -1},
        {"NETDOWN", "100000000", static_cast<int>(TELPORT_MAX)},
        {"NETDOWN", "-3", 0},
    };
    for (const auto& r : rows) {
        jt::scratch s;
        if (r.telport != nullptr) setsyscfg("TELPORT", r.telport);
        process_ipin_info(r.line);
        if (r.down < 0) {
            EXPECT_EQ(get("WD_TIMER"), "<unset>") << r.line;
            EXPECT_EQ(get("STATUS_LINE0"), "<unset>") << r.line;
            continue;
        }
        EXPECT_EQ(get("WD_TIMER"), "100") << r.line;
        for (int k = 0; k < r.down; ++k)
            EXPECT_EQ(get("STATUS_LINE" + std::to_string(k)), "DOWN") << r.line << " " << k;
        EXPECT_EQ(get("STATUS_LINE" + std::to_string(r.down)), "<unset>") << r.line;
    }
}

TEST(Ipin, GsmDebugNeedsTheExactLine) {
    groups_init();
    gsm_debug = 0;
    process_ipin_info("gsm_debug");
    process_ipin_info("GSM_DEBUG ");
    EXPECT_EQ(gsm_debug, 0);
    process_ipin_info("GSM_DEBUG");
    EXPECT_EQ(gsm_debug, 1);
    gsm_debug = 0;
    // Without a SIP line a debug command goes nowhere.
    process_ipin_info("SIP_DEBUG 5");
}

}  // namespace
