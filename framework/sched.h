// Deferred tasks: work that a callback postpones to a later cycle of the main loop. One task runs
// each time the scheduler's timer fires, so one task per loop cycle; lower priorities run first.
#pragma once

#include <vector>

struct timer;

using task_callback = void (*)(void* arg);

struct scheduler_task {
    int priority = 0;
    void* arg = nullptr;
    task_callback callback = nullptr;
};

struct scheduler {
    timer* tmr = nullptr;               // created on first use
    std::vector<scheduler_task> tasks;  // ascending priority, equal priorities in adding order
};

void scheduler_init(scheduler* s);
// Queues (arg, callback), replacing a queued task of the same pair; 0, or -1 when out of memory.
int scheduler_add_task(scheduler* s, void* arg, task_callback callback, int priority);
// Removes the task (arg, callback); 0, or -1 when none is queued.
int scheduler_delete_task(scheduler* s, void* arg, task_callback callback);
// Removes every task of arg.
void scheduler_delete_all(scheduler* s, void* arg);
int scheduler_enable(scheduler* s);
int scheduler_disable(scheduler* s);
// Stops the timer and drops every task without running it.
void scheduler_release(scheduler* s);
// The scheduler's timer callback: runs the first task.
void scheduler_callback(void* sched);

// The process-wide scheduler that app_init sets up.
extern scheduler __app_thread_scheduler;
int schedule_task(void* arg, task_callback callback, int priority);
int cancel_task(void* arg, task_callback callback);
void cancel_all_task(void* arg);
