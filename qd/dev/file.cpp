#include "qd/dev/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "framework/log.h"
#include "framework/options.h"
#include "framework/timer.h"

namespace {

struct file_channel final : audio_channel_priv {
    unique_timer capture_timer;
    timer_time capture_due = 0;
    size_t read_offset = 0;
    unique_timer playback_timer;
    timer_time playback_due = 0;
    int out_fd = -1;
    audio_channel* ch = nullptr;
    audio_file_device* dev = nullptr;

    ~file_channel() override {
        if (out_fd >= 0) ::close(out_fd);
    }
};

file_channel* priv_of(audio_channel& ch) {
    return static_cast<file_channel*>(ch.priv.get());
}

// The output name: the pattern with its one %d replaced by n (a pattern without any % is a
// plain name); nothing for any other conversion.
std::optional<std::string> output_name(const std::string& pattern, int n) {
    std::optional<std::string> name;
    if (pattern.find('%') == std::string::npos)
        name = pattern;
    else
        name = format_template("AUFILEPAT", pattern, n);
    return name;  // used whole: a name cut to a buffer's size would name another file
}

}  // namespace

audio_file_device::audio_file_device(std::vector<uint8_t> contents,
                                     std::optional<std::string> pattern)
    : contents_(std::move(contents)), pattern_(std::move(pattern)) {
    capacity_ = 16;
    kinds_ = {KIND_LINEAR};
    rates_ = {8000};
}

audio_file_device::~audio_file_device() {
    close_all();
}

int audio_file_device::hook_open(audio_channel& ch, int mode) {
    auto p = std::make_unique<file_channel>();
    p->ch = &ch;
    p->dev = this;
    if ((mode & DEV_MODE_PLAYBACK) && pattern_) {
        auto name = output_name(*pattern_, number_);
        if (!name) return -1;
        p->out_fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (p->out_fd < 0) {
            DLOG(0, "cannot open %s", name->c_str());
            LOGSYSERR(0);
            return -1;
        }
    }
    ch.dev = this;
    ch.priv = std::move(p);
    return 0;
}

void audio_file_device::hook_close(audio_channel& ch) {
    ch.priv.reset();  // timers and the output descriptor go with the record
}

int audio_file_device::hook_poll(audio_channel& ch, int armed) {
    file_channel* p = priv_of(ch);
    if (!p) return -1;
    timer_time now = timer_now();
    if (armed & DEV_SIDE_READ) {
        if (!p->capture_timer)
            p->capture_timer.reset(
                _create_timer(0, p, record_callback, "audio_file_record_callback"));
        if (!p->capture_timer) return -1;
        p->capture_due = now;
        ch.capture_fill = 0;
        set_timeout(p->capture_timer.get(), now);
    }
    if (armed & DEV_SIDE_WRITE) {
        if (!p->playback_timer)
            p->playback_timer.reset(
                _create_timer(0, p, playback_callback, "audio_file_playback_callback"));
        if (!p->playback_timer) return -1;
        p->playback_due = now;
        ch.playback_pos = 0;
        set_timeout(p->playback_timer.get(), now);
    }
    if (armed == 0) {
        if (p->capture_timer) stop_timer(p->capture_timer.get());
        if (p->playback_timer) stop_timer(p->playback_timer.get());
    }
    return 0;
}

void audio_file_device::record_callback(void* arg) {
    auto* p = static_cast<file_channel*>(arg);
    audio_file_device* dev = p->dev;
    audio_channel* ch = p->ch;
    ch->ensure_capture_buf();
    const std::vector<uint8_t>& src = dev->contents_;
    if (src.empty()) {
        std::fill(ch->capture_buf.begin(), ch->capture_buf.end(), 0);
    } else {
        // The contents in a loop: what is left, then again from the start.
        for (size_t done = 0; done < ch->capture_buf.size();) {
            if (p->read_offset >= src.size()) p->read_offset = 0;
            size_t n = std::min(ch->capture_buf.size() - done, src.size() - p->read_offset);
            std::memcpy(ch->capture_buf.data() + done, src.data() + p->read_offset, n);
            done += n;
            p->read_offset += n;
        }
    }
    size_t size = ch->capture_size;
    if (ch->read_cb) ch->read_cb(ch->read_arg, dev, DEV_SIDE_READ, ch->capture_ts);
    if (!dev->holds(ch)) return;  // closed from the callback
    p->capture_due += static_cast<timer_time>(size / 2) * 125;
    set_timeout(p->capture_timer.get(), p->capture_due);
}

void audio_file_device::playback_callback(void* arg) {
    auto* p = static_cast<file_channel*>(arg);
    audio_file_device* dev = p->dev;
    audio_channel* ch = p->ch;
    if (ch->write_cb) {
        ch->write_cb(ch->write_arg, dev, DEV_SIDE_WRITE, ch->playback_ts);
        if (!dev->holds(ch)) return;
    }
    ch->playback_pos = 0;
    size_t len = std::min(ch->playback_len, ch->playback_buf.size());
    ssize_t written;
    if (len == 0) {
        static const uint8_t zeros[160] = {};
        written = p->out_fd >= 0 ? ::write(p->out_fd, zeros, sizeof zeros) : 160;
    } else {
        written = p->out_fd >= 0 ? ::write(p->out_fd, ch->playback_buf.data(), len)
                                 : static_cast<ssize_t>(len);
    }
    if (written < 0) {
        DLOG(0, "output fd: %d", p->out_fd);
        LOGSYSERR(0);
        written = static_cast<ssize_t>(len ? len : 160);  // keep the pace
    }
    ch->playback_pos = static_cast<size_t>(written);
    p->playback_due += static_cast<timer_time>(written / 2) * 125;
    set_timeout(p->playback_timer.get(), p->playback_due);
}

device_ptr audio_file_init(int index) {
    if (index > 3 || index < 0) return nullptr;
    const char* path = std::getenv("AUFILE");
    if (!path || !*path) path = "aufile.pcm";
    std::vector<uint8_t> contents;
    {
        std::ifstream in(path, std::ios::binary);
        if (in)
            contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string key = "AUFILEPAT" + std::to_string(index);
    const char* pat = std::getenv(key.c_str());
    if (!pat) pat = std::getenv("AUFILEPAT");
    std::optional<std::string> pattern;
    if (pat) pattern = pat;

    auto dev = std::make_unique<audio_file_device>(std::move(contents), std::move(pattern));
    dev->register_codec(create_g711alaw_codec());
    dev->register_codec(create_g711ulaw_codec());
    dev->register_codec(create_gsm_codec());
    if (dev->init("audio_file") < 0) return nullptr;
    audio_set_realtime();
    return dev;
}
