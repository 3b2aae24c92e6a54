// The OSS device: 16-bit little-endian mono samples at 8000 Hz on an OSS sound card, captured
// and played on its own timers (one capturing and one playing channel at a time).
#pragma once

#include <string>

#include "framework/timer.h"
#include "qd/dev/audio.h"

inline constexpr unsigned long kSndctlDspSetfmt = 0xC0045005;
inline constexpr unsigned long kSndctlDspChannels = 0xC0045006;
inline constexpr unsigned long kSndctlDspSpeed = 0xC0045002;
inline constexpr int kAfmtS16Le = 16;

class audio_dsp_device final : public audio_device {
  public:
    audio_dsp_device();
    ~audio_dsp_device() override;
    // Opens and configures the nodes; false (logged) when one cannot be opened or configured.
    bool start(const std::string& record_path, const char* play_path);

    int hook_open(audio_channel& ch, int mode) override;
    void hook_close(audio_channel& ch) override;
    int hook_poll(audio_channel& ch, int armed) override;

    int record_fd() const { return rec_.fd; }
    int playback_fd() const { return play_.fd; }

  private:
    struct side {
        std::string path;
        int fd = -1;
        unique_timer timer;
        timer_time due = 0;
        audio_channel* ch = nullptr;
    };
    static void record_callback(void* arg);
    static void playback_callback(void* arg);
    static void restart(timer* t, int64_t ms);
    bool configure(int fd);

    side rec_, play_;
    bool shared_fd_ = false;
};
