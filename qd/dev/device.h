// Devices that qd drives. Every device implements the ten operations of audio_device_ops; a
// media control unit uses a device only through them. Channel indexes are small non-negative
// integers returned by open().
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "qd/proto/records.h"

using media_fmt = qdproto::media_fmt;
using device_info = qdproto::device_info;

class audio_device_ops;

// Sides of a channel for poll() and its callbacks.
enum : int {
    DEV_SIDE_READ = 1,   // a captured packet can be read
    DEV_SIDE_WRITE = 4,  // the device wants data to play
};

// Open modes.
enum : int {
    DEV_MODE_CAPTURE = 1,
    DEV_MODE_PLAYBACK = 2,
};

// Device flags.
enum : uint32_t {
    DEV_FLAG_JITTER = 1,  // the device buffers jitter itself
    DEV_FLAG_RTP = 2,     // the device carries RTP itself
};

// Called as callback(argument, device, side, timestamp): side 1 when a packet can be read (the
// callback calls read), 4 when the device wants data (the callback calls write); timestamp is
// the channel's capture or playback RTP timestamp.
using dev_callback = void (*)(void* arg, audio_device_ops* dev, int side, uint32_t ts);

class audio_device_ops {
  public:
    virtual ~audio_device_ops() = default;  // release: the device and all its channels

    // Channel index, or -1. format may be null; key is the session key.
    virtual int open(media_fmt* format, uint32_t key, int mode) = 0;
    virtual int close(int ch) = 0;
    virtual int setfmt(int ch, media_fmt* format) = 0;
    virtual const media_fmt* getfmt(int ch) = 0;
    virtual int write(int ch, std::span<const uint8_t> buf) = 0;
    virtual int read(int ch, std::span<uint8_t> buf) = 0;
    // For each side named in mask, a non-null callback arms it and a null one disarms it.
    virtual int poll(int ch, int mask, void* arg, dev_callback cb) = 0;
    virtual int skip(int ch, std::span<const uint8_t> buf) = 0;
    // Absent unless has_conference().
    virtual bool has_conference() const { return false; }
    virtual int conference(int, uint32_t) { return -1; }

    const device_info* info() const { return info_.get(); }
    uint32_t flags() const { return flags_; }

  protected:
    std::unique_ptr<device_info> info_;
    uint32_t flags_ = 0;
};

using device_ptr = std::unique_ptr<audio_device_ops>;

// Releases the device (null allowed).
inline void device_release(device_ptr& d) {
    d.reset();
}

// A row of a device table; each table ends with a row of two nulls. The tables themselves are
// qd's (qd/gw/gw.h), since they name the DSP and input devices too.
struct device_table_row {
    const char* name;
    device_ptr (*init)(int index);  // the device for a media gateway index (0 to 18), or null
};

device_ptr audio_dsp_init(int index);
device_ptr audio_ep7211_init(int index);
device_ptr audio_file_init(int index);
device_ptr dummy_dev_init(int index);

// Puts the process under the round-robin real-time scheduler at priority 80; a failure is only
// logged (under "set_scheduler"). Tests replace the request.
using realtime_request = int (*)();
void set_realtime_request(realtime_request req);
void audio_set_realtime();
