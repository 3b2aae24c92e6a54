// Receive-path driver for the wire tests: binds the SIP socket on 127.0.0.1:port and runs
// every datagram through the spam filter, the STUN filter, the parser, the NAT rewrite and the
// resend and re-receive filters; an OPTIONS is answered 200 with the Allow text. Prints
// "READY" once bound, or the bind error and exits 1. SIGTERM ends it.
// Usage: vubphone_recvloop port
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vub/core/settings.h"
#include "vub/core/spam.h"
#include "vub/phone/info.h"
#include "vub/phone/resend.h"
#include "vub/phone/transport.h"
#include "vub/sipstack/message.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

class NullSender : public ResendSender {
  public:
    void send_text(const std::string&, const std::string&, int) override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    sipstack::ensure_parser_table();
    std::string error;
    int fd = sip_socket_open("127.0.0.1", std::atoi(argv[1]), &error);
    if (fd < 0) {
        std::printf("%s\n", error.c_str());
        return 1;
    }
    std::printf("READY\n");
    std::fflush(stdout);
    // The STUN decoder prints refusals on standard output; keep the driver's own lines apart.
    if (!std::freopen("/dev/null", "w", stdout)) return 1;
    gi_spam_filter = 1;
    spam_compile();
    NullSender sender;
    ResendList resend(sender);
    RerecvList rerecv(sender);
    StunProbe probe;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(3478);
    inet_aton("127.0.0.9", &server.sin_addr);
    probe.set_server(server);
    static char buf[65536];
    long tick = 0;
    while (!g_stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) continue;
        buf[n] = 0;
        tick++;
        if (transport_spam_filter(buf)) continue;
        if (probe.filter(buf, static_cast<size_t>(n), from, nullptr) == 0) continue;
        osip_message_t* m = nullptr;
        osip_message_init(&m);
        if (osip_message_parse(m, buf) != 0) {
            osip_message_free(m);
            continue;
        }
        message_ptr msg(m);
        if (resend.filter(m, tick, nullptr) || rerecv.filter(m, tick)) continue;
        if (MSG_IS_REQUEST(m) && m->sip_method && std::strcmp(m->sip_method, "OPTIONS") == 0) {
            osip_message_t* a = nullptr;
            if (build_answer(&a, m, 200, "<sip:vub@127.0.0.1>", true) != 0) continue;
            message_ptr answer(a);
            char* text = nullptr;
            size_t len = 0;
            if (osip_message_to_str_route_len(a, &text, &len, 0) == 0 && text) {
                sendto(fd, text, len, 0, reinterpret_cast<sockaddr*>(&from), fl);
                osip_free(text);
            }
        } else if (MSG_IS_REQUEST(m) && m->sip_method &&
                   std::strcmp(m->sip_method, "INVITE") == 0) {
            rerecv.add_invite(m, tick);
        }
    }
    close(fd);
    return 0;
}
