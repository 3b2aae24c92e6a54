// Transactions with an injected clock: retransmission and end times of every kind, matching of
// incoming messages, callbacks and response destinations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sipstack/helpers.h"
#include "vub/sipstack/osip.h"

using namespace sipstack_test;

namespace {

struct timeval g_now;
void fake_clock(struct timeval* now) {
    *now = g_now;
}

long long now_us() {
    return static_cast<long long>(g_now.tv_sec) * 1000000 + g_now.tv_usec;
}

struct sent {
    long long ms;
    std::string first_line;
    std::string host;
    int port;
};

struct harness;
harness* g_h = nullptr;

struct harness {
    osip_t* osip = nullptr;
    std::vector<sent> sends;
    std::vector<int> ids;
    long long killed_ms = -1;
    int send_result = 0;
    long long start_us = 0;

    harness() {
        g_now = {1000, 0};
        start_us = now_us();
        osip_set_clock(&fake_clock);
        osip_init(&osip);
        for (int id = 0; id < OSIP_MESSAGE_CALLBACK_COUNT; ++id)
            osip_set_message_callback(osip, id, &on_message);
        for (int k = 0; k < 4; ++k) osip_set_kill_transaction_callback(osip, k, &on_kill);
        osip_set_cb_send_message(osip, &on_send);
        g_h = this;
    }
    ~harness() {
        release_stack(osip);
        set_osip_timer_value(500, 4000, 32000, 32000);
        g_h = nullptr;
    }
    long long elapsed_ms() const { return (now_us() - start_us) / 1000; }

    static void on_message(int id, osip_transaction_t*, osip_message_t*) { g_h->ids.push_back(id); }
    static void on_kill(int, osip_transaction_t*) { g_h->killed_ms = g_h->elapsed_ms(); }
    static int on_send(osip_transaction_t*, osip_message_t* msg, char* host, int port, int) {
        std::string text = print(msg);
        g_h->sends.push_back(
            {g_h->elapsed_ms(), text.substr(0, text.find("\r\n")), host ? host : "", port});
        return g_h->send_result;
    }

    void drain() { drain_queues(osip); }
    void scan() { scan_timers(osip); }
    // The agent's loop: drain, sleep for the time the stack asks, scan, until the transaction ends.
    void run(long long limit_ms) {
        drain();
        while (killed_ms < 0 && elapsed_ms() <= limit_ms) {
            struct timeval tv;
            osip_timers_gettimeout(osip, &tv);
            long long us = now_us() + static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec + 1;
            g_now.tv_sec = us / 1000000;
            g_now.tv_usec = us % 1000000;
            scan();
            drain();
        }
    }

    osip_transaction_t* client(int kind, const std::string& text) {
        osip_message_t* m = parse(text).release();
        osip_transaction_t* tr = nullptr;
        EXPECT_EQ(osip_transaction_init(&tr, kind, osip, m), 0);
        osip_event_t* evt = osip_new_outgoing_sipmessage(m);
        osip_transaction_add_event(tr, evt);
        drain();
        return tr;
    }
    // An incoming datagram: matched, or a new server transaction; -1 when dropped.
    int receive(const std::string& text) {
        osip_event_t* evt = osip_parse(text.c_str());
        if (evt == nullptr) return -1;
        if (osip_find_transaction_and_add_event(osip, evt) == 0) {
            drain();
            return 1;
        }
        osip_transaction_t* tr = osip_create_transaction(osip, evt);
        if (tr == nullptr) {
            osip_event_free(evt);
            return -1;
        }
        osip_transaction_add_event(tr, evt);
        drain();
        return 0;
    }
    void respond(osip_transaction_t* tr, const std::string& text) {
        osip_event_t* evt = osip_new_outgoing_sipmessage(parse(text).release());
        osip_transaction_add_event(tr, evt);
        drain();
    }
};

std::string req(const std::string& method, const std::string& branch = "z9hG4bKa1",
                const std::string& via_extra = "", const std::string& cseq_method = "",
                const std::string& more = "") {
    std::string cm = cseq_method.empty() ? method : cseq_method;
    return crlf(method + " sip:bob@10.0.0.2 SIP/2.0\nVia: SIP/2.0/" +
                (via_extra.empty() ? "UDP 10.0.0.1" : via_extra) + ";branch=" + branch +
                "\nFrom: <sip:alice@10.0.0.1>;tag=f1\nTo: <sip:bob@10.0.0.2>\nCall-ID: call1\n"
                "CSeq: 1 " +
                cm + "\n" + more + "\n");
}

std::string resp(int code, const std::string& cseq_method, const std::string& branch = "z9hG4bKa1",
                 const std::string& via = "UDP 10.0.0.1") {
    return crlf("SIP/2.0 " + std::to_string(code) + " X\nVia: SIP/2.0/" + via +
                ";branch=" + branch +
                "\nFrom: <sip:alice@10.0.0.1>;tag=f1\nTo: <sip:bob@10.0.0.2>;tag=t1\nCall-ID: "
                "call1\nCSeq: 1 " +
                cseq_method + "\n\n");
}

std::vector<long long> send_times(const harness& h) {
    std::vector<long long> out;
    for (const auto& s : h.sends) out.push_back(s.ms);
    return out;
}

struct timer_case {
    const char* name;
    int t1, t2, nict_f, ict_b;
    int kind;
    const char* transport;
    int response;  // sent (server) or received (client) at time 0; 0 for none
    std::vector<long long> sends;
    long long ends;
};

const timer_case timer_cases[] = {
    {"ict_silence",
     500,
     4000,
     32000,
     32000,
     ICT,
     "UDP",
     0,
     {0, 500, 1500, 3500, 7500, 15500, 31500},
     32000},
    {"ict_t1_1000_b_64000",
     1000,
     -1,
     0,
     64000,
     ICT,
     "UDP",
     0,
     {0, 1000, 3000, 7000, 15000, 31000, 63000},
     64000},
    {"ict_tcp_silence", 500, 4000, 32000, 32000, ICT, "tcp", 0, {0}, 32000},
    {"ict_tls_keeps_udp_timers",
     500,
     4000,
     32000,
     32000,
     ICT,
     "TLS",
     0,
     {0, 500, 1500, 3500, 7500, 15500, 31500},
     32000},
    {"ict_486_ack_then_timer_d", 500, 4000, 32000, 32000, ICT, "UDP", 486, {0, 0}, 32000},
    {"ict_tcp_486", 500, 4000, 32000, 32000, ICT, "TCP", 486, {0, 0}, 0},
    {"ict_180_stops_a_and_b", 500, 4000, 32000, 32000, ICT, "UDP", 180, {0}, -1},
    {"nict_silence",
     500,
     4000,
     32000,
     32000,
     NICT,
     "UDP",
     0,
     {0, 500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500},
     32000},
    {"nict_t2_8000",
     500,
     8000,
     32000,
     32000,
     NICT,
     "UDP",
     0,
     {0, 500, 1500, 3500, 7500, 15500, 23500, 31500},
     32000},
    {"nict_f_16000",
     500,
     4000,
     16000,
     32000,
     NICT,
     "UDP",
     0,
     {0, 500, 1500, 3500, 7500, 11500, 15500},
     16000},
    {"nict_100_then_every_4s",
     500,
     4000,
     32000,
     32000,
     NICT,
     "UDP",
     100,
     {0, 500, 4500, 8500, 12500, 16500, 20500, 24500, 28500},
     32000},
    {"nict_200_timer_k", 500, 4000, 32000, 32000, NICT, "UDP", 200, {0}, 5000},
    {"nict_tcp_200", 500, 4000, 32000, 32000, NICT, "TCP", 200, {0}, 0},
    {"ist_486_no_ack",
     500,
     4000,
     32000,
     32000,
     IST,
     "UDP",
     486,
     {0, 500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500},
     32000},
    {"ist_486_t1_2000",
     2000,
     4000,
     32000,
     32000,
     IST,
     "UDP",
     486,
     {0, 2000, 6000, 10000, 14000, 18000, 22000, 26000, 30000},
     32000},
    {"ist_200_ends_at_once", 500, 4000, 32000, 32000, IST, "UDP", 200, {0}, 0},
    {"nist_200_timer_j", 500, 4000, 32000, 32000, NIST, "UDP", 200, {0}, 32000},
    {"nist_tcp_200", 500, 4000, 32000, 32000, NIST, "TCP", 200, {0}, 0},
    // A request that is never answered is reaped after 64 x T1 without anything sent; one
    // that got a provisional answer is left to the agent.
    {"nist_unanswered_reaped", 500, 4000, 32000, 32000, NIST, "UDP", 0, {}, 32000},
    {"nist_unanswered_t1_1000", 1000, 4000, 32000, 32000, NIST, "UDP", 0, {}, 64000},
    {"ist_unanswered_reaped", 500, 4000, 32000, 32000, IST, "UDP", 0, {}, 32000},
    {"ist_180_not_reaped", 500, 4000, 32000, 32000, IST, "UDP", 180, {0}, -1},
};

void PrintTo(const timer_case& c, std::ostream* os) {
    *os << c.name;
}

class Timers : public ::testing::TestWithParam<timer_case> {};

TEST_P(Timers, SendTimesAndEnd) {
    const timer_case& c = GetParam();
    harness h;
    set_osip_timer_value(c.t1, c.t2, c.nict_f, c.ict_b);
    std::string via = std::string(c.transport) + " 10.0.0.1";
    if (c.kind == ICT || c.kind == NICT) {
        std::string method = c.kind == ICT ? "INVITE" : "REGISTER";
        h.client(c.kind, req(method, "z9hG4bKa1", via));
        if (c.response != 0) {
            osip_event_t* evt = osip_parse(resp(c.response, method, "z9hG4bKa1", via).c_str());
            ASSERT_EQ(osip_find_transaction_and_add_event(h.osip, evt), 0);
        }
    } else {
        std::string method = c.kind == IST ? "INVITE" : "BYE";
        ASSERT_EQ(h.receive(req(method, "z9hG4bKa1", via)), 0);
        osip_list_t* list = c.kind == IST ? &h.osip->ist_transactions : &h.osip->nist_transactions;
        auto* tr = static_cast<osip_transaction_t*>(osip_list_get(list, 0));
        if (c.response != 0) h.respond(tr, resp(c.response, method, "z9hG4bKa1", via));
    }
    h.run(100000);
    EXPECT_EQ(send_times(h), c.sends);
    EXPECT_EQ(h.killed_ms, c.ends);
}

INSTANTIATE_TEST_SUITE_P(AllKinds, Timers, ::testing::ValuesIn(timer_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Timers, SleepTimeFollowsTheEarliestTimer) {
    harness h;
    struct timeval tv;
    osip_timers_gettimeout(h.osip, &tv);
    EXPECT_EQ(tv.tv_sec, 22896000);
    EXPECT_EQ(tv.tv_usec, 0);

    h.client(NICT, req("OPTIONS"));
    g_now.tv_sec += 0;
    g_now.tv_usec = 0;
    osip_timers_gettimeout(h.osip, &tv);  // Timer E in 500 ms
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 500000);
    g_now.tv_usec = 500001;
    osip_timers_gettimeout(h.osip, &tv);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 0);
}

TEST(Timers, PendingEventOnlyOfAnInviteClientShortensTheSleep) {
    harness h;
    h.receive(req("BYE"));
    auto* nist = static_cast<osip_transaction_t*>(osip_list_get(&h.osip->nist_transactions, 0));
    osip_transaction_add_event(nist, __osip_event_new(UNKNOWN_EVT, 0));
    struct timeval tv;
    osip_timers_gettimeout(h.osip, &tv);
    EXPECT_EQ(tv.tv_sec, 32);  // only the reaping of the unanswered BYE, 64 x T1 away
    EXPECT_EQ(tv.tv_usec, 0);

    osip_message_t* inv = parse(req("INVITE", "z9hG4bKi")).release();
    osip_transaction_t* ict = nullptr;
    ASSERT_EQ(osip_transaction_init(&ict, ICT, h.osip, inv), 0);
    osip_transaction_add_event(ict, osip_new_outgoing_sipmessage(inv));
    osip_timers_gettimeout(h.osip, &tv);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 0);
    // A due Timer A gives no event while an event is queued.
    g_now.tv_sec += 40;
    osip_timers_ict_execute(h.osip);
    EXPECT_EQ(osip_fifo_size(ict->transactionff), 1);
    h.drain();
}

TEST(Timers, TimerBWinsOverTimerAAndFOverE) {
    harness h;
    osip_transaction_t* ict = h.client(ICT, req("INVITE", "z9hG4bKb"));
    osip_transaction_t* nict = h.client(NICT, req("OPTIONS", "z9hG4bKc"));
    g_now.tv_sec += 33;
    h.scan();
    auto* e1 = static_cast<osip_event_t*>(osip_fifo_tryget(ict->transactionff));
    auto* e2 = static_cast<osip_event_t*>(osip_fifo_tryget(nict->transactionff));
    ASSERT_NE(e1, nullptr);
    ASSERT_NE(e2, nullptr);
    EXPECT_EQ(e1->type, TIMEOUT_B);
    EXPECT_EQ(e2->type, TIMEOUT_F);
    EXPECT_EQ(osip_fifo_size(ict->transactionff), 0);
    osip_event_free(e1);
    osip_event_free(e2);
}

// --- matching --------------------------------------------------------------------------------

TEST(Matching, RequestsResponsesAcksAndCancels) {
    harness h;
    ASSERT_EQ(h.receive(req("INVITE", "z9hG4bKinv1")), 0);                    // IST A
    ASSERT_EQ(h.receive(req("BYE", "z9hG4bKbye1", "UDP 10.0.0.9:5070")), 0);  // NIST B
    ASSERT_EQ(
        h.receive(crlf(
            "INVITE sip:bob@10.0.0.2 SIP/2.0\nVia: SIP/2.0/UDP 10.0.0.7;branch=old2543\nFrom: "
            "<sip:c@x>;tag=c1\nTo: <sip:bob@10.0.0.2>\nCall-ID: call2543\nCSeq: 5 INVITE\n\n")),
        0);  // IST C, RFC 2543 branch
    osip_transaction_t* d = h.client(ICT, req("INVITE", "z9hG4bKout1"));
    osip_transaction_t* e = h.client(NICT, req("REGISTER", "z9hG4bKreg1"));
    auto* a = static_cast<osip_transaction_t*>(osip_list_get(&h.osip->ist_transactions, 0));
    auto* b = static_cast<osip_transaction_t*>(osip_list_get(&h.osip->nist_transactions, 0));
    auto* c = static_cast<osip_transaction_t*>(osip_list_get(&h.osip->ist_transactions, 1));

    std::string c_ack = crlf(
        "ACK sip:bob@10.0.0.2 SIP/2.0\nVia: SIP/2.0/UDP 10.0.0.7;branch=old2543\nFrom: "
        "<sip:c@x>;tag=c1\nTo: <sip:bob@10.0.0.2>;tag=local9\nCall-ID: call2543\nCSeq: 5 ACK\n\n");
    struct match_case {
        const char* what;
        std::string text;
        osip_transaction_t* expected;
    };
    const match_case cases[] = {
        {"retransmitted INVITE", req("INVITE", "z9hG4bKinv1"), a},
        {"INVITE with port 5060 spelled out", req("INVITE", "z9hG4bKinv1", "UDP 10.0.0.1:5060"), a},
        {"INVITE from another port", req("INVITE", "z9hG4bKinv1", "UDP 10.0.0.1:5070"), nullptr},
        {"INVITE from another host", req("INVITE", "z9hG4bKinv1", "UDP 10.0.0.3"), nullptr},
        {"ACK for a final response", req("ACK", "z9hG4bKinv1"), a},
        {"CANCEL with the INVITE's branch", req("CANCEL", "z9hG4bKinv1"), nullptr},
        {"branch of another length", req("INVITE", "z9hG4bKinv11"), nullptr},
        {"BYE retransmitted", req("BYE", "z9hG4bKbye1", "UDP 10.0.0.9:5070"), b},
        {"BYE with port absent", req("BYE", "z9hG4bKbye1", "UDP 10.0.0.9"), nullptr},
        {"RFC 2543 retransmission",
         crlf("INVITE sip:bob@10.0.0.2 SIP/2.0\nVia: SIP/2.0/UDP 10.0.0.7;branch=old2543\n"
              "From: <sip:c@x>;tag=c1\nTo: <sip:bob@10.0.0.2>\nCall-ID: call2543\nCSeq: 5 "
              "INVITE\n\n"),
         c},
        {"RFC 2543 ACK with a new To tag", c_ack, c},
        {"RFC 2543 other Call-ID",
         crlf("INVITE sip:bob@10.0.0.2 SIP/2.0\nVia: SIP/2.0/UDP 10.0.0.7;branch=old2543\n"
              "From: <sip:c@x>;tag=c1\nTo: <sip:bob@10.0.0.2>\nCall-ID: other\nCSeq: 5 "
              "INVITE\n\n"),
         nullptr},
        {"180 to our INVITE", resp(180, "INVITE", "z9hG4bKout1"), d},
        {"200 to our REGISTER", resp(200, "REGISTER", "z9hG4bKreg1"), e},
        {"INVITE branch with REGISTER CSeq", resp(200, "REGISTER", "z9hG4bKout1"), nullptr},
        {"unknown branch", resp(200, "INVITE", "z9hG4bKnone"), nullptr},
    };
    for (const auto& mc : cases) {
        SCOPED_TRACE(mc.what);
        osip_event_t* evt = osip_parse(mc.text.c_str());
        ASSERT_NE(evt, nullptr);
        EXPECT_EQ(osip_find_transaction(h.osip, evt), mc.expected);
        if (mc.expected == nullptr && evt->sip->status_code != 0) {
            EXPECT_EQ(osip_create_transaction(h.osip, evt), nullptr);
        }
        osip_event_free(evt);
    }
}

TEST(Matching, ListSearchAndResponseSkeleton) {
    harness h;
    ASSERT_EQ(h.receive(req("INVITE", "z9hG4bKsk", "", "",
                            "Via: SIP/2.0/UDP proxy.example;branch=z9hG4bKp\n")),
              0);
    auto* ist = static_cast<osip_transaction_t*>(osip_list_get(&h.osip->ist_transactions, 0));
    osip_event_t* evt = osip_parse(
        req("INVITE", "z9hG4bKsk", "", "", "Via: SIP/2.0/UDP proxy.example;branch=z9hG4bKp\n")
            .c_str());
    EXPECT_EQ(osip_transaction_find(&h.osip->ist_transactions, evt), ist);
    EXPECT_EQ(osip_transaction_find(&h.osip->nist_transactions, evt), nullptr);
    osip_message_t* r = ist_create_resp_100(ist, evt->sip);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(osip_list_size(&r->vias), 2);
    EXPECT_NE(r->from, nullptr);
    EXPECT_NE(r->cseq, nullptr);
    EXPECT_EQ(r->status_code, 0);
    osip_message_free(r);
    osip_event_free(evt);

    osip_transaction_t* nict =
        h.client(NICT, req("OPTIONS", "z9hG4bKq", "", "", "Route: <sip:next.example:5090;lr>\n"));
    char* host = nullptr;
    int port = 0;
    ASSERT_EQ(osip_transaction_get_destination(nict, &host, &port), 0);
    EXPECT_STREQ(host, "next.example");
    EXPECT_EQ(port, 5090);
    osip_free(host);
    EXPECT_EQ(osip_transaction_get_destination(ist, &host, &port), -1);
}

TEST(Matching, CreationRules) {
    harness h;
    struct create_case {
        const char* what;
        std::string text;
        int kind;  // -1: none
    };
    const create_case cases[] = {
        {"INVITE", req("INVITE"), IST},
        {"OPTIONS", req("OPTIONS", "z9hG4bK2"), NIST},
        {"ACK", req("ACK", "z9hG4bK3"), -1},
        {"CSeq method differs", req("OPTIONS", "z9hG4bK4", "", "INVITE"), -1},
        {"response", resp(200, "INVITE"), -1},
        {"no Via",
         crlf("OPTIONS sip:a@b SIP/2.0\nFrom: <sip:a@x>;tag=1\nTo: <sip:b@y>\nCall-ID: c\nCSeq: 1 "
              "OPTIONS\n\n"),
         -1},
        {"no From",
         crlf("OPTIONS sip:a@b SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bK5\nTo: "
              "<sip:b@y>\nCall-ID: c\nCSeq: 1 "
              "OPTIONS\n\n"),
         -1},
        {"no Call-ID",
         crlf("OPTIONS sip:a@b SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bK6\nFrom: "
              "<sip:a@x>;tag=1\nTo: "
              "<sip:b@y>\nCSeq: 1 OPTIONS\n\n"),
         -1},
    };
    for (const auto& cc : cases) {
        SCOPED_TRACE(cc.what);
        osip_event_t* evt = osip_parse(cc.text.c_str());
        ASSERT_NE(evt, nullptr);
        osip_transaction_t* tr = osip_create_transaction(h.osip, evt);
        EXPECT_EQ(tr == nullptr ? -1 : tr->ctx_type, cc.kind);
        if (tr != nullptr) {
            EXPECT_EQ(evt->transactionid, tr->transactionid);
        }
        osip_event_free(evt);
    }
    // A failed creation still takes an id.
    osip_message_t* m1 = parse(req("OPTIONS", "z9hG4bK7")).release();
    osip_transaction_t *t1 = nullptr, *t2 = nullptr, *bad = nullptr;
    ASSERT_EQ(osip_transaction_init(&t1, NICT, h.osip, m1), 0);
    message_ptr novia =
        parse(crlf("OPTIONS sip:a@b SIP/2.0\nVia: SIP/2.0/UDP h\nFrom: <sip:a@x>;tag=1\nTo: "
                   "<sip:b@y>\nCall-ID: c\nCSeq: 1 OPTIONS\n\n"));
    osip_free(static_cast<osip_via_t*>(osip_list_get(&novia->vias, 0))->protocol);
    static_cast<osip_via_t*>(osip_list_get(&novia->vias, 0))->protocol = nullptr;
    EXPECT_EQ(osip_transaction_init(&bad, NICT, h.osip, novia.get()), -1);
    EXPECT_EQ(bad, nullptr);
    ASSERT_EQ(osip_transaction_init(&t2, NICT, h.osip, m1), 0);
    EXPECT_EQ(t2->transactionid, t1->transactionid + 2);
    // So does one refused for want of an identifying header (here From).
    message_ptr nofrom = parse(crlf(
        "OPTIONS sip:a@b SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bKf\nTo: <sip:b@y>\nCall-ID: c\n"
        "CSeq: 1 OPTIONS\n\n"));
    ASSERT_NE(nofrom, nullptr);
    EXPECT_EQ(osip_transaction_init(&bad, NICT, h.osip, nofrom.get()), -1);
    osip_transaction_t* t3 = nullptr;
    ASSERT_EQ(osip_transaction_init(&t3, NICT, h.osip, m1), 0);
    EXPECT_EQ(t3->transactionid, t2->transactionid + 2);
    EXPECT_EQ(osip_remove_transaction(h.osip, t3), 0);
    osip_transaction_free2(t3);
    osip_message_free(m1);
    EXPECT_EQ(osip_remove_transaction(h.osip, t2), 0);
    EXPECT_EQ(osip_remove_transaction(h.osip, t2), -1);
    osip_transaction_free2(t2);
}

// --- callbacks and destinations --------------------------------------------------------------

TEST(Callbacks, RegistrationBounds) {
    harness h;
    EXPECT_EQ(osip_set_message_callback(h.osip, 58, &harness::on_message), -1);
    EXPECT_EQ(osip_set_message_callback(h.osip, 57, &harness::on_message), 0);
    EXPECT_EQ(osip_set_kill_transaction_callback(h.osip, 4, &harness::on_kill), -1);
    EXPECT_EQ(osip_set_transport_error_callback(h.osip, 3, nullptr), 0);
}

TEST(Callbacks, InviteClientFinalResponseTwice) {
    harness h;
    osip_transaction_t* tr =
        h.client(ICT, crlf("INVITE sip:bob@10.0.0.2:5072 SIP/2.0\nVia: SIP/2.0/UDP "
                           "10.0.0.1;branch=z9hG4bKa1\nRoute: <sip:p1.example:5080;lr>\nRoute: "
                           "<sip:p2.example;lr>\nFrom: <sip:alice@10.0.0.1>;tag=f1\nTo: "
                           "<sip:bob@10.0.0.2>\nCall-ID: call1\nCSeq: 1 INVITE\n\n"));
    EXPECT_EQ(h.sends.at(0).host, "p1.example");
    EXPECT_EQ(h.sends.at(0).port, 5080);
    h.receive(resp(486, "INVITE"));
    h.receive(resp(486, "INVITE"));
    EXPECT_EQ(h.ids, (std::vector<int>{OSIP_ICT_INVITE_SENT, OSIP_ICT_STATUS_4XX_RECEIVED,
                                       OSIP_ICT_ACK_SENT, OSIP_ICT_STATUS_3456XX_RECEIVED_AGAIN,
                                       OSIP_ICT_ACK_SENT_AGAIN}));
    ASSERT_EQ(h.sends.size(), 3u);
    EXPECT_EQ(h.sends[1].first_line, "ACK sip:bob@10.0.0.2:5072 SIP/2.0");
    std::string ack = print(tr->ack);
    EXPECT_NE(ack.find("Route: <sip:p1.example:5080;lr>\r\nRoute: <sip:p2.example;lr>\r\n"),
              std::string::npos);
    EXPECT_NE(ack.find("To: <sip:bob@10.0.0.2>;tag=t1"), std::string::npos);
    EXPECT_NE(ack.find("CSeq: 1 ACK"), std::string::npos);
    h.receive(resp(200, "INVITE"));  // a 200 in COMPLETED is dropped
    EXPECT_EQ(h.ids.size(), 5u);
}

TEST(Callbacks, AckWithoutRoutesWhenRoutesAreDisabled) {
    harness h;
    gi_disable_route_field = 1;
    osip_transaction_t* tr =
        h.client(ICT, req("INVITE", "z9hG4bKa1", "", "", "Route: <sip:p1.example;lr>\n"));
    h.receive(resp(404, "INVITE"));
    gi_disable_route_field = 0;
    ASSERT_NE(tr->ack, nullptr);
    EXPECT_TRUE(osip_list_eol(&tr->ack->routes, 0));
}

TEST(Callbacks, AckGoesToTheRequestUriWithoutRoute) {
    harness h;
    h.client(ICT, crlf("INVITE sip:bob@10.0.0.2:5072 SIP/2.0\nVia: SIP/2.0/UDP "
                       "10.0.0.1;branch=z9hG4bKa1\nFrom: "
                       "<sip:alice@10.0.0.1>;tag=f1\nTo: <sip:bob@10.0.0.2>\nCall-ID: call1\nCSeq: "
                       "1 INVITE\n\n"));
    EXPECT_EQ(h.sends.at(0).host, "");
    EXPECT_EQ(h.sends.at(0).port, 5060);
    h.receive(resp(603, "INVITE"));
    EXPECT_EQ(h.sends.at(1).host, "10.0.0.2");
    EXPECT_EQ(h.sends.at(1).port, 5072);
    EXPECT_EQ(h.ids.at(1), OSIP_ICT_STATUS_6XX_RECEIVED);
}

TEST(Callbacks, ServerRetransmissionsAndMethodIds) {
    harness h;
    h.receive(req("INVITE"));
    auto* ist = static_cast<osip_transaction_t*>(osip_list_get(&h.osip->ist_transactions, 0));
    h.respond(ist, resp(180, "INVITE"));
    h.receive(req("INVITE"));
    EXPECT_EQ(h.ids, (std::vector<int>{OSIP_IST_INVITE_RECEIVED, OSIP_IST_STATUS_1XX_SENT,
                                       OSIP_IST_INVITE_RECEIVED_AGAIN, OSIP_IST_STATUS_1XX_SENT}));
    h.ids.clear();
    h.respond(ist, resp(486, "INVITE"));
    h.receive(req("INVITE"));
    h.receive(req("ACK"));
    h.receive(req("ACK"));
    EXPECT_EQ(h.ids, (std::vector<int>{OSIP_IST_STATUS_4XX_SENT, OSIP_IST_INVITE_RECEIVED_AGAIN,
                                       OSIP_IST_STATUS_3456XX_SENT_AGAIN, OSIP_IST_ACK_RECEIVED,
                                       OSIP_IST_ACK_RECEIVED_AGAIN}));
    EXPECT_EQ(ist->state, IST_CONFIRMED);

    h.ids.clear();
    h.receive(req("BYE", "z9hG4bKbye"));
    h.receive(req("BYE", "z9hG4bKbye"));  // not yet answered: dropped without callback
    auto* nist = static_cast<osip_transaction_t*>(osip_list_get(&h.osip->nist_transactions, 0));
    h.respond(nist, resp(200, "BYE", "z9hG4bKbye"));
    h.receive(req("BYE", "z9hG4bKbye"));
    EXPECT_EQ(h.ids, (std::vector<int>{OSIP_NIST_BYE_RECEIVED, OSIP_NIST_STATUS_2XX_SENT,
                                       OSIP_NIST_REQUEST_RECEIVED_AGAIN,
                                       OSIP_NIST_STATUS_2XX_SENT_AGAIN}));

    struct method_case {
        const char* method;
        int sent_id;
        int received_id;
    };
    const method_case methods[] = {
        {"REGISTERX", OSIP_NICT_REGISTER_SENT, OSIP_NIST_REGISTER_RECEIVED},
        {"MESSAGE", OSIP_NICT_UNKNOWN_REQUEST_SENT, OSIP_NIST_UNKNOWN_REQUEST_RECEIVED},
        {"REFER", OSIP_NICT_UNKNOWN_REQUEST_SENT, OSIP_NIST_UNKNOWN_REQUEST_RECEIVED},
        {"INFORMATION", OSIP_NICT_INFO_SENT, OSIP_NIST_INFO_RECEIVED},
        {"SUBSCRIBE", OSIP_NICT_SUBSCRIBE_SENT, OSIP_NIST_SUBSCRIBE_RECEIVED}};
    int n = 0;
    for (const auto& m : methods) {
        SCOPED_TRACE(m.method);
        h.ids.clear();
        h.client(NICT, req(m.method, "z9hG4bKm" + std::to_string(n)));
        h.receive(req(m.method, "z9hG4bKn" + std::to_string(n++)));
        EXPECT_EQ(h.ids, (std::vector<int>{m.sent_id, m.received_id}));
    }
}

TEST(Callbacks, ResponseDestinationFromTheTopVia) {
    struct dest_case {
        const char* via;
        const char* host;
        int port;
    };
    const dest_case cases[] = {
        {"UDP 10.0.0.1;received=10.0.0.9;rport=5070", "10.0.0.9", 5070},
        {"UDP 10.0.0.1;rport", "10.0.0.1", 5060},
        {"UDP 10.0.0.1:5066;rport", "10.0.0.1", 5066},
        {"UDP 10.0.0.1;received=10.0.0.9;maddr=224.0.1.75", "224.0.1.75", 5060},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.via);
        harness h;
        h.receive(req("OPTIONS", "z9hG4bKd", c.via));
        auto* nist = static_cast<osip_transaction_t*>(osip_list_get(&h.osip->nist_transactions, 0));
        h.respond(nist, resp(200, "OPTIONS", "z9hG4bKd", c.via));
        ASSERT_EQ(h.sends.size(), 1u);
        EXPECT_EQ(h.sends[0].host, c.host);
        EXPECT_EQ(h.sends[0].port, c.port);
    }
}

TEST(Callbacks, SendErrorEndsTheTransaction) {
    harness h;
    int errors = 0;
    static int* counter;
    counter = &errors;
    osip_set_transport_error_callback(h.osip, NICT,
                                      [](int, osip_transaction_t*, int e) { *counter += e; });
    h.send_result = 7;
    osip_transaction_t* tr = h.client(NICT, req("OPTIONS"));
    EXPECT_EQ(tr->state, NICT_TERMINATED);
    EXPECT_EQ(errors, 7);
    EXPECT_GE(h.killed_ms, 0);
}

TEST(Settings, TimerValues) {
    testing::internal::CaptureStdout();
    set_osip_timer_value(0, 0, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "t1=500 t2=4000 iv_ts=32000 non_iv_ts=32000\n");
    testing::internal::CaptureStdout();
    set_osip_timer_value(1000, -1, 0, 64000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "t1=1000 t2=4000 iv_ts=64000 non_iv_ts=32000\n");
    set_osip_timer_value(500, 4000, 32000, 32000);
}

TEST(Queue, BoundedAt1000) {
    osip_fifo_t ff;
    osip_fifo_init(&ff);
    int dummy = 0;
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(osip_fifo_add(&ff, &dummy), 0);
    EXPECT_EQ(ff.state, 1);
    EXPECT_EQ(osip_fifo_add(&ff, &dummy), -1);
    EXPECT_EQ(osip_fifo_tryget(&ff), &dummy);
    EXPECT_EQ(ff.state, 0);
    while (osip_fifo_tryget(&ff) != nullptr) {
    }
    EXPECT_EQ(ff.state, 2);
}

}  // namespace
