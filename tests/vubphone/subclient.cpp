// Subscription driver for the wire tests: sends the account's message-summary SUBSCRIBEs to a
// server and prints, for each, "END status=<n> delay_ms=<next SUBSCRIBE, -1: stopped>" and
// whether the next one carries the To tag learnt from the answer. Stops after rounds or when
// the subscription stops.
// Usage: vubphone_subclient server-port local-port user rounds
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/vubphone/exchange.h"
#include "vub/phone/regfail.h"
#include "vub/sipstack/message.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s server-port local-port user rounds\n", argv[0]);
        return 2;
    }
    sipstack::ensure_parser_table();
    const sockaddr_in to = ipv4_address("127.0.0.1", std::atoi(argv[1]));
    int fd = bind_udp_loopback(std::atoi(argv[2]));
    if (fd < 0) return 1;
    RegAccount account;
    account.server = std::string("127.0.0.1:") + argv[1];
    account.domain = "example.org";
    account.subscribe_expires = 120;
    auto c = std::make_unique<RegContact>();
    c->dial_digits = c->login = argv[3];
    account.contacts.push_back(std::move(c));
    RegPhone phone;
    phone.public_addr = std::string("127.0.0.1:") + argv[2];
    int rounds = std::atoi(argv[4]);
    for (int i = 0; i < rounds; i++) {
        osip_message_t* req = nullptr;
        if (build_subscribe_msg(&req, account, phone, "message-summary", "") != 0) return 1;
        message_ptr guard(req);
        const std::string s = message_text(req);
        message_ptr resp = exchange(fd, to, s, account.contacts[0]->reg_cseq, 2000);
        int status = resp ? resp->status_code : 0;
        if (resp && resp->to) {
            osip_generic_param_t* tag = nullptr;
            static char name[] = "tag";
            if (osip_generic_param_get_byname(&resp->to->gen_params, name, &tag) == 0 && tag &&
                tag->gvalue)
                account.subscribe_remote_tag = tag->gvalue;
        }
        long delay =
            subscribe_on_end(account.subscribe_failures, account.subscribe_expires, status);
        std::printf("END status=%d delay_ms=%ld\n", status, delay);
        std::fflush(stdout);
        if (delay < 0) break;
    }
    close(fd);
    return 0;
}
