// A fixture for one channel object on vpsim's board: a private store, the simulator's GPIO and
// DSP devices, the fake clock, the talk groups, and another member of group 0 that records what
// reaches it.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "clock.h"
#include "jorvat/gpio.h"
#include "jorvat/group.h"
#include "jorvat/prompts.h"
#include "tests/vpdsp/sim_process.h"

namespace jt {

// The other member of group 0: its event table's handlers note what reaches it in seen.
struct group_member : channel_obj {
    std::vector<std::string> seen;
};

struct board_test : ::testing::Test {
    jt::scratch s;
    SimProcess sim;
    group_member other;
    int qd_end[2]{-1, -1};

    // Opens the board and puts other into group 0 with the event table member_events.
    void board_up(const ata_event_entry* member_events) {
        ASSERT_TRUE(sim.ok());
        setenv("GPIO_DEV", sim.node("gpio").c_str(), 1);
        setenv("VPDSP_DEV", sim.node("vpdsp").c_str(), 1);
        ASSERT_GE(gpio_init(), 0);
        jt::use_fake_clock();
        groups_init();
        audio_dev_init();
        ata_state_machine_init(&other);
        _ata_load_state(&other, "M", member_events, -1, 1);
        register_obj(get_group_by_id(0), &other, MEMBER_SFCLI);
    }
    void board_down() {
        unregister_obj(get_group_by_id(0), &other);
        gpio_close();
        timer_set_clock(nullptr);
        unsetenv("GPIO_DEV");
        unsetenv("VPDSP_DEV");
    }
    // What other has noted since the last call.
    std::vector<std::string> to_group() {
        std::vector<std::string> w;
        w.swap(other.seen);
        return w;
    }
};

}  // namespace jt
