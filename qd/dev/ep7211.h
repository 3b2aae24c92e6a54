// The EP7211 on-chip audio: A-law or u-law bytes at 8000 Hz on a capture node and a playback
// node, driven by the main loop's descriptor polling. One capturing and one playing channel.
#pragma once

#include <string>

#include "qd/dev/audio.h"

inline constexpr unsigned long kEp7211SetLaw = 0x3732;         // 1 A-law, 0 u-law
inline constexpr unsigned long kEp7211CaptureBlock = 0x5F08;   // bytes
inline constexpr unsigned long kEp7211PlaybackBlock = 0x5F09;  // bytes, always 80
inline constexpr int kEp7211PlaybackBlockBytes = 80;
inline constexpr size_t kEp7211SilenceBytes = 40;

class audio_ep7211_device final : public audio_device {
  public:
    audio_ep7211_device();
    ~audio_ep7211_device() override;
    // Opens the nodes for a gateway index; false (logged) when one cannot be opened.
    bool start(int index);

    int hook_open(audio_channel& ch, int mode) override;
    void hook_close(audio_channel& ch) override;
    int hook_poll(audio_channel& ch, int armed) override;
    void hook_getopt(audio_channel& ch, int& kind, int& rate) override;
    int hook_setopt(audio_channel& ch, int kind, int rate) override;

    int record_fd() const { return rec_fd_; }
    int playback_fd() const { return play_fd_; }
    audio_channel* capturing() const { return capturing_; }
    audio_channel* playing() const { return playing_; }

  private:
    static void capture_handler(void* arg, int events, int fd);
    static void playback_handler(void* arg, int events, int fd);
    void release_capture(audio_channel& ch);
    void release_playback(audio_channel& ch);

    audio_channel* capturing_ = nullptr;
    audio_channel* playing_ = nullptr;
    int rec_fd_ = -1;
    int play_fd_ = -1;
};
