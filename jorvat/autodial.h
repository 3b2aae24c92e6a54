// Auto dial: up to three SIP lines become hot lines; every 10 s an idle, registered line is told
// to call its contact's number.
#pragma once
#include "framework/timer.h"

struct sfcli;
struct talk_group;

struct auto_dial {
    unique_timer timer;  // 10000 ms, repeating
    sfcli* line = nullptr;
    int contact = 0;  // 0, 1 or 2
    int account = 0;  // the contact's group id + 1
};

inline constexpr int AUTO_DIAL_CONTACTS = 3;
inline constexpr uint32_t AUTO_DIAL_MS = 10000;

void auto_dial_register();
// 0, or -1 when the contact has no group or its group no free SIP line.
int register_auto_dial(int contact);
// The group of SIP_CONTACT%d_GROUP (0 when unset or empty).
talk_group* get_group_with_contact(int contact);
// The first SIP line of the group, in slot order, without an auto-dial record.
sfcli* find_sfcli_with_group(talk_group* group);
auto_dial* auto_dial_create(sfcli* line, int contact);
void contact_set_alias_id(auto_dial* record, int group_id);
// One tick: posts "DialOut" with CONTACT%d_AD_NUM when it is set and not empty.
void auto_dial_tick(void* record);
