// Built-in registrar with 1 000 and 10 000 numbers, and the receive path of one SIP datagram
// (spam filter, STUN filter, parse, resend and re-receive filters) with 0, 100 and 1 000 resend
// records.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <string>

#include "vub/core/settings.h"
#include "vub/phone/cliregistrar.h"
#include "vub/phone/resend.h"
#include "vub/phone/transport.h"
#include "vub/sipstack/message.h"

namespace {

void BM_RegistrarKeep(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    CliTable t;
    int64_t now = 0;
    int i = 0;
    for (auto _ : state) {
        t.handle_number(std::to_string(i % n), "10.0.0.5:5060", now);
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistrarKeep)->Arg(1000)->Arg(10000);

void BM_RegistrarFind(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    CliTable t;
    for (int i = 0; i < n; i++) t.handle_number(std::to_string(i), "10.0.0.5:5060", 0);
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.get_cli_addr(std::to_string(i % n), 1));
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistrarFind)->Arg(1000)->Arg(10000);

class NullSender : public ResendSender {
  public:
    void send_text(const std::string&, const std::string&, int) override {}
};

osip_message_t* parse(const std::string& text) {
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    if (osip_message_parse(m, text.c_str()) != 0) {
        osip_message_free(m);
        return nullptr;
    }
    return m;
}

std::string response(int i) {
    return "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.5;branch=z9hG4bK" + std::to_string(i) +
           "\r\nFrom: <sip:1@h>;tag=f" + std::to_string(i) + "\r\nTo: <sip:2@h>;tag=t" +
           std::to_string(i) + "\r\nCall-ID: c" + std::to_string(i) +
           "@h\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
}

void BM_ReceivePath(benchmark::State& state) {
    sipstack::ensure_parser_table();
    gi_spam_filter = 1;
    NullSender sender;
    ResendList resend(sender);
    RerecvList rerecv(sender);
    for (int i = 0; i < state.range(0); i++) {
        osip_message_t* r = parse(response(i));
        resend.add(r, "192.0.2.5", 5060, 0, 180000);
        osip_message_free(r);
    }
    StunProbe probe;
    sockaddr_in server{}, from{};
    server.sin_family = from.sin_family = AF_INET;
    server.sin_port = htons(3478);
    from.sin_port = htons(5060);
    probe.set_server(server);
    const std::string datagram =
        "OPTIONS sip:1001@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.9:5060;branch=z9hG4bK5\r\n"
        "From: <sip:p@192.0.2.9>;tag=a\r\nTo: <sip:1001@192.0.2.1>\r\nCall-ID: o1@192.0.2.9\r\n"
        "CSeq: 7 ACK\r\nUser-Agent: bench\r\nContent-Length: 0\r\n\r\n";
    for (auto _ : state) {
        benchmark::DoNotOptimize(transport_spam_filter(datagram.c_str()));
        benchmark::DoNotOptimize(probe.filter(datagram.data(), datagram.size(), from, nullptr));
        osip_message_t* m = parse(datagram);
        benchmark::DoNotOptimize(resend.filter(m, 1, nullptr));
        benchmark::DoNotOptimize(rerecv.filter(m, 1));
        osip_message_free(m);
    }
    gi_spam_filter = 0;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceivePath)->Arg(0)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
