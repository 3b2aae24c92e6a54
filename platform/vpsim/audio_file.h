// Sound files a simulated handset plays or records: raw 16-bit little-endian mono 8 kHz, or WAV
// (PCM, 16-bit, mono, 8000 Hz).
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace vpsim {

// Decodes file contents; a "RIFF....WAVE" header selects WAV. Empty string on success, else why.
std::string parse_audio(std::span<const uint8_t> bytes, std::vector<int16_t>& samples);
std::string load_audio(const std::string& path, std::vector<int16_t>& samples);

// Writes what a line plays; a name ending in ".wav" gets a WAV header whose sizes are set on
// close.
class Recorder {
  public:
    Recorder() = default;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    ~Recorder() { close(); }
    std::string open(const std::string& path);
    void write(std::span<const int16_t> samples);
    void close();
    bool active() const { return f_ != nullptr; }
    const std::string& path() const { return path_; }

  private:
    FILE* f_ = nullptr;
    bool wav_ = false;
    uint32_t bytes_ = 0;
    std::string path_;
};

}  // namespace vpsim
