#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vub/core/object.h"

namespace {
struct keyed {
    int key;
    int tag;
};

int cmp_keyed(void* data, const void* key, klist_item*) {
    int a = static_cast<keyed*>(data)->key, b = static_cast<const keyed*>(key)->key;
    return a > b ? 1 : (a < b ? -1 : 0);
}

std::vector<int> destroyed;
int record_destroy(void* data, klist_item*, klist_item*) {
    destroyed.push_back(static_cast<keyed*>(data)->tag);
    return 0;
}

std::vector<int> tags(const klist& l) {
    std::vector<int> out;
    for (klist_item* it = l.head; it != nullptr; it = it->next)
        out.push_back(static_cast<keyed*>(it->data)->tag);
    return out;
}

TEST(VubcoreKlist, InitRefusesUnknownMode) {
    klist l;
    EXPECT_EQ(klist_init(&l, 3, nullptr, nullptr), -1);
    for (int mode : {0, 1, 2}) {
        ASSERT_EQ(klist_init(&l, mode, nullptr, nullptr), 0);
        EXPECT_EQ(l.count, 0);
        EXPECT_EQ(l.head, nullptr);
        EXPECT_EQ(l.tail, nullptr);
    }
}

TEST(VubcoreKlist, SortedInsertKeepsArrivalOrderOfEqualKeys) {
    keyed items[] = {{5, 1}, {3, 2}, {5, 3}, {1, 4}};
    struct {
        int mode;
        std::vector<int> want;
    } cases[] = {{KLIST_ASCENDING, {4, 2, 1, 3}}, {KLIST_DESCENDING, {1, 3, 2, 4}}};
    for (const auto& c : cases) {
        klist l;
        klist_init(&l, c.mode, nullptr, cmp_keyed);
        for (auto& i : items) ASSERT_EQ(klist_insert(&l, &i), 0);
        EXPECT_EQ(tags(l), c.want) << "mode " << c.mode;
        EXPECT_EQ(static_cast<keyed*>(klist_last(&l))->tag, c.want.back());
        EXPECT_EQ(l.count, 4);
        klist_destroy(&l);
    }
}

TEST(VubcoreKlist, WrongModeOperationsAddNothing) {
    keyed a{1, 1};
    klist sorted, plain;
    klist_init(&sorted, KLIST_ASCENDING, nullptr, cmp_keyed);
    klist_init(&plain, KLIST_UNSORTED, nullptr, cmp_keyed);
    EXPECT_EQ(klist_push(&sorted, &a), -1);
    EXPECT_EQ(klist_push_back(&sorted, &a), -1);
    EXPECT_EQ(klist_insert(&plain, &a), -1);
    EXPECT_EQ(sorted.count + plain.count, 0);
    EXPECT_EQ(klist_push(nullptr, &a), -1);
    EXPECT_EQ(klist_pop(nullptr), nullptr);
    EXPECT_EQ(klist_do(nullptr, nullptr, [](void*, void*, klist_item*) { return 0; }), -1);
    EXPECT_EQ(klist_do(&plain, nullptr, [](void*, void*, klist_item*) { return 0; }), 0);
}

TEST(VubcoreKlist, DeleteKeepsHeadTailAndCountConsistent) {
    destroyed.clear();
    keyed a{1, 1}, b{2, 2}, c{2, 3};
    klist l;
    klist_init(&l, KLIST_UNSORTED, record_destroy, cmp_keyed);
    klist_push_back(&l, &a);
    klist_push_back(&l, &b);
    klist_push_back(&l, &c);
    keyed key{2, 0};
    EXPECT_EQ(klist_delete(&l, &key), 0);  // only the first of two matches
    EXPECT_EQ(tags(l), (std::vector<int>{1, 3}));
    EXPECT_EQ(klist_delete(&l, &key), 0);  // the last item: the first becomes the tail
    EXPECT_EQ(klist_delete(&l, &key), -1);
    EXPECT_EQ(destroyed, (std::vector<int>{2, 3}));
    keyed d{4, 4};
    klist_push_back(&l, &d);
    EXPECT_EQ(tags(l), (std::vector<int>{1, 4}));
    keyed k1{1, 0};
    klist_delete(&l, &k1);
    klist_delete(&l, &d);
    EXPECT_EQ(l.count, 0);
    EXPECT_EQ(l.head, nullptr);
    EXPECT_EQ(l.tail, nullptr);
    EXPECT_EQ(klist_delete(&l, &key), -1);
}

TEST(VubcoreKlist, PopBackNextRemoveGetAndReuseAfterDestroy) {
    destroyed.clear();
    keyed a{1, 1}, b{2, 2};
    klist l;
    klist_init(&l, KLIST_UNSORTED, record_destroy, cmp_keyed);
    klist_push_back(&l, &a);
    klist_push_back(&l, &b);
    klist_push_back(&l, &a);
    EXPECT_EQ(klist_next(&l, &a), &b);  // successor of the first occurrence
    EXPECT_EQ(klist_next(&l, &b), &a);
    EXPECT_EQ(klist_pop_back(&l), &a);
    EXPECT_EQ(klist_next(&l, &b), nullptr);
    EXPECT_EQ(klist_last(&l), &b);
    keyed key{2, 0};
    EXPECT_EQ(klist_remove_get(&l, &key, cmp_keyed), &b);
    EXPECT_TRUE(destroyed.empty());  // handed back, not destroyed
    EXPECT_EQ(klist_destroy(&l), 0);
    EXPECT_EQ(destroyed, (std::vector<int>{1}));
    EXPECT_EQ(klist_push(&l, &b), 0);
    EXPECT_EQ(klist_first(&l), &b);
    EXPECT_EQ(klist_pop(&l), &b);
    EXPECT_EQ(klist_pop(&l), nullptr);
}

TEST(VubcoreKlist, DoStopsAtFirstNonZero) {
    keyed a{1, 1}, b{2, 2}, c{3, 3};
    klist l;
    klist_init(&l, KLIST_UNSORTED, nullptr, cmp_keyed);
    for (keyed* k : {&a, &b, &c}) klist_push_back(&l, k);
    std::vector<int> seen;
    EXPECT_EQ(
        klist_do(&l, &seen,
                 [](void* d, void* arg, klist_item*) {
                     static_cast<std::vector<int>*>(arg)->push_back(static_cast<keyed*>(d)->tag);
                     return static_cast<keyed*>(d)->tag == 2 ? 1 : 0;
                 }),
        -1);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    klist_destroy(&l);
}

TEST(VubcoreObject, FindParentWalksTheChainWithoutCase) {
    obj_header app{"app", nullptr, 0, nullptr};
    obj_header phone{"phone", &app, 0, nullptr};
    obj_header group{"group", &phone, 0, nullptr};
    obj_header line{"line", &group, 0, nullptr};
    EXPECT_EQ(obj_find_parent(&line, "APP"), &app);
    EXPECT_EQ(obj_find_parent(&app, "app"), &app);
    EXPECT_EQ(obj_find_parent(&line, "call"), nullptr);
    EXPECT_EQ(obj_find_parent(nullptr, "app"), nullptr);
}

TEST(VubcoreObject, ParseSockaddrIn) {
    struct {
        const char* text;
        int rc;
        const char* addr;
        int port;
    } cases[] = {
        {"10.0.0.1", 0, "10.0.0.1", 5060},
        {"10.0.0.1:70000", 0, "10.0.0.1", 4464},
        {"192.168.1.2:5070", 0, "192.168.1.2", 5070},
        {"sip.example:5060", -1, nullptr, 0},
        {"", -1, nullptr, 0},
    };
    for (const auto& c : cases) {
        sockaddr_in sin{};
        sin.sin_family = AF_UNSPEC;
        EXPECT_EQ(parse_sockaddr_in(c.text, &sin), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(sin.sin_family, AF_INET);
            EXPECT_STREQ(inet_ntoa(sin.sin_addr), c.addr);
            EXPECT_EQ(ntohs(sin.sin_port), c.port);
        } else {
            EXPECT_EQ(sin.sin_family, AF_UNSPEC) << c.text;
        }
    }
}
}  // namespace
