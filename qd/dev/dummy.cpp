// The dummy device: accepts packets at a paced rate and produces none.
#include "qd/dev/dummy.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "framework/log.h"
#include "framework/timer.h"
#include "qd/dev/device.h"
#include "qd/dev/preference.h"

namespace {

// The formats the dummy device offers, as name, payload type, bit rate, clock rate, frame bytes,
// samples per frame, frames per packet and frame ms.
const std::vector<media_fmt>& dummy_formats() {
    static const std::vector<media_fmt> list = {
        {"g7231", 4, 6554, 8000, 24, 240, 1, 30, 0, std::nullopt},
        {"g729a", 18, 8192, 8000, 10, 80, 2, 10, 0, std::nullopt},
        {"gsm", 3, 13200, 8000, 33, 160, 1, 20, 0, std::nullopt},
        {"alaw", 8, 65536, 8000, 8, 8, 20, 1, 0, std::nullopt},
        {"ulaw", 0, 65536, 8000, 8, 8, 20, 1, 0, std::nullopt},
    };
    return list;
}

}  // namespace

std::vector<media_fmt> dummy_format_list(const char* preference) {
    const auto& all = dummy_formats();
    if (!preference) return all;
    std::vector<media_fmt> out;
    auto listed = [&](const std::string& n) {
        return std::any_of(out.begin(), out.end(), [&](const media_fmt& f) { return f.name == n; });
    };
    std::string_view text = preference;
    size_t at = 0;
    for (;;) {
        std::string word(preference_next_name(text, &at, true));
        if (word.empty()) break;
        for (const auto& f : all)
            if (f.name == word && !listed(word)) out.push_back(f);
    }
    for (const auto& f : all) {
        if (out.size() >= all.size()) break;
        if (listed(f.name)) continue;
        if (preference_excludes(text, f.name)) {
            DLOG(1, "skip: %s", f.name.c_str());
            continue;
        }
        out.push_back(f);
    }
    return out;
}

struct dummy_channel {
    dummy_device* dev = nullptr;
    int index = 0;
    unique_timer capture_timer;
    void* read_arg = nullptr;
    dev_callback read_cb = nullptr;
    unique_timer playback_timer;
    timer_time playback_due = 0;
    void* write_arg = nullptr;
    dev_callback write_cb = nullptr;
    media_fmt format;
};

dummy_device::dummy_device() {
    channels_.resize(kCapacity);
    info_ = std::make_unique<device_info>();
    info_->kind = "audio";
    info_->name = "dummy";
    info_->formats = dummy_format_list(std::getenv("AUDIO_CODEC_PREFERENCE"));
}

dummy_device::~dummy_device() {
    for (int i = 0; i < kCapacity; ++i) close(i);
}

dummy_channel* dummy_device::channel(int ch) const {
    if (ch < 0 || ch >= kCapacity) return nullptr;
    return channels_[static_cast<size_t>(ch)].get();
}

int dummy_device::open(media_fmt* format, uint32_t, int) {
    auto slot = std::find(channels_.begin(), channels_.end(), nullptr);
    if (slot == channels_.end()) {
        DLOG(0, "max_channels=%d", kCapacity);
        LOGFAIL(0);
        return -1;
    }
    int index = static_cast<int>(slot - channels_.begin());
    *slot = std::make_unique<dummy_channel>();
    (*slot)->dev = this;
    (*slot)->index = index;
    if (format && setfmt(index, format) < 0) {
        close(index);
        return -1;
    }
    return index;
}

int dummy_device::setfmt(int index, media_fmt* format) {
    dummy_channel* ch = channel(index);
    if (!ch || !format) return -1;
    if (format->frames_per_packet == 0) {
        for (const auto& f : dummy_formats()) {
            if (f.payload_type == format->payload_type || f.name == format->name) {
                format->frames_per_packet = f.frames_per_packet;
                break;
            }
        }
    }
    ch->format = *format;
    return 0;
}

const media_fmt* dummy_device::getfmt(int index) {
    dummy_channel* ch = channel(index);
    return ch ? &ch->format : nullptr;
}

int dummy_device::write(int index, std::span<const uint8_t> buf) {
    dummy_channel* ch = channel(index);
    if (!ch) {
        LOGFAIL(0);
        return -1;
    }
    ch->playback_due += 5000;
    return static_cast<int>(buf.size());
}

int dummy_device::read(int index, std::span<uint8_t>) {
    return channel(index) ? 0 : -1;
}

void dummy_device::write_timeout(void* arg) {
    auto* ch = static_cast<dummy_channel*>(arg);
    dummy_device* dev = ch->dev;
    int index = ch->index;
    if (ch->write_cb) ch->write_cb(ch->write_arg, dev, DEV_SIDE_WRITE, 0);
    // The callback may have closed the channel.
    if (dev->channel(index) != ch || !ch->playback_timer) return;
    int64_t ms = timer_diff_ms(ch->playback_due, timer_now()) - 4;
    set_timer_interval(ch->playback_timer.get(), static_cast<uint32_t>(std::max<int64_t>(ms, 0)));
    start_timer(ch->playback_timer.get(), 1);
}

int dummy_device::poll(int index, int mask, void* arg, dev_callback cb) {
    dummy_channel* ch = channel(index);
    if (!ch) return -1;
    if (mask & DEV_SIDE_READ) {
        ch->read_arg = arg;
        ch->read_cb = cb;
    }
    if (mask & DEV_SIDE_WRITE) {
        ch->write_arg = arg;
        ch->write_cb = cb;
        if (cb) {
            if (!ch->playback_timer)
                ch->playback_timer.reset(
                    _create_timer(0, ch, write_timeout, "dummy_dev_write_timeout_callback"));
            if (!ch->playback_timer) return -1;
            ch->playback_due = timer_now();
            set_timer_interval(ch->playback_timer.get(), 0);
            start_timer(ch->playback_timer.get(), 1);
        } else if (ch->playback_timer) {
            stop_timer(ch->playback_timer.get());
        }
    }
    return 0;
}

int dummy_device::close(int index) {
    if (!channel(index)) return -1;
    channels_[static_cast<size_t>(index)].reset();
    return 0;
}

device_ptr dummy_dev_init(int) {
    return std::make_unique<dummy_device>();
}
