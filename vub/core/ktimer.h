// The agent's timer list: items that call a function with one argument once their expiry has
// passed; a callback that returns 1 is armed again with its interval.
#pragma once

#include <sys/time.h>

#include "vub/core/object.h"

using ktimer_fn = int (*)(void* arg);

struct ktimer_item : obj_header {
    long exp_sec = 0;
    long exp_usec = 0;  // 0..999999
    int interval = 0;   // ms
    ktimer_fn fn = nullptr;
    void* arg = nullptr;
};

struct ktimer : obj_header {
    klist items;  // ascending by expiry
};

int ktimer_item_init(ktimer_item* item, obj_header* parent);
ktimer_item* ktimer_item_create(obj_header* parent);
int ktimer_item_destroy(ktimer_item* item);
int ktimer_item_cmp(void* data, const void* key, klist_item* item);
int ktimer_item_op_cmp(void* data, const void* key, klist_item* item);

int ktimer_init(ktimer* list, obj_header* parent);
ktimer* ktimer_create(obj_header* parent);
// Frees every pending item without calling it; never frees the list itself.
int ktimer_destroy(ktimer* list);

int ktimer_set(ktimer* list, int ms, ktimer_fn fn, void* arg);
// Removes the first pending item (in expiry order) with this function and argument.
int ktimer_reset(ktimer* list, ktimer_fn fn, void* arg);
// Milliseconds until the first expiry (0 when past), -1 when nothing is pending.
int ktimer_get_timeout(const ktimer* list);
int ktimer_run(ktimer* list);
void correct_timeval(timeval* time);
