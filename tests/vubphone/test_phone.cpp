// Searches from a transaction to its account, and the removal list: once per transaction, one
// per turn, and no stale match after removal.
#include <gtest/gtest.h>

#include <vector>

#include "vub/phone/phone.h"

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

}  // namespace
