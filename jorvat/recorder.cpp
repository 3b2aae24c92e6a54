#include "jorvat/recorder.h"

#include <new>
#include <string>
#include <string_view>

#include "framework/log.h"
#include "jorvat/group.h"
#include "jorvat/qdclient.h"
#include "jorvat/socklink.h"

namespace {
constexpr size_t kCommandMax = 127;

int32_t rec_ptt_out(ata_state_machine* o, const char*, void* arg) {
    auto* r = static_cast<recorder*>(o);
    bool active = arg != nullptr && std::string_view(static_cast<const char*>(arg)) == "ACTIVE";
    emit_event_to_qd(r->qd_link, active ? "opt=WRITE" : "opt=PAUSE");
    return 0;
}

const ata_event_entry rec_state[] = {{"PTTOut", rec_ptt_out}, {nullptr, nullptr}};
}  // namespace

int recorder_register_group(recorder* r, int k) {
    r->group = get_group_by_id(k);
    r->group_number = k;
    return register_obj(r->group, r, MEMBER_RECORDER);
}

void set_recorder_info(recorder* r, int k) {
    auto addr = get_syscfg("GROUP%d_REC_ADDR", k + 1);
    std::string command = "addr=" + addr.value_or(std::string());
    if (command.size() > kCommandMax) command.resize(kCommandMax);
    emit_event_to_qd(r->qd_link, command.c_str());
}

recorder* recorder_create(int k, int identifier) {
    auto addr = get_syscfg("GROUP%d_REC_ADDR", k + 1);
    if (!addr || addr->empty()) return nullptr;
    auto* r = new (std::nothrow) recorder;
    if (r == nullptr) return nullptr;
    r->index = k;
    r->identifier = identifier;
    recorder_register_group(r, k);
    qd_grouping(r, k, "opt=STOP", "type=REC", -1);
    set_recorder_info(r, k);
    ata_state_machine_init(r);
    _ata_load_state(r, "REC STATE", rec_state, -1, 0);
    return r;
}
