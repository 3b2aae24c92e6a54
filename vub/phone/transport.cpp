#include "vub/phone/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "framework/log.h"
#include "vub/core/debug.h"
#include "vub/core/debuglimit.h"
#include "vub/core/settings.h"
#include "vub/core/spam.h"
#include "framework/stun/stun.h"

#define TLOG(...) kdebug(__VA_ARGS__)

namespace {
// Every datagram passes the spam filter: its lines are rate-limited.
log_limiter g_spam_log(10, 10000);
}  // namespace

int transport_spam_filter(const char* text) {
    if (!gi_spam_filter) {
        kdebug_limited(g_spam_log, "no need to check spam!");
        return 0;
    }
    // The pattern that start-up compiled.
    if (spam_match(text)) {
        kdebug_limited(g_spam_log, "msg match spam pattern!");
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
