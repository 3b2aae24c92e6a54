// Socket links: one local socket tied to the channel object that owns it. Datagram links carry
// the UI words between a SIP line and vub, stream links the text commands to qd's control units.
// Received data is split into lines for the owner's handler. Also the small shared helpers: the
// store look-up of numbered keys and the trimming of texts.
#pragma once
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdarg>
#include <optional>
#include <string>
#include <string_view>

// Called for each received line, or once for a whole datagram that begins with "MSG".
using link_handler = void (*)(void* owner, std::string_view text);

struct callback {
    void* owner = nullptr;
    sockaddr_un destination{};  // where unix_write sends
    socklen_t destination_length = 0;
    int descriptor = -1;  // -1 once closed
    bool datagram = false;
    link_handler handler = nullptr;
};

inline constexpr size_t LINK_LINE_MAX = 254;  // longer lines are dropped
inline constexpr size_t LINK_RECV_MAX = 1023;
inline constexpr size_t LINK_SEND_MAX = 1022;

// Opens a datagram socket bound at path (datagram non-zero) or a stream socket connected to
// path, registered for reading. The link, or null.
callback* callback_create(void* owner, const char* path, int datagram);
// The descriptor, or -1 after "FAILED".
int callback_init(callback* link, const char* path, int datagram);
// Binds fd (a new datagram socket when negative) at path, removing any file there first.
int unix_datagram_sock_create(int fd, const char* path);
// Paths longer than 107 characters are cut.
void set_default_path(callback* link, const char* path);
// Logs "write %s" and sends the text with a newline as one datagram.
int unix_write(callback* link, std::string_view text);
// Sends at most 1022 bytes of text plus one byte after it (a newline when newline is non-zero,
// else a 0 byte) as one datagram, without blocking. Bytes sent, or -1.
int _unix_write(callback* link, std::string_view text, int newline);
// The loop callback of every link.
void info_callback(void* arg, int events, int fd);
// Unregisters and closes the link's socket; later writes to it are dropped.
void callback_close(callback* link);

// Splits received bytes into lines: '\n' ends a line; a line that reaches 255 bytes without one
// is dropped after "FAILED" and collecting starts again; a rest without '\n' is a line too.
template <typename F>
void split_lines(std::string_view data, F&& on_line);
void log_long_line();
// Logs a line that a peer sent (level 4), at most 100 in 10 s, so that a flood of words cannot
// fill the board's storage; the count of lines held back is logged with the next one.
void log_peer_text(const char* function, const char* prefix, std::string_view text);

template <typename F>
void split_lines(std::string_view data, F&& on_line) {
    size_t start = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\n') {
            on_line(data.substr(start, i - start));
            start = i + 1;
        } else if (i + 1 - start > LINK_LINE_MAX) {
            log_long_line();
            start = i + 1;
        }
    }
    if (start < data.size()) on_line(data.substr(start));
}

// Leading and trailing white space removed.
std::string_view chop(std::string_view text);
// The store's value of the key built from a printf format (at most 254 characters).
std::optional<std::string> get_syscfg(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
// Stores a value under the key built from a printf format.
int set_syscfg(const std::string& value, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// A number in decimal, 0x hexadecimal or 0 octal notation; fallback when absent.
long store_number(const std::optional<std::string>& value, long fallback);
