// Talk groups: what one member does reaches the other members of its group.
#pragma once
#include <array>

#include "jorvat/channel.h"

inline constexpr int GROUP_COUNT = 4;
inline constexpr int GROUP_SLOTS = 21;
// Group 3 exists but takes no member: it means "no group".
inline constexpr int GROUP_NONE = 3;

struct talk_group {
    struct slot {
        int type = -1;
        channel_obj* member = nullptr;  // free while null
    };
    int id = 0;
    std::array<slot, GROUP_SLOTS> slots{};
};

// Creates the four groups with ids 0-3.
void groups_init();
talk_group* get_group_by_id(int id);
// First free slot; 0, or -1 for group 3, a full group or a missing group.
int register_obj(talk_group* group, channel_obj* object, int type);
int unregister_obj(talk_group* group, channel_obj* object);
// Posts the event to every member whose slot differs from slot, in slot order.
void emit_event_to_group(talk_group* group, int slot, const char* event, void* arg);
// 1 when a member other than the one in slot has its talk input active.
int find_obj_with_ptt_in_active(talk_group* group, int slot);
// The first radio (or earphone) member whose talk input is active.
channel_obj* find_ptt_in_active(talk_group* group);
// The first SIP line in groups 0, 1 and 2.
channel_obj* find_sfcli();
