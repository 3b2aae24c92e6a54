#include "jorvat/esm.h"

#include <strings.h>

void ata_state_machine_init(ata_state_machine* object) {
    object->state_name = nullptr;
    object->table = nullptr;
    object->timeout_event.clear();
    object->digits.clear();
    object->state_timer.reset(create_timer(0, object, ata_state_timeout));
}

uint32_t ata_timeout_ms(int32_t timeout) {
    if (timeout <= 0) return 0;
    if (timeout & ATA_MS) return static_cast<uint32_t>(timeout & ~ATA_MS);
    return static_cast<uint32_t>(static_cast<int64_t>(timeout) * 1000 > UINT32_MAX
                                     ? UINT32_MAX
                                     : static_cast<int64_t>(timeout) * 1000);
}

void _ata_load_state(ata_state_machine* object, const char* name, const ata_event_entry* table,
                     int32_t timeout, int clear_digits, const char* time_event) {
    timer* t = object->state_timer.get();
    if (t != nullptr) stop_timer(t);
    object->state_name = name;
    object->table = table;
    object->timeout_event = time_event != nullptr ? time_event : "OnTimedOut";
    if (object->timeout_event.size() > ATA_TEXT_MAX) object->timeout_event.resize(ATA_TEXT_MAX);
    if (timeout > 0 && t != nullptr) {
        set_timer_interval(t, ata_timeout_ms(timeout));
        start_timer(t, 1);
    }
    if (clear_digits != 0) object->digits.clear();
}

int32_t ata_emit_event(ata_state_machine* object, const char* event, void* arg) {
    if (object == nullptr || event == nullptr) return -1;
    const ata_event_entry* row = object->table;
    if (row == nullptr || row->name == nullptr) return -1;
    for (; row->name != nullptr; ++row) {
        if (strcasecmp(row->name, event) == 0) {
            if (row->action == nullptr) return -1;
            return row->action(object, event, arg);
        }
    }
    return -1;
}

void ata_state_timeout(void* arg) {
    auto* object = static_cast<ata_state_machine*>(arg);
    // A copy: the action may load another state, which replaces the pending event.
    const std::string event = object->timeout_event;
    ata_emit_event(object, event.c_str(), nullptr);
}

void ata_collect_key(ata_state_machine* object, const char* key) {
    if (key == nullptr || *key == 0) return;
    if (object->digits.size() < ATA_TEXT_MAX) object->digits.push_back(*key);
}

void reset_state_entry(std::span<ata_event_entry> table) {
    for (auto& row : table) {
        if (row.name == nullptr && row.action == nullptr) break;
        row = {nullptr, nullptr};
    }
}

void reload_state(std::span<ata_event_entry> destination, std::span<const ata_event_entry> source) {
    for (auto& row : destination) row = {nullptr, nullptr};
    size_t n = 0;
    for (const auto& row : source) {
        if (row.name == nullptr) break;
        if (n + 1 >= destination.size()) break;  // the last row stays the end row
        destination[n++] = row;
    }
}

void replace_state(std::span<ata_event_entry> destination,
                   std::span<const ata_event_entry> source) {
    for (const auto& row : source) {
        if (row.name == nullptr) break;
        bool done = false;
        size_t empty = destination.size();
        for (size_t i = 0; i < destination.size(); ++i) {
            if (destination[i].name == nullptr) {
                if (empty == destination.size()) empty = i;
                break;
            }
            if (strcasecmp(destination[i].name, row.name) == 0) {
                destination[i].action = row.action;
                done = true;
                break;
            }
        }
        if (!done && empty + 1 < destination.size()) destination[empty] = row;
    }
}
