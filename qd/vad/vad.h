// Voice activity detector of a control unit: an energy detector (running sum of sample
// magnitudes over a sliding window against a threshold) and a 30-frame delay line, so that the
// start of the speech, spoken before it was detected, still reaches the group.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "framework/timer.h"

struct vad_params {
    uint32_t window;     // N, samples
    uint32_t threshold;  // window sum at or above which a sample counts as speech
    uint32_t expiry_ms;  // silence after the last loud sample before the 0 report
};

// The build's parameter rule, from the options vad_win_size, vad_thr_p and vad_active_exp (an
// absent or empty option leaves the default). Defined by qdvad_rule_qd or qdvad_rule_second.
vad_params vad_params_setting();

// An option of the rule as a number within [low, high]; nothing when absent or empty, and
// nothing after a message naming the option when it is not such a number.
std::optional<uint32_t> vad_option(const char* name, uint32_t low, uint32_t high);

// What the detector needs of its control unit.
class vad_unit {
  public:
    virtual ~vad_unit() = default;
    // Speech started (1) or the silence timer expired (0). On 0 the unit takes the held frames
    // and closes the detector, from inside this call.
    virtual void process_vad(int active) = 0;
    // Whether the unit is in its READ state.
    virtual bool vad_reading() const = 0;
};

inline constexpr size_t VAD_HOLD_FRAMES = 30;
inline constexpr size_t VAD_HEADER = 12;      // DSP frame header bytes
inline constexpr size_t VAD_MAX_FRAME = 256;  // bytes examined of one frame

struct vad_detector {
    vad_unit* unit = nullptr;
    unique_timer silence;
    bool speaking = false;
    vad_params params{};
    std::vector<uint16_t> history;  // the newest N magnitudes, a ring
    size_t next = 0;                // ring slot of the oldest magnitude
    uint32_t sum = 0;
    std::deque<std::vector<uint8_t>> held;  // copies of the last frames read, oldest first
};

struct vad_deleter {
    void operator()(vad_detector* d) const;
};
using vad_ptr = std::unique_ptr<vad_detector, vad_deleter>;

// A detector with the build's parameters, or null.
vad_ptr create_vad(vad_unit* unit);
// Examines one frame in buffer (its first *length bytes). 0: hand nothing on; a positive
// length: buffer now holds the frame to hand on (*length set to it); -1: failure (the held
// frame does not fit buffer).
int vad_detect(vad_detector* d, std::span<uint8_t> buffer, int* length);
// The silence timer's callback.
void vad_stop(void* detector);
// Takes the frames still held, oldest first.
std::deque<std::vector<uint8_t>> vad_take_held(vad_detector* d);
// Frees the detector (vad_ptr does this); logs and resets the count of frames handed on.
void vad_close(vad_detector* d);
// Frames handed on from the hold lists since the last close.
uint32_t vad_handed_on_count();
