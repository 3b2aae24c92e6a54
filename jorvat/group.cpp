#include "jorvat/group.h"

#include <memory>
#include <new>

#include "framework/log.h"

namespace {
std::array<std::unique_ptr<talk_group>, GROUP_COUNT> g_groups;
}

void groups_init() {
    for (int id = 0; id < GROUP_COUNT; ++id) {
        g_groups[id].reset(new (std::nothrow) talk_group);
        if (!g_groups[id]) {
            DEBUG_LOG(1, "SYS ERROR: %m");
            continue;
        }
        g_groups[id]->id = id;
    }
}

talk_group* get_group_by_id(int id) {
    if (id < 0 || id >= GROUP_COUNT) return nullptr;
    return g_groups[id].get();
}

int register_obj(talk_group* group, channel_obj* object, int type) {
    if (group == nullptr || object == nullptr || group->id == GROUP_NONE) return -1;
    for (int i = 0; i < GROUP_SLOTS; ++i) {
        auto& s = group->slots[i];
        if (s.member != nullptr) continue;
        s.member = object;
        s.type = type;
        object->group_slot = i;
        return 0;
    }
    return -1;
}

int unregister_obj(talk_group* group, channel_obj* object) {
    if (group == nullptr) return -1;
    for (auto& s : group->slots) {
        if (s.member == object && object != nullptr) {
            s.member = nullptr;
            s.type = -1;
            return 0;
        }
    }
    return -1;
}

void emit_event_to_group(talk_group* group, int slot, const char* event, void* arg) {
    if (group == nullptr) return;
    for (auto& s : group->slots) {
        channel_obj* m = s.member;
        if (m == nullptr || m->group_slot == slot) continue;
        ata_emit_event(m, event, arg);
    }
}

int find_obj_with_ptt_in_active(talk_group* group, int slot) {
    if (group == nullptr) return 0;
    for (auto& s : group->slots) {
        channel_obj* m = s.member;
        if (m == nullptr || m->group_slot == slot || m->ptt_in == 0) continue;
        DEBUG_LOG(4, "id=%d type=%d ptt_in=%d", m->index, s.type, m->ptt_in);
        return 1;
    }
    return 0;
}

channel_obj* find_ptt_in_active(talk_group* group) {
    if (group == nullptr) return nullptr;
    for (auto& s : group->slots) {
        if (s.member != nullptr && s.type == MEMBER_RADIO && s.member->ptt_in != 0) return s.member;
    }
    return nullptr;
}

channel_obj* find_sfcli() {
    for (int id = 0; id < GROUP_NONE; ++id) {
        talk_group* g = get_group_by_id(id);
        if (g == nullptr) continue;
        for (auto& s : g->slots) {
            if (s.member != nullptr && s.type == MEMBER_SFCLI) return s.member;
        }
    }
    return nullptr;
}
