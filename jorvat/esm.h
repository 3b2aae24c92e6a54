// Named-event state machines: a state is a table of {event name, action} rows; events are posted
// by name with an optional argument and the table in force picks the action. The header below
// starts every channel object, and also holds the digit buffer in which objects collect keys.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "framework/timer.h"

struct ata_state_machine;
// Runs when its event arrives; (object, the event name as posted, argument).
using ata_action = int32_t (*)(ata_state_machine* object, const char* event, void* arg);

struct ata_event_entry {
    const char* name;  // matched without regard to case; null ends a table
    ata_action action;
};

// Time-out values of a state load: seconds, or milliseconds with this bit set.
inline constexpr int32_t ATA_MS = 0x40000000;
inline constexpr size_t ATA_TEXT_MAX = 127;

struct ata_state_machine {
    unique_timer state_timer;          // fires the pending time-out event
    const char* state_name = nullptr;  // label of the current state, informative only
    const ata_event_entry* table = nullptr;
    std::string timeout_event;  // at most 127 characters
    std::string digits;         // keys collected by the actions, at most 127
};

// Clears the header and creates its state timer (interval 0).
void ata_state_machine_init(ata_state_machine* object);
// Enters a state: stops the timer, sets name and table, the pending event (time_event, or
// "OnTimedOut" when null), arms the timer when timeout is positive, and empties the digit buffer
// when clear_digits is non-zero.
void _ata_load_state(ata_state_machine* object, const char* name, const ata_event_entry* table,
                     int32_t timeout, int clear_digits, const char* time_event = nullptr);
// Posts an event: the action's result, or -1 when no table is loaded or it has no row for it.
int32_t ata_emit_event(ata_state_machine* object, const char* event, void* arg);
// The state timer's callback: posts the pending time-out event with a null argument.
void ata_state_timeout(void* object);
// The milliseconds that a positive time-out value stands for.
uint32_t ata_timeout_ms(int32_t timeout);
// Appends the first character of key to the digit buffer while it holds fewer than 127.
void ata_collect_key(ata_state_machine* object, const char* key);

// Editing helpers for writable tables with room to grow; each span ends at the table's last row
// (its end row included).
void reset_state_entry(std::span<ata_event_entry> table);
void reload_state(std::span<ata_event_entry> destination, std::span<const ata_event_entry> source);
// Replaces the action of each row of the same name, or writes the row at the first empty row.
void replace_state(std::span<ata_event_entry> destination, std::span<const ata_event_entry> source);
