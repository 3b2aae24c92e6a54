/*
 * Connects a channel object to its media unit, sends it framed commands and turns its replies into
 * state machine events. qd_grouping sets a channel up: create_qd_callback stores the link in the
 * object and installs process_qd_info as its handler, then the setup commands follow. Commands
 * pass through emit_event_to_qd, which picks the link's descriptor, to qdcli_send_packet, which
 * adds the length. Incoming text goes from process_qd_info to handle_vad, which posts to the same
 * object.
 */
#include "jorvat/qdclient.h"

#include <errno.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "framework/log.h"
#include "framework/sockutil.h"

int create_qd_callback(channel_obj* object) {
    std::string path = "/tmp/.qd_cli" + std::to_string(object->identifier);
    object->qd_link = callback_create(object, path.c_str(), 0);
    if (object->qd_link == nullptr) {
        DEBUG_LOG(4, "qd callback create failed!");
        return -1;
    }
    object->qd_link->handler = process_qd_info;
    DEBUG_LOG(4, "qd callback created: %s", path.c_str());
    return 0;
}

namespace {
// Writes all bytes, waiting while the socket is full.
bool send_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        // MSG_NOSIGNAL makes a closed peer show up as a failed send with EPIPE; without it SIGPIPE
        // would end the process.
        ssize_t r = send(fd, data, length, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                wait_socket(fd, POLLOUT, -1);
                continue;
            }
            return false;
        }
        // A stream socket may take only part of the data, so the rest is sent on the next pass.
        data += r;
        length -= static_cast<size_t>(r);
    }
    return true;
}
}  // namespace

int qdcli_send_packet(int fd, std::string_view text) {
    // The length field has 16 bits, so longer text is cut to 65535 bytes to keep header and body
    // in step.
    if (text.size() > UINT16_MAX) text = text.substr(0, UINT16_MAX);
    // "opt=PAUSE" has 9 bytes and gets the header 09 00; 300 bytes give 2C 01.
    const char head[2] = {static_cast<char>(text.size() & 0xFF),
                          static_cast<char>((text.size() >> 8) & 0xFF)};
    if (fd < 0 || !send_all(fd, head, 2) || !send_all(fd, text.data(), text.size())) {
        DEBUG_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    return static_cast<int>(text.size());
}

int emit_event_to_qd(callback* link, const char* command) {
    if (link == nullptr || command == nullptr) return 0;
    auto* owner = static_cast<channel_obj*>(link->owner);
    DEBUG_LOG(4, "qd_id=%d %s", owner != nullptr ? owner->identifier : 0, command);
    if (link->descriptor < 0) {
        errno = ENOTCONN;
        DEBUG_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    return qdcli_send_packet(link->descriptor, command);
}

void qd_grouping(channel_obj* object, int group, const char* opt, const char* type, int hw) {
    // The result is not checked: after a failed connect qd_link is null and each emit below does
    // nothing.
    create_qd_callback(object);
    emit_event_to_qd(object->qd_link, ("group=" + std::to_string(group)).c_str());
    emit_event_to_qd(object->qd_link, type);
    if (hw >= 0) emit_event_to_qd(object->qd_link, ("hw=" + std::to_string(hw)).c_str());
    // Groups count from 0 but their keys from 1: group 0 reads GROUP1_CODEC.
    auto codec = get_syscfg("GROUP%d_CODEC", group + 1);
    object->codec = codec && !codec->empty() ? *codec : "alaw";
    emit_event_to_qd(object->qd_link, ("codec=" + object->codec).c_str());
    emit_event_to_qd(object->qd_link, opt);
}

void handle_vad(channel_obj* object, std::string_view value) {
    DEBUG_LOG(4, "handling vad process!\n");
    ata_emit_event(object, "PTTIn",
                   const_cast<char*>(value.starts_with("1") ? "ACTIVE" : "INACTIVE"));
}

void process_qd_info(void* arg, std::string_view text) {
    auto* object = static_cast<channel_obj*>(arg);
    text = chop(text);
    DEBUG_LOG(4, "buf=%.*s", static_cast<int>(text.size()), text.data());
    // The reports carry no framing: reports read together ("VAD=1VAD=0") are each taken.
    auto starts_report = [&](size_t at) {
        return text.size() - at >= 3 && strncasecmp(text.data() + at, "VAD", 3) == 0;
    };
    if (!starts_report(0)) return;
    size_t at = 0;
    while (at < text.size()) {
        // In "VAD=1VAD=0" the search starts at 3 and stops at 5, so the first report is "VAD=1"
        // and the second runs to the end.
        size_t next = at + 3;
        while (next < text.size() && !starts_report(next)) ++next;
        std::string_view report = text.substr(at, next - at);
        // Skips "VAD" and the one character after it; a report with nothing behind that gives an
        // empty value, which counts as inactive.
        handle_vad(object, report.size() > 4 ? report.substr(4) : std::string_view{});
        at = next;
    }
}
