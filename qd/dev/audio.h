// The generic audio device: turns a sound device that can only capture and play buffers of
// samples into a device that takes and gives RTP packets, through the codecs registered with
// it. A concrete device derives from audio_device, registers its codecs, lists its sample
// kinds and clock rates and supplies the hooks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qd/codec/conv/codec.h"
#include "qd/dev/device.h"

class audio_device;

// Private record a device keeps per channel.
struct audio_channel_priv {
    virtual ~audio_channel_priv() = default;
};

struct audio_channel : codec_channel {
    int mode = 0;  // DEV_MODE_CAPTURE | DEV_MODE_PLAYBACK
    audio_device* dev = nullptr;
    std::unique_ptr<audio_channel_priv> priv;
    void* read_arg = nullptr;
    dev_callback read_cb = nullptr;
    void* write_arg = nullptr;
    dev_callback write_cb = nullptr;
    codec* cdc = nullptr;
    size_t capture_fill = 0;
    encoder_ptr enc;
    size_t playback_pos = 0;
    decoder_ptr dec;
    int kind = 0;  // sample kind chosen at setfmt

    // The device's allocation of the capture buffer on first use.
    void ensure_capture_buf() {
        if (capture_buf.size() != capture_size) capture_buf.assign(capture_size, 0);
    }
};

// Largest capture a format may ask for (one second of 16-bit samples at 8000 Hz).
inline constexpr size_t kMaxCaptureBytes = 16000;

class audio_device : public audio_device_ops {
  public:
    audio_device() = default;
    ~audio_device() override;

    // Appends the codec; a null codec is logged and nothing is appended.
    void register_codec(codec_ptr c);
    // Allocates the channel table if there is none and builds the device description.
    int init(const char* name);

    int open(media_fmt* format, uint32_t key, int mode) override;
    int close(int ch) override;
    int setfmt(int ch, media_fmt* format) override;
    const media_fmt* getfmt(int ch) override;
    int write(int ch, std::span<const uint8_t> buf) override;
    int read(int ch, std::span<uint8_t> buf) override;
    int poll(int ch, int mask, void* arg, dev_callback cb) override;
    int skip(int ch, std::span<const uint8_t> buf) override;

    const std::vector<codec_ptr>& codecs() const { return codecs_; }
    // Whether ch is still one of the open channels (a callback may have closed it).
    bool holds(const audio_channel* ch) const;
    audio_channel* channel(int ch) const;
    int capacity() const { return capacity_; }

    // Hooks of the concrete device.
    virtual int hook_open(audio_channel& ch, int mode) = 0;
    virtual void hook_close(audio_channel& ch) = 0;
    // 0, or -1 when the device cannot arm the sides asked for.
    virtual int hook_poll(audio_channel& ch, int armed) = 0;
    // A channel's sample kind and clock rate; unless a device says otherwise, 16-bit linear
    // samples at 8000 Hz and nothing else.
    virtual void hook_getopt(audio_channel& ch, int& kind, int& rate);
    virtual int hook_setopt(audio_channel& ch, int kind, int rate);

  protected:
    // Closes every open channel through the hooks; a concrete device's destructor calls it
    // while its hooks still exist.
    void close_all();

    std::vector<codec_ptr> codecs_;
    int capacity_ = 0;
    std::vector<std::unique_ptr<audio_channel>> channels_;
    std::vector<int> kinds_;  // sample kinds the device plays and captures
    std::vector<int> rates_;  // clock rates, Hz

  private:
    audio_channel* checked(int ch, const char* func, int line) const;
};

// The device description: kind and name, and the codecs' formats in the order the
// preference text gives (null: registration order). Names in the text are runs of letters,
// digits, '_' and '-', separated by blanks and one ':' or ','; scanning stops at any other
// character. Codecs not named follow in registration order unless the text holds '!' right
// before the codec's whole name.
device_info build_device_info(const char* kind, const char* name,
                              const std::vector<codec_ptr>& codecs, const char* preference);
