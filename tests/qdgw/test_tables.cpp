// The device tables that qd's start-up probes: their rows in order, each row's init making the
// device of its own name.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <iterator>
#include <string>
#include <vector>

#include "qd/gw/gw.h"
#include "tests/qdgw/helpers.h"

namespace {

std::vector<std::string> names(const device_table_row* table) {
    std::vector<std::string> out;
    for (const device_table_row* r = table; r->name; ++r) out.push_back(r->name);
    return out;
}

TEST(QdgwTables, RowsInProbingOrderMakeTheirOwnDevices) {
    set_realtime_request([] { return 0; });
    const std::string& dir = qdgw_test::scratch_dir();
    // No DSP node, no sound card, no sample file: only the file and dummy devices can be made.
    qdgw_test::set_options({{"vpdsp-device", (dir + "/no-vpdsp").c_str()},
                            {"record-device", (dir + "/no-audio").c_str()}});
    setenv("RECORD_DEV", (dir + "/no-dsp").c_str(), 1);
    unsetenv("PLAY_DEV");
    setenv("AUFILE", (dir + "/no-file.pcm").c_str(), 1);
    unsetenv("AUFILEPAT");
    const struct {
        const char* row;
        const char* device;  // the device's own name, or null when none can be made here
    } want[] = {{"vpdsp", nullptr},
                {"ossdsp", nullptr},
                {"ep7211", nullptr},
                {"file", "audio_file"},
                {"dummy", "dummy"}};
    size_t i = 0;
    for (const device_table_row* r = audio_devices; r->name; ++r, ++i) {
        ASSERT_LT(i, std::size(want)) << r->name;
        EXPECT_STREQ(r->name, want[i].row);
        device_ptr d = r->init(0);
        if (!want[i].device) {
            EXPECT_FALSE(d) << r->name;
            continue;
        }
        ASSERT_TRUE(d) << r->name;
        ASSERT_TRUE(d->info());
        EXPECT_EQ(d->info()->kind, "audio");
        EXPECT_EQ(d->info()->name, want[i].device);
    }
    EXPECT_EQ(i, std::size(want));
    // The file device serves the first four gateways only.
    EXPECT_FALSE(audio_devices[3].init(4));
    EXPECT_EQ(names(input_devices), (std::vector<std::string>{"uinput", "vpdspctl", "kbinput"}));
    EXPECT_EQ(names(data_devices), (std::vector<std::string>{"vpdsp_t38fax"}));
    EXPECT_FALSE(data_devices[0].init(0));  // no DSP node
    set_realtime_request(nullptr);
}

}  // namespace
