// Registration driver for the wire tests: sends the REGISTERs of one account over UDP to a
// real registrar and prints each decision taken on the answers, one line each:
//   REGISTERED expires=<s> refresh_ms=<ms> | CHALLENGE status=<n> delay_ms=<ms> |
//   INTERVAL expires=<s> | UNREGISTERED | FINAL status=<n> | TIMEOUT
// Usage: vubphone_regclient server-host server-port local-port user password domain expires
//        rounds [unregister]
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/vubphone/exchange.h"
#include "vub/phone/registration.h"
#include "vub/sipstack/message.h"

int main(int argc, char** argv) {
    if (argc < 9) {
        std::fprintf(stderr,
                     "usage: %s host port local-port user password domain expires rounds "
                     "[unregister]\n",
                     argv[0]);
        return 2;
    }
    sipstack::ensure_parser_table();
    const sockaddr_in to = ipv4_address(argv[1], std::atoi(argv[2]));
    int fd = bind_udp_loopback(std::atoi(argv[3]));
    if (fd < 0) return 1;

    RegAccount account;
    account.server = std::string(argv[1]) + ":" + argv[2];
    account.domain = argv[6];
    account.expires = account.cur_expires = std::atoi(argv[7]);
    auto c = std::make_unique<RegContact>();
    c->dial_digits = c->login = argv[4];
    c->passwd = argv[5];
    account.contacts.push_back(std::move(c));
    RegContact& contact = *account.contacts[0];
    RegPhone phone;
    phone.public_addr = std::string("127.0.0.1:") + argv[3];
    phone.user_agent = "vub";
    int rounds = std::atoi(argv[8]);
    bool unregister = argc > 9;

    for (int i = 0; i < rounds; i++) {
        osip_message_t* req = nullptr;
        if (prepare_register(&req, account, phone, contact) != 0) return 1;
        message_ptr guard(req);
        const std::string s = message_text(req);
        message_ptr resp = exchange(fd, to, s, contact.reg_cseq, 4000);
        if (!resp) {
            std::printf("TIMEOUT\n");
            break;
        }
        int status = resp->status_code;
        if (status == 200) {
            RegDecision d = register_on_200(account, &contact, phone, resp.get());
            if (d.unregistered) {
                std::printf("UNREGISTERED\n");
                break;
            }
            std::printf("REGISTERED expires=%d refresh_ms=%ld\n", account.expires, d.delay_ms);
            if (unregister) {
                account.reg_state = REG_UNREGISTERING;
                account.cur_expires = 0;
                rounds++;
                unregister = false;
                continue;
            }
            break;
        } else if (status == 401 || status == 407) {
            RegDecision d = register_on_challenge(account, contact, phone, resp.get());
            std::printf("CHALLENGE status=%d delay_ms=%ld\n", status, d.delay_ms);
        } else if (status == 423) {
            RegDecision d = register_on_423(account, resp.get());
            std::printf("INTERVAL expires=%d immediate=%d\n", account.cur_expires,
                        d.timer == RegTimer::account && d.delay_ms == 0);
        } else {
            std::printf("FINAL status=%d\n", status);
            break;
        }
        std::fflush(stdout);
    }
    std::fflush(stdout);
    close(fd);
    return 0;
}
