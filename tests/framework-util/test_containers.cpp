#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "framework/blockalloc.h"
#include "framework/containers.h"
#include "framework/datalist.h"
#include "framework/dataqueue.h"
#include "framework/dataset.h"
#include "framework/util.h"

namespace {

void* word(uintptr_t v) {
    return reinterpret_cast<void*>(v);
}

std::vector<uintptr_t> items(const datalist* list) {
    std::vector<uintptr_t> out;
    for (datalist_node* n = datalist_first(list); n != nullptr; n = datalist_next(n))
        out.push_back(reinterpret_cast<uintptr_t>(datalist_itdata(n)));
    return out;
}

// A type that counts how often its objects are created and freed.
int g_live = 0;
struct counted {
    int value;
};
int counted_init(void* object, va_list) {
    ++g_live;
    static_cast<counted*>(object)->value = 7;
    return 0;
}
void counted_free(void*) {
    --g_live;
}
const typeinfo counted_type = {"counted", sizeof(counted), counted_init, counted_free, nullptr};

int failing_init(void*, va_list) {
    return -1;
}
const typeinfo failing_type = {"failing", 16, failing_init, nullptr, nullptr};

int sum_init(void* object, va_list args) {
    int a = va_arg(args, int);
    int b = va_arg(args, int);
    static_cast<counted*>(object)->value = a + b;
    return 0;
}
const typeinfo sum_type = {"sum", sizeof(counted), sum_init, nullptr, nullptr};

}  // namespace

TEST(BlockAllocator, RoundsRequestsAndSizesBlocks) {
    memblk* chain = nullptr;
    auto* a = static_cast<char*>(memblk_alloc(&chain, 5));
    auto* b = static_cast<char*>(memblk_alloc(&chain, 1));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(b - a, 8);  // 5 bytes take 8
    EXPECT_EQ(memblk_block_size(chain), 4096u);
    EXPECT_EQ(chain->next, nullptr);
    memblk_free(&chain);
    EXPECT_EQ(chain, nullptr);

    struct Case {
        size_t request;
        size_t block;
    } cases[] = {{1, 4096}, {4080, 4096}, {4089, 8192}, {8000, 8192}, {65528, 131072}};
    for (const Case& c : cases) {
        memblk* ch = nullptr;
        auto* p = static_cast<unsigned char*>(memblk_alloc(&ch, c.request));
        ASSERT_NE(p, nullptr) << c.request;
        EXPECT_EQ(memblk_block_size(ch), c.block) << c.request;
        // Handed-out memory is zero and all of it is usable.
        for (size_t i = 0; i < c.request; ++i) ASSERT_EQ(p[i], 0) << c.request << " at " << i;
        memset(p, 0xab, c.request);
        memblk_free(&ch);
    }
}

TEST(BlockAllocator, FillsOlderBlocksBeforeMakingNewOnes) {
    memblk* chain = nullptr;
    ASSERT_NE(memblk_alloc(&chain, 3000), nullptr);
    ASSERT_NE(memblk_alloc(&chain, 3000), nullptr);  // does not fit: second block
    memblk* newest = chain;
    ASSERT_NE(newest->next, nullptr);
    // 500 bytes still fit in the newest block, 1000 fit in the older one.
    auto* small = static_cast<char*>(memblk_alloc(&chain, 500));
    EXPECT_EQ(chain, newest);
    auto* older = static_cast<char*>(memblk_alloc(&chain, 1000));
    char* older_area = reinterpret_cast<char*>(newest->next);
    EXPECT_TRUE(older > older_area && older < older_area + 4096);
    EXPECT_EQ(chain, newest);
    EXPECT_NE(small, nullptr);
    EXPECT_EQ(memblk_alloc(nullptr, 8), nullptr);
    memblk_free(&chain);
}

TEST(BlockAllocatorDeathTest, OversizedRequestAborts) {
    memblk* chain = nullptr;
    EXPECT_DEATH(memblk_alloc(&chain, 65529), "exceeds the maximun limit\\(65528\\)");
}

TEST(Datalist, InsertRemoveAndIterate) {
    datalist* list = create_datalist();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->references, 1);
    ASSERT_EQ(datalist_append(list, word(1)), 0);
    ASSERT_EQ(datalist_append(list, word(3)), 0);
    ASSERT_EQ(datalist_insert(list, 1, word(2)), 0);
    EXPECT_EQ(items(list), (std::vector<uintptr_t>{1, 2, 3}));
    EXPECT_EQ(datalist_size(list), 3);
    ASSERT_EQ(datalist_insert(list, 5, word(4)), 0);  // beyond the count: appended
    ASSERT_EQ(datalist_insert(list, 0, word(0)), 0);
    EXPECT_EQ(items(list), (std::vector<uintptr_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(datalist_itdata(datalist_last(list)), word(4));

    void* out = nullptr;
    EXPECT_EQ(datalist_getdata(list, 2, &out), 0);
    EXPECT_EQ(out, word(2));
    EXPECT_EQ(datalist_getdata(list, 5, &out), -1);
    EXPECT_EQ(datalist_getdata(list, -1, &out), -1);
    EXPECT_EQ(datalist_get(list, 4), word(4));
    EXPECT_EQ(datalist_get(list, 9), nullptr);

    EXPECT_EQ(datalist_remove_data(list, word(4)), 0);  // the last: last moves back
    EXPECT_EQ(datalist_itdata(datalist_last(list)), word(3));
    EXPECT_EQ(datalist_remove_data(list, word(9)), -1);
    EXPECT_EQ(datalist_remove(list, 0), 0);
    EXPECT_EQ(datalist_remove(list, 3), -1);
    EXPECT_EQ(items(list), (std::vector<uintptr_t>{1, 2, 3}));
    ASSERT_EQ(datalist_append(list, word(5)), 0);
    EXPECT_EQ(items(list), (std::vector<uintptr_t>{1, 2, 3, 5}));
    EXPECT_EQ(datalist_next(nullptr), nullptr);
    EXPECT_EQ(datalist_itdata(nullptr), nullptr);
    datalist_free(list);
}

TEST(Datalist, RemovingTheOnlyItemLeavesAnEmptyListThatStillWorks) {
    datalist list;
    datalist_init(&list);
    ASSERT_EQ(datalist_append(&list, word(42)), 0);
    EXPECT_EQ(datalist_remove(&list, 0), 0);
    EXPECT_EQ(datalist_size(&list), 0);
    EXPECT_EQ(datalist_first(&list), nullptr);
    EXPECT_EQ(datalist_last(&list), nullptr);
    ASSERT_EQ(datalist_append(&list, word(43)), 0);
    EXPECT_EQ(items(&list), (std::vector<uintptr_t>{43}));
    EXPECT_EQ(datalist_first(&list), datalist_last(&list));
    datalist_free(&list);
}

TEST(Datalist, RemovedNodesAreReused) {
    datalist list;
    datalist_init(&list);
    for (uintptr_t i = 0; i < 100; ++i) ASSERT_EQ(datalist_append(&list, word(i)), 0);
    memblk* chain = list.chain;
    size_t blocks = 0;
    for (memblk* b = chain; b; b = b->next) ++blocks;
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(datalist_remove(&list, 0), 0);
        ASSERT_EQ(datalist_append(&list, word(1000 + round)), 0);
    }
    size_t after = 0;
    for (memblk* b = list.chain; b; b = b->next) ++after;
    EXPECT_EQ(after, blocks);
    EXPECT_EQ(datalist_size(&list), 100);
    datalist_free(&list);
}

TEST(Datalist, TypedItemsAreOwnedAndCopied) {
    g_live = 0;
    {
        datalist* list = create_datalist();
        auto* a = static_cast<counted*>(datalist_append_type(list, &counted_type));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->value, 7);
        a->value = 11;
        auto* b = static_cast<counted*>(datalist_insert_type(list, 0, &counted_type));
        ASSERT_NE(b, nullptr);
        b->value = 22;
        ASSERT_EQ(datalist_append(list, word(99)), 0);
        EXPECT_EQ(g_live, 2);
        EXPECT_EQ(datalist_append_type(list, &failing_type), nullptr);
        EXPECT_EQ(datalist_size(list), 3);

        // The copy replaces what the destination held by copies of the source's items.
        datalist* copy = create_datalist();
        ASSERT_NE(datalist_append_type(copy, &counted_type), nullptr);
        ASSERT_EQ(datalist_append(copy, word(5)), 0);
        ASSERT_EQ(datalist_append(copy, word(6)), 0);
        EXPECT_EQ(g_live, 3);
        EXPECT_EQ(datalist_copy(copy, list), 3);
        EXPECT_EQ(g_live, 4);  // the destination's old object freed, two new ones
        auto* c0 = static_cast<counted*>(datalist_get(copy, 0));
        auto* c1 = static_cast<counted*>(datalist_get(copy, 1));
        EXPECT_NE(c0, b);
        EXPECT_EQ(c0->value, 22);
        EXPECT_EQ(c1->value, 11);
        EXPECT_EQ(datalist_get(copy, 2), word(99));  // plain items keep the pointer
        datalist_free(copy);
        EXPECT_EQ(g_live, 2);
        // Removing a typed item does not free it: the caller takes it over.
        EXPECT_EQ(datalist_remove_data(list, a), 0);
        datalist_free(list);
        EXPECT_EQ(g_live, 1);
        type_free(&counted_type, a);
    }
    EXPECT_EQ(g_live, 0);
}

TEST(Datalist, NestedListsThroughTheirTypeinfo) {
    datalist outer;
    datalist_init(&outer);
    auto* inner = static_cast<datalist*>(datalist_append_type(&outer, &__datalist_typeinfo));
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->references, 1);
    for (uintptr_t i = 1; i <= 3; ++i) ASSERT_EQ(datalist_append(inner, word(i)), 0);
    auto* clone = static_cast<datalist*>(type_clone(&__datalist_typeinfo, inner));
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(items(clone), (std::vector<uintptr_t>{1, 2, 3}));
    type_free(&__datalist_typeinfo, clone);
    datalist_free(&outer);  // frees the inner list and its chain (checked by the sanitizers)
}

TEST(DatalistDeathTest, FreeingASharedListAborts) {
    datalist* list = create_datalist();
    datalist_ref(list);
    EXPECT_DEATH(datalist_free(list), "datalist ref > 1");
    // In this process the list is still shared: drop the extra reference and free it.
    list->references = 1;
    datalist_free(list);
}

TEST(TypeInfo, CreateFreeCopyClone) {
    auto* s = static_cast<counted*>(type_create(&sum_type, 40, 2));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->value, 42);
    EXPECT_EQ(type_create(&failing_type), nullptr);
    auto* n = static_cast<int32_t*>(type_create(&__int_typeinfo));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(*n, 0);
    *n = 77;
    int32_t m = 0;
    EXPECT_EQ(type_copy(&__int_typeinfo, &m, n), 4);
    EXPECT_EQ(m, 77);
    auto* c = static_cast<int32_t*>(type_clone(&__int_typeinfo, n));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(*c, 77);
    type_free(&__int_typeinfo, c);
    type_free(&__int_typeinfo, n);
    type_free(&sum_type, s);
}

TEST(Dataqueue, FirstInFirstOut) {
    dataqueue* q = create_dataqueue();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(dataqueue_is_empty(q), 1);
    void* out = word(123);
    EXPECT_EQ(dataqueue_next(q, &out), -1);
    EXPECT_EQ(dataqueue_peek(q, &out), -1);
    EXPECT_EQ(dataqueue_getnext(q), nullptr);
    for (uintptr_t i = 1; i <= 4; ++i) ASSERT_EQ(dataqueue_append(q, word(i)), 0);
    EXPECT_EQ(dataqueue_size(q), 4);
    EXPECT_EQ(dataqueue_search(q, word(3)), 3);
    EXPECT_EQ(dataqueue_search(q, word(9)), -1);
    EXPECT_EQ(dataqueue_remove(q, word(4)), 0);  // the tail
    EXPECT_EQ(dataqueue_iterator_getdata(dataqueue_iterator_last(q)), word(3));
    EXPECT_EQ(dataqueue_remove(q, word(4)), -1);
    ASSERT_EQ(dataqueue_append(q, word(5)), 0);
    EXPECT_EQ(dataqueue_peek(q, &out), 0);
    EXPECT_EQ(out, word(1));
    std::vector<uintptr_t> order;
    while (!dataqueue_is_empty(q))
        order.push_back(reinterpret_cast<uintptr_t>(dataqueue_getnext(q)));
    EXPECT_EQ(order, (std::vector<uintptr_t>{1, 2, 3, 5}));
    EXPECT_EQ(dataqueue_iterator_first(q), nullptr);
    EXPECT_EQ(dataqueue_iterator_last(q), nullptr);
    dataqueue_free(q);
}

TEST(Dataqueue, EmptyThenAppend) {
    dataqueue q;
    dataqueue_init(&q);
    for (uintptr_t i = 1; i <= 3; ++i) ASSERT_EQ(dataqueue_append(&q, word(i)), 0);
    EXPECT_EQ(dataqueue_empty(&q), 0);
    EXPECT_EQ(dataqueue_size(&q), 0);
    ASSERT_EQ(dataqueue_append(&q, word(8)), 0);
    EXPECT_EQ(dataqueue_size(&q), 1);
    void* out = nullptr;
    EXPECT_EQ(dataqueue_next(&q, &out), 0);
    EXPECT_EQ(out, word(8));
    EXPECT_EQ(dataqueue_is_empty(&q), 1);
    ASSERT_EQ(dataqueue_append(&q, word(9)), 0);  // tail was reset with the head
    EXPECT_EQ(dataqueue_getnext(&q), word(9));
    ASSERT_EQ(dataqueue_append(&q, word(10)), 0);
    // An embedded queue is emptied, not handed to the heap (checked by the sanitizers).
    dataqueue_free(&q);
    EXPECT_EQ(dataqueue_size(&q), 0);
}

TEST(Dataset, NamedValuesInInsertionOrder) {
    dataset* set = create_dataset();
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(dataset_insert_value(set, "rate", word(8000)), 0);
    EXPECT_EQ(dataset_insert_data(set, "ptime", word(20)), 0);
    EXPECT_EQ(dataset_insert_value(set, "codec", word(8)), 0);
    EXPECT_EQ(dataset_insert_value(set, "rate", word(16000)), 0);  // same entry
    std::vector<std::string> names;
    for (dataset_entry* e = dataset_first(set); e; e = dataset_next(e))
        names.push_back(dataset_itname(e));
    EXPECT_EQ(names, (std::vector<std::string>{"rate", "ptime", "codec"}));
    EXPECT_EQ(dataset_get(set, "rate"), word(16000));
    EXPECT_EQ(dataset_get(set, "none"), nullptr);
    void* out = nullptr;
    EXPECT_EQ(dataset_get_value(set, "ptime", &out), 0);
    EXPECT_EQ(out, word(20));
    EXPECT_EQ(dataset_get_data(set, "none", &out), -1);
    EXPECT_STREQ(dataset_get_name(set, word(8)), "codec");
    EXPECT_EQ(dataset_get_name(set, word(9)), nullptr);
    EXPECT_EQ(dataset_has_name(set, "codec"), 1);
    EXPECT_EQ(dataset_remove(set, "ptime"), 0);
    EXPECT_EQ(dataset_has_name(set, "ptime"), 0);
    EXPECT_EQ(dataset_remove(set, "ptime"), -1);
    EXPECT_EQ(dataset_remove_data(set, word(8)), 0);  // the last entry
    EXPECT_STREQ(dataset_itname(dataset_last(set)), "rate");
    EXPECT_EQ(dataset_insert_value(set, "vad", word(1)), 0);
    EXPECT_STREQ(dataset_itname(dataset_last(set)), "vad");
    EXPECT_EQ(dataset_itvalue(nullptr), nullptr);
    // Names are exact texts, not pointers.
    std::string name = "vad";
    EXPECT_EQ(dataset_get(set, name.c_str()), word(1));
    dataset_free(set);
}

TEST(Dataset, StringsReuseTheirRoomOnlyWhenItSuffices) {
    dataset set;
    dataset_init(&set);
    ASSERT_EQ(dataset_insert_string(&set, "name", "telephone"), 0);
    auto* first = static_cast<char*>(dataset_get(&set, "name"));
    EXPECT_STREQ(first, "telephone");
    ASSERT_EQ(dataset_insert_string(&set, "name", "fax"), 0);
    EXPECT_EQ(dataset_get(&set, "name"), first);
    EXPECT_STREQ(first, "fax");
    ASSERT_EQ(dataset_insert_string(&set, "name", "a much longer text than before"), 0);
    auto* second = static_cast<char*>(dataset_get(&set, "name"));
    EXPECT_NE(second, first);
    EXPECT_STREQ(second, "a much longer text than before");
    // A text the caller owns is never written over.
    char own[] = "caller's own buffer";
    ASSERT_EQ(dataset_insert_value(&set, "name", own), 0);
    ASSERT_EQ(dataset_insert_string(&set, "name", "short"), 0);
    EXPECT_STREQ(own, "caller's own buffer");
    EXPECT_STREQ(static_cast<char*>(dataset_get(&set, "name")), "short");
    dataset_free(&set);
}

TEST(Dataset, TypedValuesAndCopies) {
    g_live = 0;
    dataset* src = create_dataset();
    auto* obj = static_cast<counted*>(dataset_insert_type(src, "obj", &counted_type));
    ASSERT_NE(obj, nullptr);
    obj->value = 5;
    EXPECT_EQ(dataset_insert_type(src, "obj", &counted_type), obj);  // same type: same object
    EXPECT_EQ(dataset_insert_type(src, "obj", &__int_typeinfo), nullptr);
    EXPECT_EQ(dataset_get_type(src, "obj"), &counted_type);
    auto* n = static_cast<int32_t*>(dataset_insert_type(src, "n", &__int_typeinfo));
    ASSERT_NE(n, nullptr);
    int32_t v = 1234;
    EXPECT_EQ(dataset_insert_data(src, "n", &v), 0);  // typed: copied into the object
    EXPECT_EQ(*n, 1234);
    EXPECT_EQ(dataset_insert_string(src, "text", "hello"), 0);
    EXPECT_EQ(dataset_insert_value(src, "plain", word(3)), 0);
    EXPECT_EQ(g_live, 1);

    dataset dst;
    dataset_init(&dst);
    ASSERT_NE(dataset_insert_type(&dst, "old", &counted_type), nullptr);
    EXPECT_EQ(g_live, 2);
    EXPECT_EQ(dataset_copy(&dst, src), 4);
    EXPECT_EQ(g_live, 2);  // the old object freed, a copy made
    EXPECT_EQ(dataset_has_name(&dst, "old"), 0);
    auto* copied = static_cast<counted*>(dataset_get(&dst, "obj"));
    ASSERT_NE(copied, nullptr);
    EXPECT_NE(copied, obj);
    EXPECT_EQ(copied->value, 5);
    EXPECT_EQ(*static_cast<int32_t*>(dataset_get(&dst, "n")), 1234);
    EXPECT_EQ(dataset_get(&dst, "plain"), word(3));
    dataset_free(src);  // the copy's text must outlive the source
    EXPECT_EQ(g_live, 1);
    EXPECT_STREQ(static_cast<char*>(dataset_get(&dst, "text")), "hello");
    EXPECT_EQ(dataset_remove(&dst, "obj"), 0);
    EXPECT_EQ(g_live, 0);
    dataset_free(&dst);
}

TEST(Dataset, ReferencesDelayTheFree) {
    g_live = 0;
    dataset* set = create_dataset();
    ASSERT_NE(dataset_insert_type(set, "x", &counted_type), nullptr);
    dataset_ref(set);
    dataset_free(set);
    EXPECT_EQ(g_live, 1);
    EXPECT_EQ(dataset_get_type(set, "x"), &counted_type);
    dataset_free(set);
    EXPECT_EQ(g_live, 0);
}

TEST(DatasetDeathTest, AddingToAnUninitialisedSetAborts) {
    dataset set{};
    EXPECT_DEATH(dataset_insert_value(&set, "x", nullptr),
                 "alloc_dataset_iterator\\(\\): not initialized dataset!");
}

TEST(Strings16, WideStrings) {
    unsigned char wide[2 * 8 + 1];
    // Odd start: units need no alignment.
    unsigned char* s = wide + 1;
    EXPECT_EQ(strto16bit(s, "AbC"), 3);
    const unsigned char expect[] = {'A', 0, 'b', 0, 'C', 0, 0, 0};
    EXPECT_EQ(memcmp(s, expect, sizeof(expect)), 0);
    EXPECT_EQ(strlen16bit(s), 3u);
    void* dup = strdup16bit(s);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(strcmp16bit(dup, s), 0);
    unsigned char other[8];
    strcpy16bit(other, s);
    EXPECT_EQ(memcmp(other, expect, sizeof(expect)), 0);
    other[2] = 0x34;
    other[3] = 0x12;  // second unit 0x1234
    EXPECT_EQ(strcmp16bit(other, s), 0x1234 - 'b');
    EXPECT_EQ(strcmp16bit(s, other), 'b' - 0x1234);
    const unsigned char shorter[] = {'A', 0, 0, 0};
    EXPECT_EQ(strcmp16bit(s, shorter), 'b');
    free(dup);
    const unsigned char empty[] = {0, 0};
    EXPECT_EQ(strlen16bit(empty), 0u);
}

TEST(QuickCompare, Cases) {
    struct Case {
        const char* a;
        int alen;
        const char* b;
        int blen;
        int expect;  // 0 equal, 1 some non-zero value, other: that value
    } cases[] = {
        {"abc", 3, "abcd", 4, -1},
        {"abcde", 5, "ab", 2, 3},
        {"", 0, "", 0, -1},
        {"a", 1, "a", 1, 0},
        {"a", 1, "b", 1, -1},
        {"ab", 2, "ab", 2, 0},
        {"ab", 2, "ac", 2, -1},
        {"abc", 3, "abc", 3, 0},
        {"abc", 3, "xbc", 3, -1},
        {"abc", 3, "abx", 3, -1},
        {"abc", 3, "axc", 3, -1},
        {"session", 7, "session", 7, 0},
        // Same first, middle and last bytes: only the full compare sees the difference.
        {"abcdefg", 7, "axcdeyg", 7, 1},
    };
    for (const Case& c : cases) {
        int got = qnstrcmp(c.a, c.alen, c.b, c.blen);
        if (c.expect == 1)
            EXPECT_NE(got, 0) << c.a << " / " << c.b;
        else
            EXPECT_EQ(got, c.expect) << c.a << " / " << c.b;
    }
}

TEST(R5Hash, KnownValues) {
    struct Case {
        const char* text;
        size_t max;
        int32_t expect;
    } cases[] = {
        {"a", 1, 17138},
        {"\xff", 1, -187},
        {"", 5, 0},
        {"abc", 0, 0},
        {"ab", 1, 17138},                    // max stops early
        {"a\0b", 3, 17138},                  // a 0 byte stops
        {"ab", 2, (17138 + 1568 + 6) * 11},  // 'b' = 98: 1568 + 6
    };
    for (const Case& c : cases) EXPECT_EQ(r5_hash(c.text, c.max), c.expect) << c.text;
}
