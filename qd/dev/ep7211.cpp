#include "qd/dev/ep7211.h"

#include <fcntl.h>

#include <cerrno>

#include "framework/log.h"
#include "framework/options.h"
#include "framework/sockreg.h"
#include "qd/dev/soundio.h"

namespace {

struct ep7211_channel final : audio_channel_priv {
    int law = 0;  // 1 A-law, 0 u-law
};

int law_of(const audio_channel& ch) {
    auto* p = static_cast<const ep7211_channel*>(ch.priv.get());
    return p ? p->law : 0;
}

int open_indexed(const std::string& base, int index, int flags) {
    std::string path = base + std::to_string(index);
    int fd = sound().open(path.c_str(), flags);
    if (fd < 0 && index == 0) fd = sound().open(base.c_str(), flags);
    if (fd < 0) {
        DLOG(0, "cannot open %s", path.c_str());
        LOGFAIL(0);
    }
    return fd;
}

}  // namespace

audio_ep7211_device::audio_ep7211_device() {
    capacity_ = 32;
    kinds_ = {KIND_ALAW, KIND_ULAW};
    rates_ = {8000};
}

audio_ep7211_device::~audio_ep7211_device() {
    close_all();
    if (rec_fd_ >= 0) sound().close(rec_fd_);
    if (play_fd_ >= 0) sound().close(play_fd_);
}

bool audio_ep7211_device::start(int index) {
    const char* rec_opt = app_getopt("record-device");
    std::string rec = rec_opt ? rec_opt : "/dev/audio";
    const char* play_opt = app_getopt("playback-device");
    std::string play = play_opt ? play_opt : rec_opt ? rec_opt : "/dev/audio";
    rec_fd_ = open_indexed(rec, index, O_RDONLY | O_CLOEXEC);
    if (rec_fd_ < 0) return false;
    play_fd_ = open_indexed(play, index, O_WRONLY | O_CLOEXEC);
    return play_fd_ >= 0;
}

void audio_ep7211_device::hook_getopt(audio_channel& ch, int& kind, int& rate) {
    kind = law_of(ch) == 1 ? KIND_ALAW : KIND_ULAW;
    rate = 8000;
}

int audio_ep7211_device::hook_setopt(audio_channel& ch, int kind, int rate) {
    if (rate != 8000 || (kind != KIND_ALAW && kind != KIND_ULAW)) return -1;
    auto* p = static_cast<ep7211_channel*>(ch.priv.get());
    if (!p) return -1;
    p->law = kind == KIND_ALAW ? 1 : 0;
    if (capturing_ == &ch && sound().ioctl_value(rec_fd_, kEp7211SetLaw, p->law) < 0) {
        LOGSYSERR(0);
        return -1;
    }
    if (playing_ == &ch && sound().ioctl_value(play_fd_, kEp7211SetLaw, p->law) < 0) {
        LOGSYSERR(0);
        return -1;
    }
    return 0;
}

int audio_ep7211_device::hook_open(audio_channel& ch, int mode) {
    if ((mode & DEV_MODE_CAPTURE) && rec_fd_ < 0) return -1;
    if ((mode & DEV_MODE_PLAYBACK) && play_fd_ < 0) return -1;
    ch.priv = std::make_unique<ep7211_channel>();
    ch.dev = this;
    return 0;
}

void audio_ep7211_device::release_capture(audio_channel& ch) {
    if (capturing_ != &ch) return;
    DLOG(1, "unregister record fd: %d channel: %p", rec_fd_, static_cast<void*>(&ch));
    unregister_sock(rec_fd_, &ch, capture_handler);
    capturing_ = nullptr;
}

void audio_ep7211_device::release_playback(audio_channel& ch) {
    if (playing_ != &ch) return;
    DLOG(1, "unregister playback fd: %d channel: %p", play_fd_, static_cast<void*>(&ch));
    unregister_sock(play_fd_, &ch, playback_handler);
    playing_ = nullptr;
}

void audio_ep7211_device::hook_close(audio_channel& ch) {
    release_capture(ch);
    release_playback(ch);
    ch.priv.reset();
}

int audio_ep7211_device::hook_poll(audio_channel& ch, int armed) {
    if (armed == 0) {
        release_capture(ch);
        release_playback(ch);
        return 0;
    }
    int law = law_of(ch);
    if (armed & DEV_SIDE_READ) {
        if (capturing_ && capturing_ != &ch) return -1;
        DLOG(1, "register record fd: %d channel: %p", rec_fd_, static_cast<void*>(&ch));
        if (register_sock(rec_fd_, SOCK_EV_READ, &ch, capture_handler) < 0) return -1;
        capturing_ = &ch;
        if (sound().ioctl_value(rec_fd_, kEp7211SetLaw, law) < 0) LOGSYSERR(0);
        if (sound().ioctl_value(rec_fd_, kEp7211CaptureBlock, static_cast<long>(ch.capture_size)) <
            0) {
            LOGSYSERR(0);
            return -1;
        }
        ch.capture_fill = 0;
    }
    if (armed & DEV_SIDE_WRITE) {
        if (playing_ && playing_ != &ch) return -1;
        DLOG(1, "register playback fd: %d channel: %p", play_fd_, static_cast<void*>(&ch));
        if (register_sock(play_fd_, SOCK_EV_WRITE, &ch, playback_handler) < 0) return -1;
        playing_ = &ch;
        if (sound().ioctl_value(play_fd_, kEp7211SetLaw, law) < 0 ||
            sound().ioctl_value(play_fd_, kEp7211PlaybackBlock, kEp7211PlaybackBlockBytes) < 0) {
            LOGSYSERR(0);
            return -1;
        }
        ch.playback_pos = 0;
    }
    return 0;
}

void audio_ep7211_device::capture_handler(void* arg, int, int fd) {
    auto* ch = static_cast<audio_channel*>(arg);
    auto* dev = static_cast<audio_ep7211_device*>(ch->dev);
    if (ch->capture_size == 0) return;
    ch->ensure_capture_buf();
    ssize_t n = sound().read(fd, ch->capture_buf.data() + ch->capture_fill,
                             ch->capture_size - ch->capture_fill);
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        DLOG(0, "record fd: %d", fd);
        if (n < 0) LOGSYSERR(0);
        dev->release_capture(*ch);  // a closed or failed node would make the loop spin
        return;
    }
    ch->capture_fill += static_cast<size_t>(n);
    if (ch->capture_fill >= ch->capture_size) {
        ch->capture_fill = 0;
        if (ch->read_cb) ch->read_cb(ch->read_arg, dev, DEV_SIDE_READ, ch->capture_ts);
    }
}

void audio_ep7211_device::playback_handler(void* arg, int, int fd) {
    auto* ch = static_cast<audio_channel*>(arg);
    auto* dev = static_cast<audio_ep7211_device*>(ch->dev);
    size_t len = std::min(ch->playback_len, ch->playback_buf.size());
    if (len > ch->playback_pos) {
        ssize_t n =
            sound().write(fd, ch->playback_buf.data() + ch->playback_pos, len - ch->playback_pos);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return;
            DLOG(0, "playback fd: %d", fd);
            LOGSYSERR(0);
            dev->release_playback(*ch);
            return;
        }
        ch->playback_pos += static_cast<size_t>(n);
        if (ch->playback_pos >= len) {
            ch->playback_pos = 0;
            if (ch->write_cb) ch->write_cb(ch->write_arg, dev, DEV_SIDE_WRITE, ch->playback_ts);
        }
        return;
    }
    uint8_t silence[kEp7211SilenceBytes];
    std::fill(std::begin(silence), std::end(silence), law_of(*ch) == 1 ? 0x55 : 0x7F);
    if (sound().write(fd, silence, sizeof silence) < 0 && errno != EAGAIN && errno != EINTR) {
        DLOG(0, "playback fd: %d", fd);
        LOGSYSERR(0);
        dev->release_playback(*ch);
        return;
    }
    if (ch->write_cb) ch->write_cb(ch->write_arg, dev, DEV_SIDE_WRITE, ch->playback_ts);
}

device_ptr audio_ep7211_init(int index) {
    auto dev = std::make_unique<audio_ep7211_device>();
    if (!dev->start(index)) return nullptr;
    dev->register_codec(create_g711alaw_codec());
    dev->register_codec(create_g711ulaw_codec());
    dev->register_codec(create_gsm_codec());
    if (dev->init("audio_ep7211") < 0) return nullptr;
    audio_set_realtime();
    DLOG(1, "playback fd: %d record fd: %d", dev->playback_fd(), dev->record_fd());
    return dev;
}
