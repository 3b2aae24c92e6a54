#include "qd/vad/vad.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "framework/log.h"
#include "framework/options.h"
#include "platform/g711/g711.h"

namespace {

uint32_t g_handed_on = 0;

}  // namespace

std::optional<uint32_t> vad_option(const char* name, uint32_t low, uint32_t high) {
    const char* text = app_getopt(name);
    if (text == nullptr || *text == 0) return std::nullopt;
    std::optional<int32_t> v = option_number(text);
    if (!v || *v < 0 || static_cast<uint32_t>(*v) < low || static_cast<uint32_t>(*v) > high) {
        std::fprintf(stderr, "%s: \"%s\" is not a number from %u to %u; using the default\n", name,
                     text, low, high);
        return std::nullopt;
    }
    return static_cast<uint32_t>(*v);
}

void vad_deleter::operator()(vad_detector* d) const {
    vad_close(d);
}

vad_ptr create_vad(vad_unit* unit) {
    vad_ptr d(new (std::nothrow) vad_detector);
    if (!d) {
        LOGSYSERR(3);
        return nullptr;
    }
    d->unit = unit;
    d->params = vad_params_setting();
    try {
        d->history.assign(d->params.window, 0);
    } catch (const std::bad_alloc&) {
        LOGSYSERR(3);
        return nullptr;
    }
    d->silence.reset(_create_timer(d->params.expiry_ms, d.get(), vad_stop, "vad_stop"));
    if (!d->silence) {
        LOGSYSERR(3);
        return nullptr;
    }
    return d;
}

int vad_detect(vad_detector* d, std::span<uint8_t> buffer, int* length) {
    if (*length < 0 || static_cast<size_t>(*length) > buffer.size()) return -1;
    size_t len = static_cast<size_t>(*length);
    size_t examined = std::min(len, VAD_MAX_FRAME) & ~size_t{1};
    for (size_t i = VAD_HEADER; i < examined; i += 2) {
        // Each byte pair gives two samples, the second byte first.
        int16_t pair[2] = {g711::alaw2linear(buffer[i + 1]), g711::alaw2linear(buffer[i])};
        for (int16_t sample : pair) {
            uint16_t m = static_cast<uint16_t>(sample < 0 ? -static_cast<int32_t>(sample) : sample);
            uint16_t& slot = d->history[d->next];  // the magnitude N samples earlier
            d->sum = d->sum - slot + m;
            slot = m;
            if (++d->next == d->history.size()) d->next = 0;
            if (d->sum >= d->params.threshold) {
                start_timer(d->silence.get(), 1);
                if (!d->speaking) {
                    DLOG(2, "SPEAKING... ");
                    d->speaking = true;
                    d->unit->process_vad(1);
                }
            }
        }
    }
    if (d->held.empty()) DLOG(1, "buffer count %d", 1);
    try {
        d->held.emplace_back(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(len));
    } catch (const std::bad_alloc&) {
        LOGSYSERR(3);
        return -1;
    }
    if (d->held.size() > VAD_HOLD_FRAMES) d->held.pop_front();
    if (d->speaking && d->unit->vad_reading() && d->held.size() == VAD_HOLD_FRAMES) {
        const std::vector<uint8_t>& oldest = d->held.front();
        if (oldest.size() > buffer.size()) {
            LOGFAIL(3);
            return -1;
        }
        std::memcpy(buffer.data(), oldest.data(), oldest.size());
        *length = static_cast<int>(oldest.size());
        g_handed_on++;
        return *length;
    }
    return 0;
}

void vad_stop(void* arg) {
    auto* d = static_cast<vad_detector*>(arg);
    DLOG(2, "SILENCE!");
    d->unit->process_vad(0);  // the unit closes the detector here
}

std::deque<std::vector<uint8_t>> vad_take_held(vad_detector* d) {
    std::deque<std::vector<uint8_t>> out;
    out.swap(d->held);
    return out;
}

void vad_close(vad_detector* d) {
    if (d == nullptr) return;
    DLOG(2, "VAD detect read buffer count: %d", static_cast<int>(g_handed_on));
    g_handed_on = 0;
    delete d;
}

uint32_t vad_handed_on_count() {
    return g_handed_on;
}
