// Searches from a transaction to its account, from a transaction or a message to its line, call
// or transfer session, and the removal list: once per transaction, one per turn, and no stale
// match after removal.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vub/phone/phone.h"
#include "vub/sipstack/message.h"

namespace {

struct VubphonePhone : ::testing::Test {
    void SetUp() override {
        for (int g = 0; g < 2; g++) {
            auto group = std::make_unique<PhoneGroup>();
            for (int i = 0; i < 2; i++) {
                auto a = std::make_unique<RegAccount>();
                a->id = g * 10 + i;
                for (int k = 0; k < 2; k++) {
                    auto c = std::make_unique<RegContact>();
                    c->index = k;
                    a->contacts.push_back(std::move(c));
                }
                group->accounts.push_back(std::move(a));
            }
            phone.groups.push_back(std::move(group));
        }
    }
    RegAccount& acc(int g, int i) { return *phone.groups[g]->accounts[i]; }
    PhoneAccounts phone;
    int t1 = 0, t2 = 0, t3 = 0;  // stand-ins for transactions
};

TEST_F(VubphonePhone, SearchesByTransaction) {
    acc(1, 1).contacts[1]->reg_trans = &t1;
    acc(0, 1).subscribe_trans = &t2;
    acc(1, 0).bye_trans = &t3;
    RegContact* c = nullptr;
    EXPECT_EQ(phone.search_alias_by_transaction(&t1, &c), &acc(1, 1));
    EXPECT_EQ(c, acc(1, 1).contacts[1].get());
    EXPECT_EQ(phone.search_alias_by_sub_trans(&t2), &acc(0, 1));
    EXPECT_EQ(phone.search_alias_by_bye_transaction(&t3), &acc(1, 0));
    EXPECT_EQ(phone.search_alias_by_inv_transaction(&t3), nullptr);
    EXPECT_EQ(phone.search_alias_by_transaction(nullptr), nullptr);
    EXPECT_FALSE(phone.has_server(""));
    acc(1, 1).server = "s";
    EXPECT_TRUE(phone.has_server(""));
}

TEST_F(VubphonePhone, RemovalOncePerTransactionOnePerTurn) {
    acc(0, 0).contacts[0]->reg_trans = &t1;
    acc(0, 0).bye_trans = &t1;
    phone.queue_removal(&t1);
    phone.queue_removal(&t1);  // a handler and the kill callback both queue it
    phone.queue_removal(&t2);
    EXPECT_EQ(phone.pending(), 2u);
    // Queued: nothing refers to it any more, so a new transaction at that address is not it.
    EXPECT_EQ(phone.search_alias_by_transaction(&t1), nullptr);
    EXPECT_EQ(phone.search_alias_by_bye_transaction(&t1), nullptr);
    std::vector<const void*> freed;
    auto free_fn = [&](const void* tr) { freed.push_back(tr); };
    EXPECT_EQ(phone.remove_one(free_fn), 0);
    EXPECT_EQ(freed, std::vector<const void*>{&t1});
    EXPECT_EQ(phone.remove_one(free_fn), 0);
    EXPECT_EQ(phone.remove_one(free_fn), -1);
    EXPECT_EQ(freed.size(), 2u);
}

// A dialog that the phone answered (it is the UAS) for the Call-ID, with the peer's tag p<n>
// and its own tag l<n>; and an in-dialog request from the peer.
std::string invite(const std::string& call_id, int n) {
    return "INVITE sip:1001@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.9;branch=z9hG4bKi" +
           std::to_string(n) + "\r\nFrom: <sip:p@192.0.2.9>;tag=p" + std::to_string(n) +
           "\r\nTo: <sip:1001@192.0.2.1>\r\nCall-ID: " + call_id +
           "\r\nCSeq: 1 INVITE\r\nContact: <sip:p@192.0.2.9>\r\nContent-Length: 0\r\n\r\n";
}

std::string ok(const std::string& call_id, int n) {
    return "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.9;branch=z9hG4bKi" + std::to_string(n) +
           "\r\nFrom: <sip:p@192.0.2.9>;tag=p" + std::to_string(n) +
           "\r\nTo: <sip:1001@192.0.2.1>;tag=l" + std::to_string(n) + "\r\nCall-ID: " + call_id +
           "\r\nCSeq: 1 INVITE\r\nContact: <sip:1001@192.0.2.1>\r\nContent-Length: 0\r\n\r\n";
}

std::string info(const std::string& call_id, int n) {
    return "INFO sip:1001@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.9;branch=z9hG4bKf" +
           std::to_string(n) + "\r\nFrom: <sip:p@192.0.2.9>;tag=p" + std::to_string(n) +
           "\r\nTo: <sip:1001@192.0.2.1>;tag=l" + std::to_string(n) + "\r\nCall-ID: " + call_id +
           "\r\nCSeq: 2 INFO\r\nContent-Length: 0\r\n\r\n";
}

message_ptr parse(const std::string& text) {
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    EXPECT_EQ(osip_message_parse(m, text.c_str(), text.size()), 0) << text;
    return message_ptr(m);
}

// Two groups of two lines; calls placed on them by the cases.
struct VubphoneCallSearch : ::testing::Test {
    void SetUp() override {
        for (int g = 0; g < 2; g++) {
            auto group = std::make_unique<PhoneGroup>();
            for (int i = 0; i < 2; i++) {
                auto l = std::make_unique<line>();
                l->number = g * 10 + i;
                group->lines.push_back(std::move(l));
            }
            phone.groups.push_back(std::move(group));
        }
    }
    void TearDown() override {
        for (auto& c : calls) osip_dialog_free(c->dialog);
    }
    line& at(int g, int i) { return *phone.groups[g]->lines[i]; }
    // A new call of line l with a dialog numbered n (0: none).
    PhoneCall* call(line& l, int n) {
        auto c = std::make_unique<PhoneCall>();
        c->owner = &l;
        if (n != 0) {
            auto inv = parse(invite("c" + std::to_string(n), n));
            auto resp = parse(ok("c" + std::to_string(n), n));
            EXPECT_EQ(osip_dialog_init_as_uas(&c->dialog, inv.get(), resp.get()), 0);
        }
        calls.push_back(std::move(c));
        return calls.back().get();
    }
    PhoneAccounts phone;
    std::vector<std::unique_ptr<PhoneCall>> calls;
    std::vector<std::unique_ptr<CtSession>> sessions;
    int t1 = 0, t2 = 0, t3 = 0;
};

TEST_F(VubphoneCallSearch, CurrentCallFirstThenOtherCallsInGroupOrder) {
    // Group 0 line 1: no current call, but a held call with the INVITE t1 and dialog 1.
    PhoneCall* held = call(at(0, 1), 1);
    held->inv_trans = &t1;
    at(0, 1).calls.push_back(held);
    // Group 1 line 0: current call with the same transaction t1 and dialog 1 as well.
    PhoneCall* later = call(at(1, 0), 1);
    later->inv_trans = &t1;
    at(1, 0).current_call = later;
    // Group 1 line 1: current call with re-INVITE t2 and dialog 2.
    PhoneCall* cur = call(at(1, 1), 2);
    cur->reinv_trans = &t2;
    at(1, 1).current_call = cur;

    EXPECT_EQ(phone.search_call_by_inv_trans(&t1), held);         // the first group wins
    EXPECT_EQ(phone.search_line_by_transaction(&t1), &at(1, 0));  // current calls only
    EXPECT_EQ(phone.search_call_by_reinv_trans(&t2), cur);
    EXPECT_EQ(phone.search_call_by_reinv_trans(&t3), nullptr);
    EXPECT_EQ(phone.search_call_by_inv_trans(nullptr), nullptr);

    auto in_dialog_2 = parse(info("c2", 2));
    auto in_dialog_1 = parse(info("c1", 1));
    auto other_tag = parse(info("c2", 3));
    EXPECT_EQ(phone.search_call_by_dialog_uas(in_dialog_2.get()), cur);
    EXPECT_EQ(phone.search_call_by_dialog_uas(in_dialog_1.get()), held);
    EXPECT_EQ(phone.search_call_by_dialog_uas(other_tag.get()), nullptr);
    // A call without a dialog is passed over.
    at(0, 0).current_call = call(at(0, 0), 0);
    EXPECT_EQ(phone.search_call_by_dialog_uas(in_dialog_2.get()), cur);
}

TEST_F(VubphoneCallSearch, TransferSessionsByEitherCall) {
    PhoneCall* first = call(at(0, 0), 1);
    PhoneCall* second = call(at(0, 0), 2);
    second->inv_trans = &t2;
    PhoneCall* elsewhere = call(at(1, 1), 3);
    sessions.push_back(std::make_unique<CtSession>());
    CtSession* s = sessions.back().get();
    s->first_call = first;
    s->second_call = second;
    at(0, 0).ct_sessions.push_back(s);
    sessions.push_back(std::make_unique<CtSession>());
    CtSession* half = sessions.back().get();  // a session whose second call is gone
    half->first_call = elsewhere;
    at(1, 1).ct_sessions.push_back(half);

    EXPECT_EQ(phone.search_ct_session_by_transaction(&t2), s);
    EXPECT_EQ(phone.search_ct_session_by_transaction(&t1), nullptr);
    EXPECT_EQ(phone.search_ct_session_by_call(second), s);
    EXPECT_EQ(phone.search_ct_session_by_call(elsewhere), half);
    EXPECT_EQ(phone.search_ct_session_by_call(nullptr), nullptr);
    auto from_peer = parse(info("c3", 3));
    EXPECT_EQ(phone.search_ct_session_by_dialog_uas(from_peer.get()), half);
    auto unknown = parse(info("c9", 9));
    EXPECT_EQ(phone.search_ct_session_by_dialog_uas(unknown.get()), nullptr);
    EXPECT_EQ(phone.search_ct_session_by_dialog_uac(unknown.get()), nullptr);
}

}  // namespace
