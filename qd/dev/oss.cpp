#include "qd/dev/oss.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>

#include "framework/log.h"
#include "qd/dev/soundio.h"

audio_dsp_device::audio_dsp_device() {
    capacity_ = 2;
    kinds_ = {KIND_LINEAR};
    rates_ = {8000};
}

audio_dsp_device::~audio_dsp_device() {
    close_all();
    rec_.timer.reset();
    play_.timer.reset();
    if (rec_.fd >= 0) sound().close(rec_.fd);
    if (play_.fd >= 0 && !shared_fd_) sound().close(play_.fd);
}

bool audio_dsp_device::configure(int fd) {
    const struct {
        unsigned long request;
        int value;
    } steps[] = {
        {kSndctlDspSetfmt, kAfmtS16Le},
        {kSndctlDspChannels, 1},
        {kSndctlDspSpeed, 8000},
    };
    for (const auto& s : steps) {
        int v = s.value;
        if (sound().ioctl_ptr(fd, s.request, &v) < 0) {
            DLOG(0, "request 0x%lX on fd %d", s.request, fd);
            LOGSYSERR(0);
            return false;
        }
        if (v != s.value) {
            DLOG(0, "request 0x%lX on fd %d: %d in place of %d", s.request, fd, v, s.value);
            return false;
        }
    }
    return true;
}

bool audio_dsp_device::start(const std::string& record_path, const char* play_path) {
    rec_.path = record_path;
    if (play_path) {
        play_.path = play_path;
        rec_.fd = sound().open(rec_.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (rec_.fd < 0) {
            DLOG(0, "cannot open %s", rec_.path.c_str());
            LOGSYSERR(0);
            return false;
        }
        if (!configure(rec_.fd)) return false;
        play_.fd = sound().open(play_.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (play_.fd < 0) {
            DLOG(0, "cannot open %s", play_.path.c_str());
            LOGSYSERR(0);
            return false;
        }
        return configure(play_.fd);
    }
    play_.path = record_path;
    rec_.fd = sound().open(rec_.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (rec_.fd < 0) {
        DLOG(0, "cannot open %s", rec_.path.c_str());
        LOGSYSERR(0);
        return false;
    }
    play_.fd = rec_.fd;
    shared_fd_ = true;
    return configure(rec_.fd);
}

int audio_dsp_device::hook_open(audio_channel& ch, int mode) {
    if ((mode & DEV_MODE_CAPTURE) && rec_.timer) {
        DLOG(0, "a channel is capturing already");
        return -1;
    }
    if ((mode & DEV_MODE_PLAYBACK) && play_.timer) {
        DLOG(0, "a channel is playing already");
        return -1;
    }
    if (mode & DEV_MODE_CAPTURE) {
        rec_.timer.reset(_create_timer(0, this, record_callback, "audio_dsp_record_callback"));
        if (!rec_.timer) return -1;
        rec_.ch = &ch;
    }
    if (mode & DEV_MODE_PLAYBACK) {
        play_.timer.reset(_create_timer(0, this, playback_callback, "audio_dsp_playback_callback"));
        if (!play_.timer) {
            if (mode & DEV_MODE_CAPTURE) {
                rec_.timer.reset();
                rec_.ch = nullptr;
            }
            return -1;
        }
        play_.ch = &ch;
    }
    ch.dev = this;
    return 0;
}

void audio_dsp_device::hook_close(audio_channel& ch) {
    if ((ch.mode & DEV_MODE_CAPTURE) && rec_.ch == &ch) {
        rec_.timer.reset();
        rec_.ch = nullptr;
    }
    if ((ch.mode & DEV_MODE_PLAYBACK) && play_.ch == &ch) {
        play_.timer.reset();
        play_.ch = nullptr;
    }
}

int audio_dsp_device::hook_poll(audio_channel& ch, int armed) {
    if ((armed & DEV_SIDE_READ) && rec_.ch == &ch) {
        ch.capture_fill = 0;
        rec_.due = timer_now();
        set_timer_interval(rec_.timer.get(), 0);
        start_timer(rec_.timer.get(), 2);
    }
    if ((armed & DEV_SIDE_WRITE) && play_.ch == &ch) {
        if (ch.write_cb) {
            ch.write_cb(ch.write_arg, this, DEV_SIDE_WRITE, 0);
            if (!holds(&ch)) return 0;
        }
        ch.playback_pos = 0;
        play_.due = timer_now();
        set_timer_interval(play_.timer.get(), 0);
        start_timer(play_.timer.get(), 1);
    }
    return 0;
}

void audio_dsp_device::restart(timer* t, int64_t ms) {
    set_timer_interval(t, static_cast<uint32_t>(std::max<int64_t>(ms, 0)));
    start_timer(t, 1);
}

void audio_dsp_device::record_callback(void* arg) {
    auto* dev = static_cast<audio_dsp_device*>(arg);
    side& s = dev->rec_;
    audio_channel* ch = s.ch;
    if (!ch || ch->capture_size == 0) return;
    ch->ensure_capture_buf();
    ssize_t n = sound().read(s.fd, ch->capture_buf.data() + ch->capture_fill,
                             ch->capture_size - ch->capture_fill);
    if (n < 0) {
        int err = errno;
        DLOG(0, "record fd: %d", s.fd);
        LOGSYSERR(0);
        if (err == EAGAIN || err == EINTR) restart(s.timer.get(), 1);
        return;  // any other error stops the capture
    }
    if (n == 0) {  // nothing yet
        restart(s.timer.get(), 1);
        return;
    }
    s.due += static_cast<timer_time>(n) * 125 / 2;  // 16 bytes per ms
    ch->capture_fill += static_cast<size_t>(n);
    if (ch->capture_fill >= ch->capture_size) {
        ch->capture_fill = 0;
        if (ch->read_cb) {
            ch->read_cb(ch->read_arg, dev, DEV_SIDE_READ, ch->capture_ts);
            if (!dev->holds(ch) || !s.timer) return;
        }
    }
    restart(s.timer.get(), timer_diff_ms(s.due, timer_now()));
}

void audio_dsp_device::playback_callback(void* arg) {
    auto* dev = static_cast<audio_dsp_device*>(arg);
    side& s = dev->play_;
    audio_channel* ch = s.ch;
    if (!ch) return;
    if (ch->playback_len == 0) {
        if (ch->write_cb) {
            ch->write_cb(ch->write_arg, dev, DEV_SIDE_WRITE, ch->playback_ts);
            if (!dev->holds(ch) || !s.timer) return;
        }
        ch->playback_pos = 0;
        if (ch->playback_len == 0) {
            restart(s.timer.get(), 5);
            return;
        }
        s.due = timer_now();
    }
    size_t len = std::min(ch->playback_len, ch->playback_buf.size());
    ssize_t n = 0;
    if (ch->playback_pos < len) {
        n = sound().write(s.fd, ch->playback_buf.data() + ch->playback_pos, len - ch->playback_pos);
        if (n < 0) {
            int err = errno;
            DLOG(0, "playback fd: %d", s.fd);
            LOGSYSERR(0);
            // A full device is no error: try again shortly. Anything else stops playback.
            if (err == EAGAIN || err == EINTR) restart(s.timer.get(), 1);
            return;
        }
    }
    s.due += static_cast<timer_time>(n) * 125 / 2;
    ch->playback_pos += static_cast<size_t>(n);
    if (ch->playback_pos >= len) {
        if (ch->write_cb) {
            ch->write_cb(ch->write_arg, dev, DEV_SIDE_WRITE, ch->playback_ts);
            if (!dev->holds(ch) || !s.timer) return;
        }
        ch->playback_pos = 0;
    }
    restart(s.timer.get(), timer_diff_ms(s.due, timer_now()));
}

device_ptr audio_dsp_init(int) {
    const char* rec = std::getenv("RECORD_DEV");
    if (!rec || !*rec) rec = "/dev/dsp";
    const char* play = std::getenv("PLAY_DEV");
    if (play && !*play) play = nullptr;
    auto dev = std::make_unique<audio_dsp_device>();
    if (!dev->start(rec, play)) return nullptr;
    dev->register_codec(create_gsm_codec());
    dev->register_codec(create_g711alaw_codec());
    dev->register_codec(create_g711ulaw_codec());
    if (dev->init("audio_dsp") < 0) return nullptr;
    return dev;
}
