// Many live transactions: matching by branch and Call-ID agrees with the rules for thousands of
// them and forgets removed ones, the bound on server transactions makes room by ending answered
// ones, and the timer scan sees every timer started since its last walk and visits only the
// transactions with a due timer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sipstack/helpers.h"
#include "vub/sipstack/osip.h"
#include "vub/sipstack/tr_index.h"

using namespace sipstack_test;

namespace {

struct timeval g_now;
void fake_clock(struct timeval* now) {
    *now = g_now;
}

std::vector<osip_transaction_t*> g_killed;
std::vector<std::string> g_sent;

struct stack {
    osip_t* osip = nullptr;
    stack() {
        g_now = {5000, 0};
        g_killed.clear();
        g_sent.clear();
        osip_set_clock(&fake_clock);
        osip_init(&osip);
        for (int k = 0; k < 4; ++k)
            osip_set_kill_transaction_callback(
                osip, k, [](int, osip_transaction_t* tr) { g_killed.push_back(tr); });
        osip_set_cb_send_message(osip, [](osip_transaction_t*, osip_message_t* m, char*, int, int) {
            std::string t = print(m);
            g_sent.push_back(t.substr(0, t.find("\r\n")));
            return 0;
        });
    }
    ~stack() { release_stack(osip); }
    void drain() { drain_queues(osip); }
    void scan() { scan_timers(osip); }
    // The transport's path: matched (the transaction), or a new server transaction, or null.
    osip_transaction_t* receive(const std::string& text, bool* created = nullptr) {
        osip_event_t* evt = osip_parse(text.c_str());
        if (evt == nullptr) return nullptr;
        osip_transaction_t* tr = osip_find_transaction(osip, evt);
        if (created != nullptr) *created = tr == nullptr;
        if (tr == nullptr) tr = osip_create_transaction(osip, evt);
        if (tr == nullptr) {
            osip_event_free(evt);
            return nullptr;
        }
        osip_transaction_add_event(tr, evt);
        drain();
        return tr;
    }
    void respond(osip_transaction_t* tr, const std::string& text) {
        osip_transaction_add_event(tr, osip_new_outgoing_sipmessage(parse(text).release()));
        drain();
    }
    osip_transaction_t* client(int kind, const std::string& text) {
        osip_message_t* m = parse(text).release();
        osip_transaction_t* tr = nullptr;
        EXPECT_EQ(osip_transaction_init(&tr, kind, osip, m), 0);
        osip_transaction_add_event(tr, osip_new_outgoing_sipmessage(m));
        drain();
        return tr;
    }
    void advance_ms(long long ms) {
        long long us = g_now.tv_usec + ms * 1000;
        g_now.tv_sec += us / 1000000;
        g_now.tv_usec = us % 1000000;
    }
};

// A request; an empty branch gives a Via without branch (RFC 2543).
std::string request(const std::string& method, const std::string& branch, const std::string& callid,
                    const std::string& sent_by = "10.0.0.1", const std::string& cseq = "") {
    return crlf(method + " sip:bob@10.0.0.2 SIP/2.0\nVia: SIP/2.0/UDP " + sent_by +
                (branch.empty() ? "" : ";branch=" + branch) + "\nFrom: <sip:alice@10.0.0.1>;tag=f" +
                callid + "\nTo: <sip:bob@10.0.0.2>\n" + "Call-ID: " + callid + "\nCSeq: 7 " +
                (cseq.empty() ? method : cseq) + "\n\n");
}

std::string answer(int code, const std::string& method, const std::string& branch,
                   const std::string& callid) {
    return crlf("SIP/2.0 " + std::to_string(code) + " X\nVia: SIP/2.0/UDP 10.0.0.1" +
                (branch.empty() ? "" : ";branch=" + branch) + "\nFrom: <sip:alice@10.0.0.1>;tag=f" +
                callid + "\nTo: <sip:bob@10.0.0.2>;tag=t\nCall-ID: " + callid + "\nCSeq: 7 " +
                method + "\n\n");
}

osip_transaction_t* find(osip_t* osip, const std::string& text) {
    osip_event_t* evt = osip_parse(text.c_str());
    if (evt == nullptr) return nullptr;
    osip_transaction_t* tr = osip_find_transaction(osip, evt);
    osip_event_free(evt);
    return tr;
}

TEST(ManyTransactions, EachMessageFindsItsOwnTransactionAndNoOther) {
    stack s;
    osip_set_server_transaction_limit(s.osip, 100000);
    const int n = 3000;
    std::vector<osip_transaction_t*> infos, legacy, invites, clients;
    for (int i = 0; i < n; ++i) {
        std::string id = std::to_string(i);
        infos.push_back(s.receive(request("INFO", "z9hG4bKi" + id, "c" + id)));
        if (i % 10 == 0) {
            legacy.push_back(s.receive(request("INFO", "", "old" + id)));
            invites.push_back(s.receive(request("INVITE", "z9hG4bKv" + id, "v" + id)));
            clients.push_back(s.client(NICT, request("OPTIONS", "z9hG4bKo" + id, "o" + id)));
        }
    }
    ASSERT_EQ(osip_list_size(&s.osip->nist_transactions), n + n / 10);
    for (int i = 0; i < n; ++i) {
        std::string id = std::to_string(i);
        ASSERT_EQ(find(s.osip, request("INFO", "z9hG4bKi" + id, "c" + id)), infos[i]) << i;
        // Same branch, another sent-by port, or the INFO's branch under another method: none.
        ASSERT_EQ(find(s.osip, request("INFO", "z9hG4bKi" + id, "c" + id, "10.0.0.1:5070")),
                  nullptr);
        ASSERT_EQ(find(s.osip, request("BYE", "z9hG4bKi" + id, "c" + id)), nullptr);
        if (i % 10 != 0) continue;
        const int k = i / 10;
        ASSERT_EQ(find(s.osip, request("INFO", "", "old" + id)), legacy[k]);
        ASSERT_EQ(find(s.osip, request("INFO", "", "old" + id, "10.0.0.9")), nullptr);
        // Port 5060 written out is the same sent-by as none.
        ASSERT_EQ(find(s.osip, request("INVITE", "z9hG4bKv" + id, "v" + id, "10.0.0.1:5060")),
                  invites[k]);
        ASSERT_EQ(find(s.osip, request("ACK", "z9hG4bKv" + id, "v" + id)), invites[k]);
        ASSERT_EQ(find(s.osip, answer(200, "OPTIONS", "z9hG4bKo" + id, "o" + id)), clients[k]);
        ASSERT_EQ(find(s.osip, answer(200, "INFO", "z9hG4bKo" + id, "o" + id)), nullptr);
    }
    // A removed transaction is found no more, by message or by id.
    osip_transaction_t* gone = infos[17];
    ASSERT_EQ(osip_remove_transaction(s.osip, gone), 0);
    EXPECT_EQ(find(s.osip, request("INFO", "z9hG4bKi17", "c17")), nullptr);
    osip_event_t* out =
        osip_new_outgoing_sipmessage(parse(answer(200, "INFO", "z9hG4bKi17", "c17")).release());
    out->transactionid = gone->transactionid;
    EXPECT_EQ(osip_find_transaction(s.osip, out), nullptr);
    out->transactionid = infos[18]->transactionid;
    EXPECT_EQ(osip_find_transaction(s.osip, out), infos[18]);
    osip_event_free(out);
    osip_transaction_free2(gone);
}

TEST(ServerBound, AnsweredOnesMakeRoomUnansweredOnesAreKept) {
    stack s;
    osip_set_server_transaction_limit(s.osip, 4);
    std::vector<osip_transaction_t*> trs;
    for (int i = 0; i < 4; ++i) {
        std::string id = std::to_string(i);
        trs.push_back(s.receive(request("INFO", "z9hG4bKb" + id, "c" + id)));
        ASSERT_NE(trs.back(), nullptr);
        if (i != 1) s.respond(trs.back(), answer(481, "INFO", "z9hG4bKb" + id, "c" + id));
    }
    ASSERT_TRUE(g_killed.empty());
    const std::size_t sent = g_sent.size();
    // At the bound the oldest answered one ends, without a word on the wire; the unanswered
    // second one is left alone.
    bool created = false;
    osip_transaction_t* fifth = s.receive(request("OPTIONS", "z9hG4bKb4", "c4"), &created);
    ASSERT_NE(fifth, nullptr);
    EXPECT_TRUE(created);
    ASSERT_EQ(g_killed.size(), 1u);
    EXPECT_EQ(g_killed[0], trs[0]);
    EXPECT_EQ(trs[0]->state, NIST_TERMINATED);
    EXPECT_EQ(g_sent.size(), sent);
    // The user removes what was ended; retransmissions still reach the live ones.
    osip_transaction_free(trs[0]);
    EXPECT_EQ(find(s.osip, request("INFO", "z9hG4bKb1", "c1")), trs[1]);
    EXPECT_EQ(find(s.osip, request("INFO", "z9hG4bKb2", "c2")), trs[2]);
    // Only unanswered ones left: a new request gets no transaction until one ends.
    stack t;
    osip_set_server_transaction_limit(t.osip, 2);
    ASSERT_NE(t.receive(request("INFO", "z9hG4bKu0", "u0")), nullptr);
    ASSERT_NE(t.receive(request("INFO", "z9hG4bKu1", "u1")), nullptr);
    EXPECT_EQ(t.receive(request("INFO", "z9hG4bKu2", "u2")), nullptr);
    EXPECT_TRUE(g_killed.empty());
    // They are reaped 64 x T1 after they came, sending nothing; then there is room again.
    t.advance_ms(64 * 500 + 1);
    t.scan();
    t.drain();
    ASSERT_EQ(g_killed.size(), 2u);
    for (osip_transaction_t* tr : g_killed) osip_transaction_free(tr);
    EXPECT_NE(t.receive(request("INFO", "z9hG4bKu2", "u2")), nullptr);
}

TEST(TimerScan, TimersStartedAfterAWalkAreStillSeen) {
    stack s;
    // An unanswered request: the scan's earliest time becomes its reaping, 32 s away.
    osip_transaction_t* bye = s.receive(request("BYE", "z9hG4bKs1", "s1"));
    ASSERT_NE(bye, nullptr);
    s.advance_ms(1);
    s.scan();
    struct timeval tv;
    osip_timers_gettimeout(s.osip, &tv);
    EXPECT_EQ(tv.tv_sec, 31);
    // A client transaction made later starts Timer E at 500 ms: the sleep and the scan see it.
    s.client(NICT, request("OPTIONS", "z9hG4bKs2", "s2"));
    osip_timers_gettimeout(s.osip, &tv);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 500000);
    s.advance_ms(501);
    g_sent.clear();
    s.scan();
    s.drain();
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0], "OPTIONS sip:bob@10.0.0.2 SIP/2.0");
    // Answering the BYE moves its end to Timer J, 32 s after the answer.
    s.respond(bye, answer(200, "BYE", "z9hG4bKs1", "s1"));
    s.advance_ms(31000);
    g_killed.clear();
    s.scan();
    s.drain();
    EXPECT_TRUE(g_killed.empty() || g_killed[0] != bye);
    s.advance_ms(1001);
    s.scan();
    s.drain();
    ASSERT_FALSE(g_killed.empty());
    EXPECT_EQ(g_killed.back(), bye);
}

// Answered client transactions wait for Timer K, ended ones wait for their removal: a scan that
// finds one live transaction's Timer E due visits that one alone, and the sleep time follows it.
TEST(TimerScan, OnlyTransactionsWithADueTimerAreVisited) {
    stack s;
    auto options = [&](const std::string& id) {
        return s.client(NICT, request("OPTIONS", "z9hG4bKn" + id, "n" + id));
    };
    auto answer_ok = [&](const std::string& id) {
        osip_event_t* evt = osip_parse(answer(200, "OPTIONS", "z9hG4bKn" + id, "n" + id).c_str());
        ASSERT_NE(evt, nullptr);
        ASSERT_EQ(osip_find_transaction_and_add_event(s.osip, evt), 0);
        s.drain();
    };
    for (int i = 0; i < 50; ++i) {
        options("e" + std::to_string(i));
        answer_ok("e" + std::to_string(i));
    }
    EXPECT_EQ(sipstack::index_timed_count(s.osip, NICT), 50u);
    // Timer K ends all 50; the user has not removed them yet.
    s.advance_ms(5001);
    s.scan();
    s.drain();
    ASSERT_EQ(g_killed.size(), 50u);
    EXPECT_EQ(osip_list_size(&s.osip->nict_transactions), 50);
    EXPECT_EQ(sipstack::index_timed_count(s.osip, NICT), 0u);
    for (int i = 0; i < 20; ++i) {
        options("w" + std::to_string(i));
        answer_ok("w" + std::to_string(i));
    }
    osip_transaction_t* live = options("live");
    EXPECT_EQ(sipstack::index_timed_count(s.osip, NICT), 21u);
    struct timeval tv;
    osip_timers_gettimeout(s.osip, &tv);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 500000);

    // Nothing due: nothing visited.
    const std::uint64_t before = sipstack::index_scan_visits(s.osip, NICT);
    s.advance_ms(500);
    s.scan();
    EXPECT_EQ(sipstack::index_scan_visits(s.osip, NICT), before);
    s.advance_ms(1);
    g_sent.clear();
    s.scan();
    EXPECT_EQ(sipstack::index_scan_visits(s.osip, NICT), before + 1);
    EXPECT_EQ(osip_fifo_size(live->transactionff), 1);
    s.drain();
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0], "OPTIONS sip:bob@10.0.0.2 SIP/2.0");
    // Timer E doubled: 1 s to the next retransmission, before the others' Timer K.
    osip_timers_gettimeout(s.osip, &tv);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 0);
    EXPECT_EQ(sipstack::index_timed_count(s.osip, NICT), 21u);
    for (osip_transaction_t* tr : g_killed) osip_transaction_free(tr);
    EXPECT_EQ(sipstack::index_timed_count(s.osip, NICT), 21u);
    // Ending a transaction takes it out of the due order.
    osip_transaction_free(live);
    EXPECT_EQ(sipstack::index_timed_count(s.osip, NICT), 20u);
    osip_timers_gettimeout(s.osip, &tv);
    EXPECT_EQ(tv.tv_sec, 4);
    EXPECT_EQ(tv.tv_usec, 499000);
}

// Transactions due in one scan come in list order, whatever the order of their expiries, and
// a timer expiring at the scan's very time is not yet due.
TEST(TimerScan, DueTransactionsComeInListOrder) {
    stack s;
    auto options = [&](const std::string& id) {
        return s.client(NICT, request("OPTIONS", "z9hG4bKd" + id, "d" + id));
    };
    osip_transaction_t* a = options("a");  // Timer E at 500 ms
    s.advance_ms(501);
    s.scan();
    s.drain();                               // A's first retransmission: the next one at 1501 ms
    osip_transaction_t* b = options("b");    // at 1001 ms
    osip_transaction_t* b2 = options("b2");  // at the same time as B
    s.advance_ms(100);
    osip_transaction_t* c = options("c");  // at 1101 ms
    s.advance_ms(400);
    osip_transaction_t* d = options("d");  // at 1501 ms, with A
    s.advance_ms(499);
    osip_transaction_t* e = options("e");  // at 2000 ms
    std::vector<osip_transaction_t*> due;
    struct timeval now;
    osip_gettimeofday(&now);  // 1500 ms
    ASSERT_TRUE(sipstack::index_take_due(s.osip, NICT, now, &due));
    EXPECT_EQ(due, (std::vector<osip_transaction_t*>{b, b2, c}));
    s.advance_ms(1);
    osip_gettimeofday(&now);
    ASSERT_TRUE(sipstack::index_take_due(s.osip, NICT, now, &due));
    EXPECT_EQ(due, (std::vector<osip_transaction_t*>{b, b2, c}));
    s.advance_ms(1);
    osip_gettimeofday(&now);
    ASSERT_TRUE(sipstack::index_take_due(s.osip, NICT, now, &due));
    EXPECT_EQ(due, (std::vector<osip_transaction_t*>{a, b, b2, c, d}));
    // The scan queues one Timer E on each due one, and the drain sends each once.
    g_sent.clear();
    s.scan();
    for (osip_transaction_t* tr : {a, b, b2, c, d}) EXPECT_EQ(osip_fifo_size(tr->transactionff), 1);
    EXPECT_EQ(osip_fifo_size(e->transactionff), 0);
    s.drain();
    EXPECT_EQ(g_sent.size(), 5u);
    ASSERT_TRUE(sipstack::index_take_due(s.osip, NICT, now, &due));
    EXPECT_TRUE(due.empty());
}

}  // namespace
