// The earphone: a local handset with a push-to-talk key, always a member of talk group 0. Its key
// is polled every 10 ms; the first press within a minute of its creation is kept for speaking
// the device's address, later presses key the group.
#pragma once
#include <cstdint>

#include "framework/timer.h"
#include "jorvat/channel.h"
#include "jorvat/prompts.h"

inline constexpr int EARP_POLL_MS = 10;
inline constexpr uint32_t EARP_ANNOUNCE_MS = 60000;
inline constexpr int32_t EARP_ACTIVE_S = 60;
// DSP channels run from 0 to this number.
inline constexpr int EARP_CHANNEL_MAX = 31;

struct earp : channel_obj {
    int key_input = 0;         // GPIO number of the key (EARP_IN)
    uint8_t key_level = 0xFF;  // debounced; 0 means pressed
    uint8_t previous = 0;      // the reading before the last
    unique_timer poll_timer;
    audio_player player;  // speaks the device's address
    int dsp_fd = -1;      // the channel's control device (also the player's)
};

// Creates the earphone on EARP_CHANNEL (1 when unset or empty); null when the channel is not a
// DSP channel number, memory runs out or its control device cannot be opened.
earp* earp_create(int identifier);
// One poll of the key (the poll timer's work).
void earp_poll(earp* e);
// Set by the first key press or a minute after the first earphone was made.
bool earp_announced();
// Clears the announcement flag and its timer (tests).
void earp_reset_announcement();
