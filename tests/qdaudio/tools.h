// Helpers of the audio tests: a private scratch folder and the Debian tools used as oracles.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qdtest {

inline bool have_tool(const char* name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// A scratch folder removed with the object.
class scratch {
  public:
    scratch() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qdaudio.XXXXXX").string();
        char* p = mkdtemp(tmpl.data());
        dir_ = p ? p : "";
    }
    ~scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

  private:
    std::filesystem::path dir_;
};

inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

inline int run(const std::string& cmd) {
    return std::system(cmd.c_str());
}

inline std::vector<int16_t> le16_samples(const std::vector<uint8_t>& b) {
    std::vector<int16_t> s(b.size() / 2);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<int16_t>(static_cast<uint16_t>(b[2 * i] | (b[2 * i + 1] << 8)));
    return s;
}

inline std::vector<uint8_t> le16_bytes(const std::vector<int16_t>& s) {
    std::vector<uint8_t> b(2 * s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        b[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(s[i]));
        b[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(s[i]) >> 8);
    }
    return b;
}

}  // namespace qdtest
