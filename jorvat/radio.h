// Radio channels: a two-way radio joined to a talk group. The receiver's squelch input is
// polled every 10 ms; when it opens the group hears the radio, when another member talks the
// radio's transmitter is keyed (up to its talk limit) and it sends the group's audio. Keys that
// the DSP detects on the receive path go to the group; a GSM call dialled from the radio is
// followed by spoken indications over the air.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/timer.h"
#include "jorvat/channel.h"
#include "jorvat/prompts.h"

struct led;

inline constexpr uint32_t PTT_POLL_MS = 10;
inline constexpr int32_t PTT_TALK_LIMIT_S = 60;
// Consecutive failed reads of the radios' DSP control nodes that end the program.
inline constexpr int PTT_FAILED_READS_MAX = 130;
inline constexpr int PTT_CHANNEL_MAX = 31;

// Pending indications.
enum : int {
    PTT_IND_NONE = 0,
    PTT_IND_DIALED = 1,
    PTT_IND_DROPPED = 2,
    PTT_IND_CONNECTED = 3,
    PTT_IND_CONNECTING = 4,
    PTT_IND_BUSY = 5,
};

struct ptt : channel_obj {
    led* led_obj = nullptr;  // lit while the channel transmits or receives
    audio_player player;     // indications and digits on the DSP channel
    int dsp_fd = -1;         // the channel's control node (also the player's)
    int in_pin = 0;          // squelch input (PTTk_IN)
    int in_active = 0;       // the level at which the squelch is open
    uint8_t squelch_level = 0xFF;
    uint8_t previous = 0;
    unique_timer poll_timer;
    int out_pin = 0;    // transmit output (PTTk_OUT); bit 0x8000 marks a DSP pin
    int key_level = 0;  // written to transmit, its opposite to stop
    int32_t talk_limit = PTT_TALK_LIMIT_S;
    int indication = PTT_IND_NONE;
    std::optional<std::string> dialled;  // the number of the last "GSMDialed"
    int master = 0;
};

// Creates radio channel index (key number index + 1); null when its DSP channel setting is no
// channel number, memory runs out or its control node cannot be opened.
ptt* ptt_create(int index, int identifier);
void ptt_io_init(ptt* radio);
void ptt_status_led_create(ptt* radio);
// Joins the group of PTTk_GROUP (3, no group, when unset); the group number.
int ptt_register_group(ptt* radio);
// One squelch poll (the poll timer's work).
void ptt_poller(void* radio);
// A debounced squelch change.
void ptt_state_send(ptt* radio);
// Reader of the control node.
void ptt_callback(void* radio, int events, int fd);
// Key codes 0-9, 10 ("*") and 11 ("#") become key events of the radio's group.
void ptt_processKey(ptt* radio, int code);
// The radios made at start-up, in index order.
const std::vector<ptt*>& ptt_radios();
// The prompt file of an indication, or null.
const char* ptt_indication_file(int indication);
