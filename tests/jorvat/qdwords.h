// What a jorvat object has sent to qd: every byte its end of the control link holds, split into
// the link's frames (a two-byte little-endian length, then the command's text).
#pragma once
#include <sys/socket.h>

#include <string>
#include <vector>

namespace jt {
inline std::vector<std::string> qd_words(int fd) {
    std::string bytes;
    char buf[2048];
    for (ssize_t n; (n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0;)
        bytes.append(buf, static_cast<size_t>(n));
    std::vector<std::string> got;
    for (size_t i = 0; i + 2 <= bytes.size();) {
        size_t len = static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1])
                                                                << 8;
        got.push_back(bytes.substr(i + 2, len));
        i += 2 + len;
    }
    return got;
}
}  // namespace jt
