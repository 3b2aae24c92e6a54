// The broadcast switch: an output pin of the board's GPIO node that a radio user switches on and
// off by keying a code by DTMF and "#", with an optional automatic switch-off. It is a member of
// its talk group without audio of its own, and never tells its codes to the log.
#pragma once
#include <cstdint>
#include <string>

#include "framework/timer.h"
#include "jorvat/channel.h"

inline constexpr int32_t BROCST_KEY_TIMEOUT_S = 15;

struct brocst : channel_obj {
    std::string on_code;     // BROCST_ON_AUTH
    std::string off_code;    // BROCST_OFF_AUTH
    uint32_t expiry_ms = 0;  // BROCST_EXP seconds times 1000; 0: no automatic switch-off
    unique_timer expiry_timer;
    int control_pin = 0;  // BROCST_CTL
};

// Creates the switch when both codes are set and not empty; null otherwise.
brocst* brocst_create();
// Joins BROCST_GROUP (0 when unset) as a broadcast member; the group number.
int brocst_register_group(brocst* s);
// The switch made at start-up, or null.
brocst* brocst_instance();
// Whether the switch is on (its state table is the on table).
bool brocst_is_on(const brocst* s);
