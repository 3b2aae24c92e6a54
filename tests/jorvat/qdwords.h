// The test's end of a jorvat object's control link to qd: the link the object is given, and
// what it has sent over it.
#pragma once
#include <sys/socket.h>

#include <string>
#include <vector>

#include "jorvat/channel.h"
#include "jorvat/socklink.h"

namespace jt {
// A new control link of o that writes to descriptor (one end of the test's socket pair).
inline void give_qd_link(channel_obj* o, int descriptor) {
    o->qd_link = new callback;
    o->qd_link->owner = o;
    o->qd_link->descriptor = descriptor;
}

// Every byte the test's end fd holds, split into the link's frames (a two-byte little-endian
// length, then the command's text).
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
