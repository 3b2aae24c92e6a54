// Fail-over driver for the wire tests: one group of two accounts on 127.0.0.1, a primary and a
// backup registrar. Each REGISTER waits 2 s for its final answer (re-sent every 500 ms); the
// decisions on each end are printed and their 0 ms timers carried out at once:
//   END account=<i> status=<n> actions=<list>   (status 0: no answer)
//   REGISTERED account=<i> | UNREGISTERED account=<i> | CHALLENGE account=<i>
// After the backup registered it prints "WAITING" and reads one line from standard input, then
// retries the primary (its retry timer's firing).
// Usage: vubphone_failover primary-port backup-port local-port user password
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <string>

#include "tests/vubphone/actions_text.h"
#include "tests/vubphone/exchange.h"
#include "vub/phone/regfail.h"
#include "vub/sipstack/message.h"

namespace {

int g_fd = -1;
RegPhone g_phone;
RegModes g_modes;

message_ptr exchange(int port, const std::string& text, int cseq) {
    return exchange(g_fd, ipv4_address("127.0.0.1", port), text, cseq, 2000);
}

std::string show(const std::vector<RegAction>& acts) {
    return show_actions(acts, ",");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s primary-port backup-port local-port user password\n",
                     argv[0]);
        return 2;
    }
    sipstack::ensure_parser_table();
    int ports[2] = {std::atoi(argv[1]), std::atoi(argv[2])};
    g_fd = bind_udp_loopback(std::atoi(argv[3]));
    if (g_fd < 0) return 1;
    g_phone.public_addr = std::string("127.0.0.1:") + argv[3];
    g_modes.backup_svr = 1;

    RegAccount accounts[2];
    std::vector<RegAccount*> group;
    for (int i = 0; i < 2; i++) {
        accounts[i].id = i;
        accounts[i].server = "127.0.0.1:" + std::to_string(ports[i]);
        accounts[i].domain = "example.org";
        accounts[i].expires = accounts[i].cur_expires = 300;
        auto c = std::make_unique<RegContact>();
        c->dial_digits = c->login = argv[4];
        c->passwd = argv[5];
        accounts[i].contacts.push_back(std::move(c));
        group.push_back(&accounts[i]);
    }

    // Due REGISTERs: accounts whose timer fired (0 ms) in order.
    std::deque<int> due = {0};
    bool waited = false;
    for (int steps = 0; steps < 20; steps++) {
        if (due.empty()) {
            if (waited || accounts[0].reg_state == REG_REGISTERED) break;
            std::printf("WAITING\n");
            std::fflush(stdout);
            std::string line;
            std::getline(std::cin, line);
            waited = true;
            due.push_back(0);
        }
        int i = due.front();
        due.pop_front();
        RegAccount& a = accounts[i];
        RegContact& c = *a.contacts[0];
        osip_message_t* req = nullptr;
        if (prepare_register(&req, a, g_phone, c) != 0) return 1;
        message_ptr guard(req);
        const std::string s = message_text(req);
        message_ptr resp = exchange(ports[i], s, c.reg_cseq);
        int status = resp ? resp->status_code : 0;
        std::vector<RegAction> acts;
        if (status == 200) {
            RegDecision d = register_on_200(a, &c, g_phone, resp.get());
            if (d.unregistered) {
                std::printf("UNREGISTERED account=%d\n", i);
            } else {
                std::printf("REGISTERED account=%d\n", i);
                acts = register_backup_after_200(group, a, g_modes);
            }
        } else if (status == 401 || status == 407) {
            register_on_challenge(a, c, g_phone, resp.get());
            std::printf("CHALLENGE account=%d\n", i);
            due.push_front(i);
            continue;
        } else {
            acts = register_on_end(group, a, &c, status, g_modes);
        }
        if (!acts.empty() || status != 200)
            std::printf("END account=%d status=%d actions=%s\n", i, status, show(acts).c_str());
        for (const auto& act : acts)
            if (act.kind == RegAction::set_account_timer && act.delay_ms == 0)
                due.push_back(act.account->id);
        std::fflush(stdout);
    }
    std::fflush(stdout);
    close(g_fd);
    return 0;
}
