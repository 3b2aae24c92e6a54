// The file device: plays a raw sample file (16-bit linear, 8000 Hz) as its capture, in a loop,
// and writes what it is given to play to a file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qd/dev/audio.h"

class audio_file_device final : public audio_device {
  public:
    // contents: the samples to capture (empty: silence); pattern: the output name pattern.
    audio_file_device(std::vector<uint8_t> contents, std::optional<std::string> pattern);
    ~audio_file_device() override;

    int hook_open(audio_channel& ch, int mode) override;
    void hook_close(audio_channel& ch) override;
    int hook_poll(audio_channel& ch, int armed) override;

    const std::optional<std::string>& pattern() const { return pattern_; }

  private:
    static void record_callback(void* arg);
    static void playback_callback(void* arg);

    std::vector<uint8_t> contents_;
    std::optional<std::string> pattern_;
    int number_ = 0;
};
