#include "qd/dev/audio.h"

#include <algorithm>

#include "framework/log.h"
#include "framework/options.h"
#include "framework/util.h"
#include "qd/dev/preference.h"

device_info build_device_info(const char* kind, const char* name,
                              const std::vector<codec_ptr>& codecs, const char* preference) {
    device_info info;
    info.kind = kind;
    info.name = name;
    std::vector<const codec*> chosen;
    if (preference) {
        DLOG(1, "preference: %s", preference);
        size_t at = 0;
        for (;;) {
            std::string word(preference_next_name(preference, &at, false));
            if (word.empty()) break;
            DLOG(1, "codec: %s", word.c_str());
            for (const auto& c : codecs) {
                if (c->name() == word &&
                    std::find(chosen.begin(), chosen.end(), c.get()) == chosen.end()) {
                    chosen.push_back(c.get());
                    break;
                }
            }
        }
    }
    for (const auto& c : codecs) {
        if (std::find(chosen.begin(), chosen.end(), c.get()) != chosen.end()) continue;
        if (preference && preference_excludes(preference, c->name())) continue;
        chosen.push_back(c.get());
    }
    for (const codec* c : chosen) info.formats.push_back(c->format());
    return info;
}

audio_device::~audio_device() {
    // A concrete device has closed its channels already; what is left needs no hook.
    channels_.clear();
}

void audio_device::register_codec(codec_ptr c) {
    if (!c) {
        LOGFAIL(0);
        return;
    }
    codecs_.push_back(std::move(c));
}

void audio_device::hook_getopt(audio_channel&, int& kind, int& rate) {
    kind = KIND_LINEAR;
    rate = 8000;
}

int audio_device::hook_setopt(audio_channel&, int kind, int rate) {
    return kind == KIND_LINEAR && rate == 8000 ? 0 : -1;
}

int audio_device::init(const char* name) {
    if (channels_.empty()) channels_.resize(static_cast<size_t>(capacity_));
    info_ = std::make_unique<device_info>(
        build_device_info("audio", name, codecs_, app_getopt("codec-preference")));
    return 0;
}

audio_channel* audio_device::channel(int ch) const {
    if (ch < 0 || ch >= static_cast<int>(channels_.size())) return nullptr;
    return channels_[static_cast<size_t>(ch)].get();
}

audio_channel* audio_device::checked(int ch, const char* func, int line) const {
    audio_channel* c = channel(ch);
    if (!c) logfail(0, func, __FILE_NAME__, line);
    return c;
}

int audio_device::open(media_fmt* format, uint32_t, int mode) {
    auto slot = std::find(channels_.begin(), channels_.end(), nullptr);
    if (slot == channels_.end()) {
        LOGFAIL(0);
        return -1;
    }
    int index = static_cast<int>(slot - channels_.begin());
    auto ch = std::make_unique<audio_channel>();
    ch->capture_ts = fw_random();
    ch->mode = mode & 3;
    audio_channel* c = ch.get();
    *slot = std::move(ch);
    if (hook_open(*c, c->mode) < 0) {
        channels_[static_cast<size_t>(index)].reset();
        return -1;
    }
    if (format && setfmt(index, format) < 0) {
        DLOG(0, "cannot open channel with %s codec", format->name.c_str());
        close(index);
        return -1;
    }
    return index;
}

int audio_device::setfmt(int index, media_fmt* format) {
    audio_channel* ch = checked(index, __func__, __LINE__);
    if (!ch || !format) return -1;
    codec* found = nullptr;
    for (const auto& c : codecs_) {
        const media_fmt& own = c->format();
        if ((format->payload_type < 255 && format->payload_type == own.payload_type) ||
            format->name == own.name) {
            found = c.get();
            break;
        }
    }
    if (!found) return -1;
    const media_fmt& own = found->format();
    if (std::find(rates_.begin(), rates_.end(), static_cast<int>(own.clock_rate)) == rates_.end())
        return -1;

    uint16_t fpp = format->frames_per_packet ? format->frames_per_packet : own.frames_per_packet;
    for (int kind : found->kinds()) {
        if (std::find(kinds_.begin(), kinds_.end(), kind) == kinds_.end()) continue;
        size_t capture = size_t{fpp} * own.samples_per_frame * (kind == KIND_LINEAR ? 2 : 1);
        if (capture == 0 || capture > kMaxCaptureBytes) {
            DLOG(0, "frames per packet %d: capture of %zu bytes refused", fpp, capture);
            return -1;
        }
        if (hook_setopt(*ch, kind, static_cast<int>(own.clock_rate)) != 0) continue;
        encoder_ptr enc = found->create_encoder(*format, kind);
        decoder_ptr dec = found->create_decoder(*format, kind);
        if (!enc || !dec) continue;
        ch->cdc = found;
        ch->kind = kind;
        ch->enc = std::move(enc);
        ch->dec = std::move(dec);
        DLOG(1, "frames per packet: %d", format->frames_per_packet);
        if (format->frames_per_packet == 0) format->frames_per_packet = own.frames_per_packet;
        ch->capture_buf.clear();
        ch->capture_buf.shrink_to_fit();
        ch->capture_size = capture;
        ch->capture_fill = 0;
        DLOG(1, "record_bufsiz: %zu", ch->capture_size);
        ch->playback_buf.clear();
        ch->playback_buf.shrink_to_fit();
        ch->playback_len = 0;
        ch->playback_pos = 0;
        return 0;
    }
    return -1;
}

const media_fmt* audio_device::getfmt(int index) {
    audio_channel* ch = checked(index, __func__, __LINE__);
    if (!ch) return nullptr;
    if (!ch->cdc) {
        LOGFAIL(0);
        return nullptr;
    }
    return &ch->cdc->format();
}

int audio_device::read(int index, std::span<uint8_t> buf) {
    audio_channel* ch = checked(index, __func__, __LINE__);
    if (!ch || !ch->enc || ch->capture_buf.empty()) return -1;
    return ch->enc->convert(*ch, buf);
}

int audio_device::write(int index, std::span<const uint8_t> buf) {
    audio_channel* ch = checked(index, __func__, __LINE__);
    if (!ch || !ch->dec) return -1;
    int n = ch->dec->convert(*ch, buf);
    if (n >= 0) ch->playback_len = static_cast<size_t>(n);
    return n;
}

int audio_device::skip(int index, std::span<const uint8_t> buf) {
    audio_channel* ch = checked(index, __func__, __LINE__);
    if (!ch || !ch->dec) return -1;
    int n = ch->dec->convert(*ch, buf);
    if (n >= 0) ch->playback_pos = static_cast<size_t>(n / 2);
    return n;
}

int audio_device::poll(int index, int mask, void* arg, dev_callback cb) {
    audio_channel* ch = checked(index, __func__, __LINE__);
    if (!ch) return -1;
    if ((mask & DEV_SIDE_READ) && !(ch->mode & DEV_MODE_CAPTURE)) {
        LOGFAIL(0);
        return -1;
    }
    if ((mask & DEV_SIDE_WRITE) && !(ch->mode & DEV_MODE_PLAYBACK)) {
        LOGFAIL(0);
        return -1;
    }
    int armed = 0;
    if (mask & DEV_SIDE_READ) {
        ch->read_arg = arg;
        ch->read_cb = cb;
        if (cb) armed |= DEV_SIDE_READ;
    }
    if (mask & DEV_SIDE_WRITE) {
        ch->write_arg = arg;
        ch->write_cb = cb;
        if (cb) armed |= DEV_SIDE_WRITE;
    }
    return hook_poll(*ch, armed) < 0 ? -1 : 0;
}

int audio_device::close(int index) {
    audio_channel* ch = channel(index);
    if (!ch) return -1;
    ch->enc.reset();
    ch->dec.reset();
    ch->capture_buf.clear();
    ch->playback_buf.clear();
    hook_close(*ch);
    channels_[static_cast<size_t>(index)].reset();
    return 0;
}

bool audio_device::holds(const audio_channel* ch) const {
    return ch && std::any_of(channels_.begin(), channels_.end(),
                             [ch](const auto& c) { return c.get() == ch; });
}

void audio_device::close_all() {
    for (int i = 0; i < static_cast<int>(channels_.size()); ++i)
        if (channels_[static_cast<size_t>(i)]) close(i);
}
