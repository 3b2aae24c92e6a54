#include "vub/core/state.h"

const state_handle* line_state_tables[6] = {};
const state_handle* line_state_handle = nullptr;

int state_proc_event(const state_handle* handle, int event, int* state, void* object) {
    if (handle == nullptr || handle->entries == nullptr || state == nullptr) return -1;
    for (const state_entry* e = handle->entries; e->ops != nullptr; ++e) {
        if (e->state != *state) continue;
        for (const state_op* op = e->ops; op->handler != nullptr; ++op) {
            if (op->event != event) continue;
            if (op->handler(object) != 0) return -1;
            *state = op->next_state;
            if (handle->notify != nullptr) handle->notify(object);
            return 0;
        }
    }
    return -1;
}
