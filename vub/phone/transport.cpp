#include "vub/phone/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <regex.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "framework/log.h"
#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/phone/stun.h"

#define TLOG(...) kdebug(__VA_ARGS__)

namespace {

// Built-in spam pattern, used while the setting's text is empty.
const char kSpamPattern[] =
    "486 *[Dd][Oo] *[Nn][Oo][Tt] *[Dd][Ii][Ss][Tt][Uu][Rr][Bb].*[Uu][Ss][Ee][Rr]-[Aa][Gg][Ee][Nn]"
    "[Tt].*RTC/1.2.*[Ss][Ee][Rr][Vv][Ee][Rr].*SJLabs-SJPhone/1.0|[Cc][Aa][Nn][Cc][Ee][Ll].*[Uu]"
    "[Ss][Ee][Rr]-[Aa][Gg][Ee][Nn][Tt].*RTC/1.2.*[Ss][Ee][Rr][Vv][Ee][Rr].*SJLabs-SJPhone/1.0|"
    "[Bb][Yy][Ee].*[Uu][Ss][Ee][Rr]-[Aa][Gg][Ee][Nn][Tt].*RTC/1.2";

// The pattern is compiled once, from the setting's text as it stands at the first use. Without
// REG_NEWLINE '.' matches line ends, which the pattern needs to join a start line with headers.
struct SpamRegex {
    regex_t re{};
    bool ok = false;
    SpamRegex() {
        const char* pattern = gs_spam_pattern.empty() ? kSpamPattern : gs_spam_pattern.c_str();
        ok = regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) == 0;
        if (!ok) {
            kdebug("compile spam pattern error");
            gi_spam_filter = 0;
        }
    }
    ~SpamRegex() {
        if (ok) regfree(&re);
    }
};

SpamRegex& spam_regex() {
    static SpamRegex r;
    return r;
}

}  // namespace

int transport_spam_filter(const char* text) {
    if (!gi_spam_filter) {
        TLOG("no need to check spam!");
        return 0;
    }
    SpamRegex& r = spam_regex();
    if (!r.ok || !text) return 0;
    if (regexec(&r.re, text, 0, nullptr, 0) == 0) {
        TLOG("msg match spam pattern!");
        return 1;
    }
    return 0;
}

size_t StunProbe::build_request(char* buf, size_t len) {
    if (len < 28) return 0;
    StunMessage req;
    StunAtrString none{};
    stunBuildReqSimple(&req, none, false, false, 0);
    unsigned int n = stunEncodeMessage(req, buf, static_cast<unsigned int>(len), none, false);
    txid id;
    std::memcpy(id.data(), req.msgHdr.id, 16);
    outstanding_.push_back(id);
    while (outstanding_.size() > kOutstanding) outstanding_.pop_front();
    return n;
}

int StunProbe::filter(const char* data, size_t length, const sockaddr_in& from, bool* first) {
    if (first) *first = false;
    // Only a datagram that looks like a Binding Response is offered to the decoder, so that
    // SIP traffic is not run through it.
    if (!configured_ || length < 20 || static_cast<unsigned char>(data[0]) != 0x01 ||
        static_cast<unsigned char>(data[1]) != 0x01)
        return -1;
    if (from.sin_addr.s_addr != server_.sin_addr.s_addr || from.sin_port != server_.sin_port) {
        TLOG("stun answer from another address ignored");
        return -1;
    }
    StunMessage msg;
    if (!stunParseMessage(data, static_cast<unsigned int>(length), msg, false)) return -1;
    if (msg.msgHdr.msgType != BindResponseMsg || !msg.hasMappedAddress) return -1;
    auto it = outstanding_.begin();
    for (; it != outstanding_.end(); ++it)
        if (std::memcmp(it->data(), msg.msgHdr.id, 16) == 0) break;
    if (it == outstanding_.end()) {
        TLOG("stun answer for no outstanding request ignored");
        return -1;
    }
    outstanding_.erase(it);

    in_addr a;
    a.s_addr = htonl(msg.mappedAddress.ipv4.addr);
    char text[32];
    const char* dotted = inet_ntop(AF_INET, &a, text, sizeof text);
    if (!dotted) return -1;
    sip_port_ = msg.mappedAddress.ipv4.port;
    public_addr_ = dotted;
    if (sip_port_ != 5060) public_addr_ += ":" + std::to_string(sip_port_);
    TLOG("NAT IP:%s:%d", dotted, sip_port_);
    if (first) *first = !stun_ok_;
    stun_ok_ = true;
    return 0;
}

int transport_nat_rewrite(osip_message_t* message, const sockaddr_in& from) {
    if (!message) return -1;
    char addr[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr)) return -1;
    std::string port = std::to_string(ntohs(from.sin_port));
    int done = -1;
    if (MSG_IS_REQUEST(message)) {
        osip_via_t* via = nullptr;
        if (osip_message_get_via(message, 0, &via) >= 0 && via) {
            osip_free(via->host);
            via_set_host(via, osip_strdup(addr));
            osip_free(via->port);
            via_set_port(via, osip_strdup(port.c_str()));
            done = 0;
        }
    }
    osip_contact_t* contact = nullptr;
    if (osip_message_get_contact(message, 0, &contact) >= 0 && contact && contact->url) {
        osip_free(contact->url->host);
        contact->url->host = osip_strdup(addr);
        osip_free(contact->url->port);
        contact->url->port = osip_strdup(port.c_str());
        done = 0;
    }
    if (done == 0) osip_message_force_update(message);
    return done;
}

int sip_socket_open(const std::string& address, int port, std::string* error) {
    auto fail = [&](const char* what, int fd) {
        std::string text = std::string(what) + " SIP socket " +
                           (address.empty() ? "0.0.0.0" : address) + ":" + std::to_string(port) +
                           ": " + std::strerror(errno);
        dlog(1, __func__, __FILE__, __LINE__, "%s", text.c_str());
        if (error) *error = text;
        if (fd >= 0) close(fd);
        return -1;
    };
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (port <= 0 || port > 65535) {
        errno = EINVAL;
        return fail("cannot bind", -1);
    }
    if (!address.empty() && inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
        errno = EINVAL;
        return fail("cannot bind", -1);
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("cannot create", -1);
    const int prio = 6;
    (void)setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &prio, sizeof prio);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail("cannot bind", fd);
    return fd;
}
