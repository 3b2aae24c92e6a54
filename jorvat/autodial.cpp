#include "jorvat/autodial.h"

#include <cstdlib>
#include <new>
#include <string>

#include "framework/log.h"
#include "jorvat/group.h"
#include "jorvat/sfcli.h"
#include "jorvat/socklink.h"

talk_group* get_group_with_contact(int contact) {
    auto v = get_syscfg("SIP_CONTACT%d_GROUP", contact);
    int id = v && !v->empty() ? std::atoi(v->c_str()) : 0;
    return get_group_by_id(id);
}

sfcli* find_sfcli_with_group(talk_group* group) {
    if (group == nullptr) return nullptr;
    for (auto& s : group->slots) {
        if (s.member == nullptr || s.type != MEMBER_SFCLI) continue;
        auto* line = static_cast<sfcli*>(s.member);
        if (line->auto_dial_record == nullptr) return line;
    }
    return nullptr;
}

void contact_set_alias_id(auto_dial* record, int group_id) {
    record->account = group_id + 1;
}

void auto_dial_tick(void* arg) {
    auto* record = static_cast<auto_dial*>(arg);
    auto number = get_syscfg("CONTACT%d_AD_NUM", record->contact);
    if (!number || number->empty()) return;
    ata_emit_event(record->line, "DialOut", number->data());
}

auto_dial* auto_dial_create(sfcli* line, int contact) {
    auto* record = new (std::nothrow) auto_dial;
    if (record != nullptr) record->timer.reset(create_timer(AUTO_DIAL_MS, record, auto_dial_tick));
    if (record == nullptr || !record->timer) {
        DEBUG_LOG(1, "SYS ERROR: %m");
        delete record;
        return nullptr;
    }
    record->line = line;
    record->contact = contact;
    line->auto_dial_record = record;
    start_timer(record->timer.get(), 0);
    return record;
}

int register_auto_dial(int contact) {
    talk_group* group = get_group_with_contact(contact);
    sfcli* line = find_sfcli_with_group(group);
    if (line == nullptr) return -1;
    auto_dial* record = auto_dial_create(line, contact);
    if (record == nullptr) return -1;
    contact_set_alias_id(record, group->id);
    return 0;
}

void auto_dial_register() {
    for (int c = 0; c < AUTO_DIAL_CONTACTS; ++c) register_auto_dial(c);
}
