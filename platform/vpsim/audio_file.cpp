#include "platform/vpsim/audio_file.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vpsim {

namespace {

constexpr size_t kMaxFile = 64u << 20;

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

void to_samples(std::span<const uint8_t> b, std::vector<int16_t>& out) {
    out.resize(b.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = int16_t(le16(&b[2 * i]));
}

void wav_header(uint8_t h[44], uint32_t data_bytes) {
    std::memcpy(h, "RIFF", 4);
    uint32_t riff = 36 + data_bytes;
    for (int i = 0; i < 4; ++i) h[4 + i] = uint8_t(riff >> (8 * i));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    const uint8_t fmt[20] = {16, 0, 0,    0,    1, 0, 1, 0, 0x40, 0x1F,
                             0,  0, 0x80, 0x3E, 0, 0, 2, 0, 16,   0};
    std::memcpy(h + 16, fmt, 20);
    std::memcpy(h + 36, "data", 4);
    for (int i = 0; i < 4; ++i) h[40 + i] = uint8_t(data_bytes >> (8 * i));
}

}  // namespace

std::string parse_audio(std::span<const uint8_t> b, std::vector<int16_t>& samples) {
    samples.clear();
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
        std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
        to_samples(b, samples);
        return {};
    }
    size_t pos = 12;
    bool have_fmt = false;
    while (pos + 8 <= b.size()) {
        uint32_t len = le32(&b[pos + 4]);
        size_t body = pos + 8;
        size_t avail = b.size() - body;
        if (std::memcmp(&b[pos], "fmt ", 4) == 0) {
            if (len < 16 || len > avail) return "bad WAV format chunk";
            uint16_t tag = le16(&b[body]), channels = le16(&b[body + 2]);
            uint32_t rate = le32(&b[body + 4]);
            uint16_t bits = le16(&b[body + 14]);
            if (tag != 1 || channels != 1 || rate != 8000 || bits != 16)
                return "WAV must be PCM 16-bit mono 8000 Hz";
            have_fmt = true;
        } else if (std::memcmp(&b[pos], "data", 4) == 0) {
            if (!have_fmt) return "WAV data before format";
            // A writer that never set the size leaves it too large: take what is there.
            size_t take = len > avail ? avail : len;
            to_samples(b.subspan(body, take), samples);
            return {};
        }
        if (len > avail) break;
        pos = body + len + (len & 1);
    }
    return "WAV without data";
}

std::string load_audio(const std::string& path, std::vector<int16_t>& samples) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string("cannot open ") + path + ": " + std::strerror(errno);
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::string e = std::strerror(errno);
            ::close(fd);
            return "cannot read " + path + ": " + e;
        }
        if (n == 0) break;
        if (data.size() + size_t(n) > kMaxFile) {
            ::close(fd);
            return "file too large";
        }
        data.insert(data.end(), buf, buf + n);
    }
    ::close(fd);
    return parse_audio(data, samples);
}

std::string Recorder::open(const std::string& path) {
    close();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::string("cannot create ") + path + ": " + std::strerror(errno);
    f_ = fdopen(fd, "wb");
    if (!f_) {
        ::close(fd);
        return "cannot create " + path;
    }
    path_ = path;
    bytes_ = 0;
    wav_ = path.size() >= 4 && strcasecmp(path.c_str() + path.size() - 4, ".wav") == 0;
    if (wav_) {
        uint8_t h[44];
        wav_header(h, 0);
        fwrite(h, 1, sizeof(h), f_);
    }
    return {};
}

void Recorder::write(std::span<const int16_t> samples) {
    if (!f_) return;
    uint8_t buf[2 * 480];
    size_t n = 0;
    for (int16_t s : samples) {
        buf[n++] = uint8_t(s);
        buf[n++] = uint8_t(uint16_t(s) >> 8);
        if (n == sizeof(buf)) {
            fwrite(buf, 1, n, f_);
            n = 0;
        }
    }
    if (n) fwrite(buf, 1, n, f_);
    bytes_ += uint32_t(samples.size() * 2);
    fflush(f_);
}

void Recorder::close() {
    if (!f_) return;
    if (wav_ && fseek(f_, 0, SEEK_SET) == 0) {
        uint8_t h[44];
        wav_header(h, bytes_);
        fwrite(h, 1, sizeof(h), f_);
    }
    fclose(f_);
    f_ = nullptr;
    path_.clear();
}

}  // namespace vpsim
