// Test driver of the agent's resolver for the wire tests: looks names up through the given
// resolv.conf and hosts files and prints one line per name, "NAME ok ADDRESS" or "NAME timeout".
//   vubcore_resolve CONF HOSTS async NAME...       asynchronous look-ups through the poll loop
//   vubcore_resolve CONF HOSTS instant:S NAME...   blocking look-ups with an S-second time-out
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vub/core/ksock.h"
#include "vub/core/resolver.h"

namespace {
struct pending {
    std::string name;
    bool done = false;
};

int on_done(int status, uint32_t addr, void* arg) {
    auto* p = static_cast<pending*>(arg);
    in_addr a{addr};
    if (status == 0)
        std::printf("%s ok %s\n", p->name.c_str(), inet_ntoa(a));
    else
        std::printf("%s timeout\n", p->name.c_str());
    std::fflush(stdout);
    p->done = true;
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s CONF HOSTS async|instant:S NAME...\n", argv[0]);
        return 2;
    }
    resolver r;
    resolver_init(&r, nullptr);
    if (resolver_start(&r, argv[1], argv[2]) != 0) return 1;
    const std::string mode = argv[3];
    if (mode.rfind("instant:", 0) == 0) {
        const int timeout = std::atoi(mode.c_str() + 8);
        for (int i = 4; i < argc; ++i) {
            uint32_t addr = 0;
            const int rc = resolver_instant_go(&r, argv[i], &addr, timeout, 0);
            in_addr a{addr};
            std::printf("%s %s %s\n", argv[i], rc == 0 ? "ok" : (rc == 1 ? "timeout" : "error"),
                        rc == 0 ? inet_ntoa(a) : "-");
            std::fflush(stdout);
        }
        resolver_destroy(&r);
        return 0;
    }
    klist socks;
    ksock_list_init(&socks);
    r.socks = &socks;
    ksock_register(&socks, r.fd, resolv_send, resolv_recv, resolv_error, &r);
    std::vector<pending> items(static_cast<size_t>(argc - 4));
    for (int i = 4; i < argc; ++i) {
        items[i - 4].name = argv[i];
        resolver_go(&r, argv[i], &items[i - 4], on_done);
    }
    for (;;) {
        bool all = true;
        for (const auto& p : items) all &= p.done;
        if (all) break;
        resolver_run(&r);
        ksock_run(&socks, 200);
    }
    klist_destroy(&socks);
    resolver_destroy(&r);
    return 0;
}
