#include "framework/sched.h"

#include <algorithm>
#include <new>

#include "framework/log.h"
#include "framework/timer.h"

scheduler __app_thread_scheduler;

void scheduler_init(scheduler* s) {
    s->tmr = nullptr;
    s->tasks.clear();
}

int scheduler_enable(scheduler* s) {
    if (s->tmr == nullptr) {
        s->tmr = _create_timer(0, s, scheduler_callback, "scheduler_callback");
        if (s->tmr == nullptr) return -1;
    }
    return start_timer(s->tmr, -1);
}

int scheduler_disable(scheduler* s) {
    if (s->tmr != nullptr) stop_timer(s->tmr);
    return 0;
}

int scheduler_add_task(scheduler* s, void* arg, task_callback callback, int priority) {
    scheduler_delete_task(s, arg, callback);
    bool was_empty = s->tasks.empty();
    try {
        checkpoint(0, __func__, __FILE_NAME__, __LINE__);
        auto at = std::upper_bound(s->tasks.begin(), s->tasks.end(), priority,
                                   [](int p, const scheduler_task& t) { return p < t.priority; });
        s->tasks.insert(at, scheduler_task{priority, arg, callback});
    } catch (const std::bad_alloc&) {
        return -1;
    }
    if (was_empty) scheduler_enable(s);  // a timer that cannot be made waits for the next enable
    return 0;
}

int scheduler_delete_task(scheduler* s, void* arg, task_callback callback) {
    auto it = std::find_if(s->tasks.begin(), s->tasks.end(), [&](const scheduler_task& t) {
        return t.arg == arg && t.callback == callback;
    });
    if (it == s->tasks.end()) return -1;
    s->tasks.erase(it);
    return 0;
}

void scheduler_delete_all(scheduler* s, void* arg) {
    std::erase_if(s->tasks, [&](const scheduler_task& t) { return t.arg == arg; });
}

void scheduler_release(scheduler* s) {
    scheduler_disable(s);
    s->tasks.clear();
}

void scheduler_callback(void* sched) {
    auto* s = static_cast<scheduler*>(sched);
    if (s->tasks.empty()) {
        scheduler_disable(s);
        return;
    }
    scheduler_task task = s->tasks.front();
    s->tasks.erase(s->tasks.begin());
    if (task.callback != nullptr && log_function_enter(code_address(task.callback)) != 0) {
        task.callback(task.arg);
        log_function_exit(code_address(task.callback));
    }
    if (s->tasks.empty()) scheduler_disable(s);
}

int schedule_task(void* arg, task_callback callback, int priority) {
    return scheduler_add_task(&__app_thread_scheduler, arg, callback, priority);
}

int cancel_task(void* arg, task_callback callback) {
    return scheduler_delete_task(&__app_thread_scheduler, arg, callback);
}

void cancel_all_task(void* arg) {
    scheduler_delete_all(&__app_thread_scheduler, arg);
}
