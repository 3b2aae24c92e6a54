// The GSM channel's own DTMF detector. While a GSM caller keys the password, the channel reads
// the call's received audio (A-law frames from the DSP voice line) and runs eight fixed-point
// resonators tuned to the DTMF frequencies, one sample at a time. A key is reported when the same
// pair of tones has held for more than 240 samples (30 ms) and the gap time has then passed
// without it. While the detector is open, the DSP's own detection is in its idle mode.
#pragma once

#include <cstdint>
#include <span>

#include "framework/timer.h"

// What the detector drives outside itself: the GSM channel.
class dtmf_port {
  public:
    virtual ~dtmf_port() = default;
    // Sets the DSP's own DTMF detection on the channel's control node: 0 idle, 1 detecting.
    virtual void dtmf_encode_detect(int on) = 0;
    // A key was heard: its code as keycode_conver gives it ("A" to "D" give 17 to 20).
    virtual void dtmf_key(int code) = 0;
};

inline constexpr int DTMF_TONES = 8;
inline constexpr int DTMF_DEFAULT_GAP = 60;  // ms
inline constexpr int DTMF_MIN_GAP = 20;
inline constexpr int DTMF_MAX_GAP = 150;
inline constexpr int DTMF_REPEAT_MS = 600;
inline constexpr int DTMF_MIN_HITS = 240;  // a key needs more hits than this
inline constexpr int DTMF_HOLD_HITS = 80;  // hits after which disagreement is tolerated
inline constexpr int DTMF_HOLD = 160;      // samples of disagreement tolerated
inline constexpr int32_t DTMF_MIN_POWER = 342;
inline constexpr int DTMF_FRAME_READ = 128;  // bytes read per frame record
inline constexpr int DTMF_FRAME_WORDS = 61;  // 16-bit words that a frame record holds
inline constexpr uint32_t DTMF_SAMPLE_FORMAT = 0x10050;

// Tone frequencies (rows 697-941 Hz, bits 0-3 of a mask; columns 1209-1633 Hz, bits 4-7) and
// the resonator coefficients, -cos(2 pi f / 8000) in Q12 truncated toward zero.
inline constexpr int kDtmfFreq[DTMF_TONES] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
inline constexpr int32_t kDtmfCoef[DTMF_TONES] = {-3497, -3369, -3212, -3027,
                                                  -2384, -2040, -1635, -1164};

struct dtmf_detector {
    dtmf_port* owner = nullptr;
    int dsp_channel = 0;
    int gap_ms = DTMF_DEFAULT_GAP;
    unique_timer gap_timer;
    unique_timer repeat_timer;
    int32_t s1[DTMF_TONES] = {};
    int32_t s2[DTMF_TONES] = {};
    int32_t power[DTMF_TONES] = {};
    int32_t hits = 0;
    int32_t last_mask = 0;
    int32_t level = 0;
    int32_t hold = 0;
    int32_t detected_mask = 0;
    int32_t fd = -1;  // the sample descriptor
    int32_t running = 0;
};

// The key of a tone mask: the keypad key for one row bit and one column bit, 0 for the mask 0,
// '?' for any other mask.
char dtmf_key_of(int mask);
// "#" gives 11, "*" 10, any other character its code minus the code of "0".
int keycode_conver(char key);
// The gap time for a DTMF_MIN_T_GAP value: 60 when unset, else the number (atoi) kept within
// 20-150.
int dtmf_gap_from(const char* value);

// Reads DTMF_MIN_T_GAP from the configuration store and creates the timers; the detector stays
// closed. -1 when a timer cannot be created.
int dtmf_detect_init(dtmf_detector& det, dtmf_port* owner, int dsp_channel);
// Opens the channel's voice line for reading and starts detecting; 0, or -1 when the voice line
// cannot be opened. Nothing happens when the detector is already open.
int dtmf_detect_open(dtmf_detector& det);
// Switches the DSP's detection back on, unregisters and closes the voice line. Nothing happens
// when the detector is closed.
void dtmf_detect_close(dtmf_detector& det);
// Opens a voice line for reading with the sample format the detector reads; -1 on failure.
int open_dsp(const char* path);

// The loop's reader of the voice line (arg: the detector).
void dsp_callback(void* arg, int events, int fd);
// Feeds one frame record as read from the voice line: byte 2 counts the 16-bit words that
// follow from byte 6, each holding two A-law samples, the earlier in its high byte. Only the
// words that the record's bytes hold are used (at most 61); a record of any length is safe.
void dtmf_feed_frame(dtmf_detector& det, std::span<const uint8_t> frame);
// One detector step on a 16-bit linear sample.
void dtmf_decode(dtmf_detector& det, int sample);
// The gap timer's callback (arg: the detector): reports the key heard, if any, and starts over.
void dtmf_emit(void* arg);
