// The dummy device: offers a fixed list of formats, takes any packet at a paced rate, never
// captures anything.
#pragma once

#include <memory>
#include <vector>

#include "qd/dev/device.h"

struct dummy_channel;

// The dummy formats in the order a preference text gives (null: list order).
std::vector<media_fmt> dummy_format_list(const char* preference);

class dummy_device final : public audio_device_ops {
  public:
    static constexpr int kCapacity = 16;
    dummy_device();
    ~dummy_device() override;

    int open(media_fmt* format, uint32_t key, int mode) override;
    int close(int ch) override;
    int setfmt(int ch, media_fmt* format) override;
    const media_fmt* getfmt(int ch) override;
    int write(int ch, std::span<const uint8_t> buf) override;
    int read(int ch, std::span<uint8_t> buf) override;
    int poll(int ch, int mask, void* arg, dev_callback cb) override;
    int skip(int ch, std::span<const uint8_t> buf) override { return write(ch, buf); }

  private:
    dummy_channel* channel(int ch) const;
    static void write_timeout(void* arg);
    std::vector<std::unique_ptr<dummy_channel>> channels_;
};
