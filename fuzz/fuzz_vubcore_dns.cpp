// Any bytes as an answer datagram from a configured name server, to a resolver with look-ups
// waiting (one for a.test with query id 0x1234, the id a valid seed uses).
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>

#include "vub/core/resolver.h"

namespace {
int on_result(int, uint32_t, void*) {
    return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    resolver r;
    resolver_init(&r, nullptr);
    r.servers[0].sin_family = AF_INET;
    r.servers[0].sin_port = htons(53);
    r.servers[0].sin_addr.s_addr = htonl(0x7f000001);
    for (const char* name : {"a.test", "alias.test", "a.test"}) {
        resolver_go(&r, name, nullptr, on_result);
        auto* w = static_cast<wait_item*>(klist_last(&r.waiting));
        w->sent = 1;
        w->query_id = 0x1234;
    }
    resolver_take_answer(&r, data, size, r.servers[0]);
    uint32_t a = resolver_lookup(&r, "a.test");
    (void)a;
    dns_answer_matches(data, size, 0x1234, "a.test");
    resolver_destroy(&r);
    return 0;
}
