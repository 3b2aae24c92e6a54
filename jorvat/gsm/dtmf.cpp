#include "jorvat/gsm/dtmf.h"

#include <fcntl.h>
#include <poll.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/log.h"
#include "framework/sockreg.h"
#include "platform/g711/g711.h"
#include "platform/syscfg/syscfg.h"
#include "platform/vpdsp/vpdsp.h"

namespace {

constexpr std::array<char, 256> make_key_table() {
    constexpr char keys[4][4] = {
        {'1', '2', '3', 'A'}, {'4', '5', '6', 'B'}, {'7', '8', '9', 'C'}, {'*', '0', '#', 'D'}};
    std::array<char, 256> table{};
    for (auto& k : table) k = '?';
    table[0] = 0;
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) table[(1 << row) | (1 << (col + 4))] = keys[row][col];
    return table;
}
constexpr std::array<char, 256> kKeyTable = make_key_table();

// The resonator's damping, in Q12.
constexpr int32_t kDamping = 3853;

void repeat_done(void* arg) {
    stop_timer(static_cast<dtmf_detector*>(arg)->repeat_timer.get());
}

int32_t magnitude(int32_t v) {
    return v < 0 ? -v : v;
}

void forget_key(dtmf_detector& det) {
    det.detected_mask = 0;
    det.hits = 0;
    det.last_mask = 0;
    det.hold = 0;
}

// One detector step without the gap timer: true when the sample showed the key being heard.
inline bool decode_step(dtmf_detector& det, int sample) {
    const int32_t x = sample / 8;
    det.level += (magnitude(x) - det.level) / 128;
    int mask = 0;
    for (int i = 0; i < DTMF_TONES; ++i) {
        const int32_t d = x - det.s2[i];
        const int32_t t = kDamping * d / 4096;
        const int32_t a = x + t;
        const int32_t u = kDtmfCoef[i] * (a - det.s1[i]) / 4096;
        det.s2[i] = det.s1[i] + u;
        det.s1[i] = a + u;
        const int32_t e = d - t;
        det.power[i] += (magnitude(e) - det.power[i]) / 64;
        if (det.power[i] >= DTMF_MIN_POWER && det.power[i] > det.level) mask |= 1 << i;
    }
    if (mask != det.last_mask) {
        if (det.hold > 0) {
            --det.hold;
        } else {
            det.last_mask = mask;
            if (det.hits > 0) --det.hits;
        }
        return false;
    }
    const char key = kKeyTable[static_cast<unsigned>(mask)];
    if (key == 0 || key == '?') return false;
    det.detected_mask = mask;
    ++det.hits;
    if (det.hits == DTMF_HOLD_HITS) det.hold = DTMF_HOLD;
    return true;
}

}  // namespace

char dtmf_key_of(int mask) {
    if (mask < 0 || mask > 255) return '?';
    return kKeyTable[static_cast<unsigned>(mask)];
}

int keycode_conver(char key) {
    if (key == '#') return 11;
    if (key == '*') return 10;
    return key - '0';
}

int dtmf_gap_from(const char* value) {
    if (value == nullptr) return DTMF_DEFAULT_GAP;
    const int gap = std::atoi(value);
    if (gap < DTMF_MIN_GAP) return DTMF_MIN_GAP;
    if (gap > DTMF_MAX_GAP) return DTMF_MAX_GAP;
    return gap;
}

int dtmf_detect_init(dtmf_detector& det, dtmf_port* owner, int dsp_channel) {
    det.owner = owner;
    det.dsp_channel = dsp_channel;
    det.fd = -1;
    det.running = 0;
    const auto gap = getsyscfg("DTMF_MIN_T_GAP");
    det.gap_ms = dtmf_gap_from(gap ? gap->c_str() : nullptr);
    det.gap_timer.reset(
        _create_timer(static_cast<uint32_t>(det.gap_ms), &det, dtmf_emit, "dtmf_emit"));
    det.repeat_timer.reset(_create_timer(DTMF_REPEAT_MS, &det, repeat_done, "dtmf_repeat"));
    if (!det.gap_timer || !det.repeat_timer) return -1;
    return 0;
}

int open_dsp(const char* path) {
    const int fd = vpdsp_open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        std::fprintf(stderr, "cannot open device %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    uint32_t format = DTMF_SAMPLE_FORMAT;
    if (vpdsp_ioctl(fd, VPDSP_REQ_CODEC, &format) < 0)
        std::fprintf(stderr, "cannot set codec: %s\n", std::strerror(errno));
    return fd;
}

int dtmf_detect_open(dtmf_detector& det) {
    if (det.running) return 0;
    if (det.owner) det.owner->dtmf_encode_detect(0);
    const int fd = open_dsp(vpdsp_voice_path(det.dsp_channel).c_str());
    if (fd < 0) {
        DEBUG_LOG(4, "cannot open vpdsp");
        return -1;
    }
    det.fd = fd;
    det.running = 1;
    if (register_sock(fd, POLLIN, &det, dsp_callback) < 0) {
        vpdsp_close(fd);
        det.fd = -1;
        det.running = 0;
        if (det.owner) det.owner->dtmf_encode_detect(1);
        return -1;
    }
    return 0;
}

void dtmf_detect_close(dtmf_detector& det) {
    if (!det.running) return;
    if (det.owner) det.owner->dtmf_encode_detect(1);
    if (det.fd >= 0) {
        unregister_sock(det.fd, &det, dsp_callback);
        vpdsp_close(det.fd);
    }
    det.fd = -1;
    det.running = 0;
    // A key half heard when the line closes is not reported afterwards.
    stop_timer(det.gap_timer.get());
    forget_key(det);
}

void dsp_callback(void* arg, int events, int fd) {
    auto& det = *static_cast<dtmf_detector*>(arg);
    uint8_t frame[DTMF_FRAME_READ];
    const ssize_t n = vpdsp_read(fd, frame, sizeof frame);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        std::fprintf(stderr, "%s:%s() %d read dsp error: %s fd=%d\n", "dtmf_detect", "dsp_callback",
                     220, std::strerror(errno), fd);
        if (fd == 0) dtmf_detect_close(det);
        return;
    }
    if (n == 0) {
        // The line has gone; keeping it in the poll set would only spin.
        dtmf_detect_close(det);
        return;
    }
    if (events & POLLIN) dtmf_feed_frame(det, std::span<const uint8_t>(frame, size_t(n)));
}

void dtmf_feed_frame(dtmf_detector& det, std::span<const uint8_t> frame) {
    if (frame.size() < 6) return;
    size_t words = frame[2];
    if (words > DTMF_FRAME_WORDS) words = DTMF_FRAME_WORDS;
    if (words > (frame.size() - 6) / 2) words = (frame.size() - 6) / 2;
    bool key_seen = false;
    for (size_t j = 0; j < words; ++j) {
        const size_t at = 6 + 2 * j;
        key_seen |= decode_step(det, g711::alaw2linear(frame[at + 1]));
        key_seen |= decode_step(det, g711::alaw2linear(frame[at]));
    }
    // The samples of one record are all handled at the same moment: one re-arming stands for
    // the re-arming by each of them.
    if (key_seen) start_timer(det.gap_timer.get(), 1);
}

void dtmf_decode(dtmf_detector& det, int sample) {
    if (decode_step(det, sample)) start_timer(det.gap_timer.get(), 1);
}

void dtmf_emit(void* arg) {
    auto& det = *static_cast<dtmf_detector*>(arg);
    stop_timer(det.gap_timer.get());
    const char key = dtmf_key_of(det.detected_mask);
    if (det.hits > DTMF_MIN_HITS && key != 0 && key != '?') {
        start_timer(det.repeat_timer.get(), 1);
        if (det.owner) det.owner->dtmf_key(keycode_conver(key));
    }
    forget_key(det);
}
