// Any datagram through the receive filters: spam pattern, STUN filter, parse, NAT rewrite, the
// resend and re-receive lists (which hold a record of the same dialog), the registrar table and
// the INFO body words.
#include <arpa/inet.h>

#include <cstdio>
#include <string>

#include "vub/core/settings.h"
#include "vub/phone/cliregistrar.h"
#include "vub/phone/info.h"
#include "vub/phone/resend.h"
#include "vub/phone/transport.h"
#include "vub/sipstack/message.h"

namespace {
class NullSender : public ResendSender {
  public:
    void send_text(const std::string&, const std::string&, int) override {}
};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    sipstack::ensure_parser_table();
    std::string text(reinterpret_cast<const char*>(data), size);
    gi_spam_filter = 1;
    transport_spam_filter(text.c_str());
    sockaddr_in server{};
    server.sin_family = AF_INET;
    StunProbe probe;
    probe.set_server(server);
    char req[64];
    probe.build_request(req, sizeof req);
    probe.filter(text.data(), text.size(), server, nullptr);
    parse_sip_body(text);

    osip_message_t* m = nullptr;
    osip_message_init(&m);
    if (osip_message_parse(m, text.c_str()) == 0) {
        NullSender sender;
        ResendList resend(sender);
        RerecvList rerecv(sender);
        resend.add(m, "192.0.2.1", 5060, 0, 180000);
        rerecv.add_invite(m, 0);
        osip_message_t* copy = nullptr;
        if (osip_message_clone(m, &copy) == 0) rerecv.add_ack(copy, "192.0.2.1", 5060, 0);
        transport_nat_rewrite(m, server);
        resend.filter(m, 1, [](osip_message_t*) { return 1; });
        rerecv.filter(m, 1);
        resend.tick(600);
        CliTable cli;
        cli.handle_register(m, "192.0.2.1:5060", 0);
        osip_message_t* answer = nullptr;
        if (build_answer(&answer, m, 200, "<sip:a@b>", true) == 0) osip_message_free(answer);
    }
    osip_message_free(m);
    return 0;
}
