#include "vub/core/ktimer.h"

#include <climits>
#include <cstdint>
#include <new>

#include "vub/core/clock.h"

namespace {
int item_destroy_cb(void* data, klist_item*, klist_item*) {
    return ktimer_item_destroy(static_cast<ktimer_item*>(data));
}
int header_destroy_item(obj_header* o) {
    return ktimer_item_destroy(static_cast<ktimer_item*>(o));
}
int header_destroy_list(obj_header* o) {
    return ktimer_destroy(static_cast<ktimer*>(o));
}

void normalise(long& sec, long& usec) {
    sec += usec / 1000000;
    usec %= 1000000;
    if (usec < 0) {
        usec += 1000000;
        sec -= 1;
    }
}

void add_ms(long& sec, long& usec, int ms) {
    sec += ms / 1000;
    usec += static_cast<long>(ms % 1000) * 1000;
    normalise(sec, usec);
}
}  // namespace

void correct_timeval(timeval* time) {
    if (time == nullptr) return;
    long sec = time->tv_sec;
    long usec = time->tv_usec;
    normalise(sec, usec);
    time->tv_sec = sec;
    time->tv_usec = static_cast<suseconds_t>(usec);
}

int ktimer_item_init(ktimer_item* item, obj_header* parent) {
    if (item == nullptr) return -1;
    *item = ktimer_item{};
    item->type_name = "ktimer_item";
    item->parent = parent;
    item->magic = OBJ_MAGIC_INIT;
    item->destroy = header_destroy_item;
    return 0;
}

ktimer_item* ktimer_item_create(obj_header* parent) {
    auto* item = new (std::nothrow) ktimer_item;
    if (item == nullptr) return nullptr;
    ktimer_item_init(item, parent);
    item->magic = OBJ_MAGIC_ALLOC;
    return item;
}

int ktimer_item_destroy(ktimer_item* item) {
    if (item == nullptr) return -1;
    if (item->magic == OBJ_MAGIC_ALLOC) delete item;
    return 0;
}

int ktimer_item_cmp(void* data, const void* key, klist_item*) {
    auto* a = static_cast<const ktimer_item*>(data);
    auto* b = static_cast<const ktimer_item*>(key);
    if (a == nullptr || b == nullptr) return 0;
    if (a->exp_sec != b->exp_sec) return a->exp_sec > b->exp_sec ? 1 : -1;
    if (a->exp_usec != b->exp_usec) return a->exp_usec > b->exp_usec ? 1 : -1;
    return 0;
}

int ktimer_item_op_cmp(void* data, const void* key, klist_item*) {
    auto* a = static_cast<const ktimer_item*>(data);
    auto* b = static_cast<const ktimer_item*>(key);
    return (a->fn == b->fn && a->arg == b->arg) ? 0 : 1;
}

int ktimer_init(ktimer* list, obj_header* parent) {
    if (list == nullptr) return -1;
    list->type_name = "ktimer";
    list->parent = parent;
    list->magic = OBJ_MAGIC_INIT;
    list->destroy = header_destroy_list;
    return klist_init(&list->items, KLIST_ASCENDING, item_destroy_cb, ktimer_item_cmp);
}

ktimer* ktimer_create(obj_header* parent) {
    auto* list = new (std::nothrow) ktimer;
    if (list == nullptr) return nullptr;
    ktimer_init(list, parent);
    list->magic = OBJ_MAGIC_ALLOC;
    return list;
}

int ktimer_destroy(ktimer* list) {
    if (list == nullptr) return -1;
    klist_destroy(&list->items);
    return 0;
}

int ktimer_set(ktimer* list, int ms, ktimer_fn fn, void* arg) {
    if (list == nullptr) return -1;
    ktimer_item* item = ktimer_item_create(list);
    if (item == nullptr) return -1;
    const timeval now = kclock_now();
    item->exp_sec = now.tv_sec;
    item->exp_usec = now.tv_usec;
    add_ms(item->exp_sec, item->exp_usec, ms);
    item->interval = ms;
    item->fn = fn;
    item->arg = arg;
    if (klist_insert(&list->items, item) != 0) {
        ktimer_item_destroy(item);
        return -1;
    }
    return 0;
}

int ktimer_reset(ktimer* list, ktimer_fn fn, void* arg) {
    if (list == nullptr) return 0;
    ktimer_item key;
    key.fn = fn;
    key.arg = arg;
    klist_delete_ex(&list->items, &key, ktimer_item_op_cmp);
    return 0;
}

int ktimer_get_timeout(const ktimer* list) {
    if (list == nullptr) return -1;
    auto* first = static_cast<const ktimer_item*>(klist_first(&list->items));
    if (first == nullptr) return -1;
    const timeval now = kclock_now();
    // 64-bit arithmetic: a far expiry must not wrap into a negative (= endless) poll time-out.
    const int64_t ms = (static_cast<int64_t>(first->exp_sec) - now.tv_sec) * 1000 +
                       (static_cast<int64_t>(first->exp_usec) - now.tv_usec) / 1000;
    if (ms < 0) return 0;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int ktimer_run(ktimer* list) {
    if (list == nullptr) return 0;
    timeval now = kclock_now();
    for (;;) {
        auto* item = static_cast<ktimer_item*>(klist_first(&list->items));
        if (item == nullptr) return 0;
        const bool due = now.tv_sec > item->exp_sec ||
                         (now.tv_sec == item->exp_sec && now.tv_usec > item->exp_usec);
        if (!due) return 0;
        klist_pop(&list->items);
        const bool again = item->fn != nullptr && item->fn(item->arg) == 1;
        const timeval after = kclock_now();
        if (again) {
            if (now.tv_sec - item->exp_sec > 2) {
                item->exp_sec = now.tv_sec;
                item->exp_usec = now.tv_usec;
            }
            // A periodic item of 0 ms (or less) would stay due for ever and hold the loop in
            // this pass; it steps at least 1 ms, so a pass always ends.
            const int step = item->interval > 0 ? item->interval : 1;
            add_ms(item->exp_sec, item->exp_usec, step);
            // A callback that itself took its whole interval (a blocking exchange with a silent
            // peer) would be due again at once and hold the loop in this call for ever: its next
            // run is one interval after it ended.
            const int64_t took = (static_cast<int64_t>(after.tv_sec) - now.tv_sec) * 1000 +
                                 (static_cast<int64_t>(after.tv_usec) - now.tv_usec) / 1000;
            if (took >= step) {
                item->exp_sec = after.tv_sec;
                item->exp_usec = after.tv_usec;
                add_ms(item->exp_sec, item->exp_usec, step);
            }
            if (klist_insert(&list->items, item) != 0) ktimer_item_destroy(item);
        } else {
            ktimer_item_destroy(item);
        }
        now = after;
    }
}
