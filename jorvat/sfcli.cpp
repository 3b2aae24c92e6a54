#include "jorvat/sfcli.h"

#include <cstdlib>
#include <new>
#include <string>

#include "framework/log.h"
#include "jorvat/autodial.h"
#include "jorvat/group.h"
#include "jorvat/qdclient.h"
#include "platform/syscfg/syscfg.h"

namespace {

constexpr int32_t WAIT_ANSWER_S = 30;
constexpr int32_t CALL_S = 20;
constexpr int KEEPALIVE_BUDGET = 3;

sfcli* as_line(ata_state_machine* o) {
    return static_cast<sfcli*>(o);
}
const char* text_arg(void* arg) {
    return arg != nullptr ? static_cast<const char*>(arg) : "";
}
bool is_active(void* arg) {
    return std::string_view(text_arg(arg)) == "ACTIVE";
}
void* text_ptr(const char* text) {
    return const_cast<char*>(text);
}

void qd(sfcli* line, const char* command) {
    emit_event_to_qd(line->qd_link, command);
}
void to_vub(sfcli* line, std::string_view word) {
    if (line->ui_link != nullptr) unix_write(line->ui_link, word);
}
int others_talking(sfcli* line) {
    return find_obj_with_ptt_in_active(line->group, line->group_slot);
}
void to_group(sfcli* line, const char* event, void* arg) {
    emit_event_to_group(line->group, line->group_slot, event, arg);
}
void store_ptt_in(sfcli* line, bool active) {
    set_syscfg(active ? "ACTIVE" : "INACTIVE", "SFCLI%d_PTT_IN_STATE", line->index + 1);
}

int32_t idle_rg(ata_state_machine*, const char*, void*);
int32_t idle_dial(ata_state_machine*, const char*, void*);
int32_t note_ptt_out(ata_state_machine*, const char*, void*);
int32_t wait_connected(ata_state_machine*, const char*, void*);
int32_t hang_up_action(ata_state_machine*, const char*, void*);
int32_t local_ptt_out(ata_state_machine*, const char*, void*);
int32_t local_force_ptt_in(ata_state_machine*, const char*, void*);
int32_t local_ptt_in(ata_state_machine*, const char*, void*);
int32_t keepalive_step(ata_state_machine*, const char*, void*);
int32_t local_active_timed_out(ata_state_machine*, const char*, void*);
int32_t local_ignore_keepalive(ata_state_machine*, const char*, void*);
int32_t quiet_ptt_out(ata_state_machine*, const char*, void*);
int32_t quiet_ptt_in(ata_state_machine*, const char*, void*);
int32_t quiet_ignore_keepalive(ata_state_machine*, const char*, void*);
int32_t remote_ptt_in(ata_state_machine*, const char*, void*);

const ata_event_entry IDLE_TABLE[] = {
    {"VUBINFO_RG", idle_rg},
    {"DialOut", idle_dial},
    {"PTTOut", note_ptt_out},
    {nullptr, nullptr},
};
const ata_event_entry WAITING_TABLE[] = {
    {"VUBINFO_CNT", wait_connected},
    {"OnTimedOut", hang_up_action},
    {"VUBINFO_BZ_TONE", hang_up_action},
    {"VUBINFO_IDLE", hang_up_action},
    {"VUBINFO_RSIP", hang_up_action},
    {"PTTOut", note_ptt_out},
    {nullptr, nullptr},
};
const ata_event_entry LOCAL_TALK_TABLE[] = {
    {"VUBINFO_BZ_TONE", hang_up_action},
    {"VUBINFO_IDLE", hang_up_action},
    {"VUBINFO_RSIP", hang_up_action},
    {"PTTOut", local_ptt_out},
    {"ForcePTTIn", local_force_ptt_in},
    {"PTTIn", local_ptt_in},
    {"OnTimedOut", keepalive_step},
    {"ActiveTimedOut", local_active_timed_out},
    {"IgnoreKeepAlive", local_ignore_keepalive},
    {nullptr, nullptr},
};
const ata_event_entry QUIET_TABLE[] = {
    {"VUBINFO_BZ_TONE", hang_up_action},
    {"VUBINFO_IDLE", hang_up_action},
    {"VUBINFO_RSIP", hang_up_action},
    {"PTTOut", quiet_ptt_out},
    {"PTTIn", quiet_ptt_in},
    {"OnTimedOut", keepalive_step},
    {"IgnoreKeepAlive", quiet_ignore_keepalive},
    {nullptr, nullptr},
};
const ata_event_entry REMOTE_TALK_TABLE[] = {
    {"VUBINFO_BZ_TONE", hang_up_action}, {"VUBINFO_IDLE", hang_up_action},
    {"VUBINFO_RSIP", hang_up_action},    {"PTTIn", remote_ptt_in},
    {"OnTimedOut", keepalive_step},      {nullptr, nullptr},
};

void load_idle(sfcli* l) {
    _ata_load_state(l, "IDLE", IDLE_TABLE, -1, 1);
}
void load_waiting(sfcli* l) {
    _ata_load_state(l, "WAITING ANSWER", WAITING_TABLE, WAIT_ANSWER_S, 1);
}
void load_local_talk(sfcli* l) {
    _ata_load_state(l, "CALLING", LOCAL_TALK_TABLE, CALL_S, 1);
}
void load_quiet(sfcli* l, int32_t timeout = CALL_S) {
    _ata_load_state(l, "CALLING", QUIET_TABLE, timeout, 1);
}
void load_remote_talk(sfcli* l) {
    _ata_load_state(l, "CALLING", REMOTE_TALK_TABLE, CALL_S, 1);
}

std::string ptt_report(int local_ptt) {
    const bool on = local_ptt == 1;
    if (info_mode == 0) return on ? "INFO PTT=ACTIVE" : "INFO PTT=INACTIVE";
    return on ? "INFO PTT=1" : "INFO PTT=0";
}

void hang_up(sfcli* line) {
    line->ptt_in = 0;
    qd(line, "opt=STOP");
    to_vub(line, "hu");
    stop_timer(line->resend_timer.get());
    stop_timer(line->active_timer.get());
    load_idle(line);
}

// A call that has come up: with another member of the group talking, the line talks with it
// (true); else the caller lets it listen.
bool join_talk(sfcli* line) {
    line->keepalive_budget = KEEPALIVE_BUDGET;
    if (!others_talking(line)) return false;
    qd(line, "opt=WRITE");
    send_ptt_state(line);
    load_local_talk(line);
    return true;
}

// The local side's PTT is pressed: qd sends the line's voice, for the active time at most.
void start_local_talk(sfcli* line) {
    line->local_ptt = 1;
    qd(line, "opt=WRITE");
    start_timer(line->active_timer.get(), 1);
}

int32_t hang_up_action(ata_state_machine* o, const char*, void*) {
    hang_up(as_line(o));
    return 0;
}

int32_t idle_rg(ata_state_machine* o, const char*, void*) {
    sfcli* line = as_line(o);
    to_vub(line, "hd");
    if (!join_talk(line)) load_quiet(line);
    return 0;
}

int32_t idle_dial(ata_state_machine* o, const char*, void* arg) {
    sfcli* line = as_line(o);
    if (line->registered == 0) return 0;
    to_vub(line, "hd");
    std::string number = text_arg(arg);
    if (line->auto_dial_record != nullptr)
        to_vub(line, "#" + std::to_string(line->auto_dial_record->account) + number);
    else
        to_vub(line, number);
    load_waiting(line);
    return 0;
}

int32_t note_ptt_out(ata_state_machine* o, const char*, void* arg) {
    as_line(o)->local_ptt = is_active(arg) ? 1 : 2;
    return 0;
}

int32_t wait_connected(ata_state_machine* o, const char*, void*) {
    sfcli* line = as_line(o);
    if (!join_talk(line)) {
        qd(line, "opt=PAUSE");
        load_quiet(line);
    }
    return 0;
}

int32_t local_ptt_out(ata_state_machine* o, const char*, void* arg) {
    sfcli* line = as_line(o);
    if (is_active(arg)) {
        start_local_talk(line);
    } else {
        line->local_ptt = 2;
        qd(line, "opt=PAUSE");
        stop_timer(line->active_timer.get());
        load_quiet(line);
    }
    send_ptt_state(line);
    return 0;
}

int32_t local_force_ptt_in(ata_state_machine* o, const char*, void*) {
    sfcli* line = as_line(o);
    line->ptt_in = 1;
    qd(line, "opt=PAUSE");
    qd(line, "opt=READ");
    line->local_ptt = 2;
    start_timer(line->active_timer.get(), 1);
    store_ptt_in(line, true);
    load_quiet(line);
    return 0;
}

int32_t local_ptt_in(ata_state_machine* o, const char*, void* arg) {
    sfcli* line = as_line(o);
    if (is_m_model == 0 && is_active(arg)) to_group(line, "ForcePTTOut", line);
    return 0;
}

int32_t keepalive_step(ata_state_machine* o, const char*, void*) {
    sfcli* line = as_line(o);
    if (roip_wm != 0) return 0;
    if (--line->keepalive_budget > 0) {
        to_vub(line, info_mode == 0 ? "INFO PTT=KEEPALIVE" : "INFO PTT=2");
        if (line->table == REMOTE_TALK_TABLE)
            load_remote_talk(line);
        else if (line->table == QUIET_TABLE)
            load_quiet(line);
        else if (others_talking(line))
            load_local_talk(line);
        else
            load_quiet(line);
    } else {
        hang_up(line);
    }
    return 0;
}

int32_t local_active_timed_out(ata_state_machine* o, const char*, void*) {
    sfcli* line = as_line(o);
    line->local_ptt = 2;
    send_ptt_state(line);
    qd(line, "opt=PAUSE");
    load_quiet(line, 1);
    return 0;
}

int32_t local_ignore_keepalive(ata_state_machine* o, const char*, void*) {
    load_local_talk(as_line(o));
    return 0;
}

int32_t quiet_ptt_out(ata_state_machine* o, const char*, void* arg) {
    sfcli* line = as_line(o);
    if (!is_active(arg)) return 0;
    start_local_talk(line);
    load_local_talk(line);
    send_ptt_state(line);
    return 0;
}

int32_t quiet_ptt_in(ata_state_machine* o, const char*, void* arg) {
    sfcli* line = as_line(o);
    if (is_active(arg)) {
        line->ptt_in = 1;
        qd(line, "opt=READ");
        load_remote_talk(line);
    } else {
        line->ptt_in = 0;
        qd(line, "opt=PAUSE");
    }
    store_ptt_in(line, line->ptt_in != 0);
    to_group(line, "PTTOut", arg);
    return 0;
}

int32_t quiet_ignore_keepalive(ata_state_machine* o, const char*, void*) {
    load_quiet(as_line(o));
    return 0;
}

int32_t remote_ptt_in(ata_state_machine* o, const char*, void* arg) {
    sfcli* line = as_line(o);
    if (std::string_view(text_arg(arg)) != "INACTIVE") return 0;
    line->ptt_in = 0;
    qd(line, "opt=PAUSE");
    load_quiet(line);
    store_ptt_in(line, false);
    to_group(line, "PTTOut", text_ptr("INACTIVE"));
    return 0;
}

void active_timed_out(void* arg) {
    ata_emit_event(static_cast<sfcli*>(arg), "ActiveTimedOut", nullptr);
}

struct command_row {
    std::string_view prefix;
    const char* event;
};
// vub's words that become events, compared over the prefix, in this order.
constexpr command_row COMMAND[] = {
    {"dl", "VUBINFO_DL_TONE"}, {"wt", "VUBINFO_WT_TONE"}, {"bz", "VUBINFO_BZ_TONE"},
    {"rg", "VUBINFO_RG"},      {"ss", "VUBINFO_SS"},      {"fw", "GateWayFW"},
    {"idle", "VUBINFO_IDLE"},  {"FAIL", "VUBINFO_RSIP"},  {"CONNECTED", "VUBINFO_CNT"},
    {"dial", "VUBINFO_DIAL"},
};

std::string_view after(std::string_view text, size_t n) {
    return text.size() > n ? text.substr(n) : std::string_view{};
}

}  // namespace

void set_watchdog_state(const char* text) {
    setsyscfg("WD_TIMER", text);
}

void handle_SVRD_info(sfcli* line) {
    line->registered = 1;
    set_watchdog_state("1000");
    set_syscfg("LOGIN", "STATUS_LINE%d", line->index);
}

void handle_RSIP_info(sfcli* line) {
    line->registered = 0;
    set_watchdog_state("100");
    set_syscfg("LOGOUT", "STATUS_LINE%d", line->index);
}

void handle_ptt(sfcli* line, std::string_view text) {
    if (text.starts_with("ACTIVE")) {
        ata_emit_event(line, "PTTIn", text_ptr("ACTIVE"));
    } else if (text.starts_with("INACTIVE")) {
        ata_emit_event(line, "PTTIn", text_ptr("INACTIVE"));
    } else if (text.starts_with("active")) {
        if (line->local_ptt == 1) stop_timer(line->resend_timer.get());
    } else if (text.starts_with("inactive")) {
        if (line->local_ptt == 2) stop_timer(line->resend_timer.get());
    } else if (!text.starts_with("KEEPALIVE")) {
        return;
    }
    line->keepalive_budget = KEEPALIVE_BUDGET;
}

void handle_ptt2(sfcli* line, std::string_view text) {
    if (text.starts_with("1"))
        ata_emit_event(line, "PTTIn", text_ptr("ACTIVE"));
    else if (text.starts_with("0"))
        ata_emit_event(line, "PTTIn", text_ptr("INACTIVE"));
    else if (!text.starts_with("2"))
        return;
    line->keepalive_budget = KEEPALIVE_BUDGET;
}

void handle_ptt3(sfcli* line, std::string_view text) {
    if (text.starts_with("*"))
        ata_emit_event(line, "PTTIn", text_ptr("ACTIVE"));
    else if (text.starts_with("#"))
        ata_emit_event(line, "PTTIn", text_ptr("INACTIVE"));
}

void process_vub_info(void* arg, std::string_view text) {
    auto* line = static_cast<sfcli*>(arg);
    text = chop(text);
    log_peer_text(__func__, ("channel " + std::to_string(line->index) + ": ").c_str(), text);
    for (const auto& row : COMMAND) {
        if (text.starts_with(row.prefix)) {
            std::string rest(after(text, row.prefix.size()));
            ata_emit_event(line, row.event, rest.data());
            return;
        }
    }
    if (text.starts_with("SVRD")) {
        handle_SVRD_info(line);
    } else if (text.starts_with("RSIP")) {
        ata_emit_event(line, "VUBINFO_RSIP", nullptr);
        handle_RSIP_info(line);
    } else if (text.starts_with("DTMF")) {
        std::string_view digit = after(text, 5);
        if (roip_wm != 0)
            handle_ptt3(line, digit);
        else if (info_mode == 1)
            handle_ptt2(line, digit);
    } else if (text.starts_with("PTT")) {
        handle_ptt(line, after(text, 4));
    }
}

void send_ptt_state(sfcli* line) {
    if (roip_wm != 0) return;
    stop_timer(line->resend_timer.get());
    to_vub(line, ptt_report(line->local_ptt));
    start_timer(line->resend_timer.get(), 1);
    set_syscfg(line->local_ptt == 1 ? "ACTIVE" : "INACTIVE", "SFCLI%d_PTT_OUT_STATE",
               line->index + 1);
}

void resend_ptt_state(void* arg) {
    auto* line = static_cast<sfcli*>(arg);
    stop_timer(line->resend_timer.get());
    to_vub(line, ptt_report(line->local_ptt));
}

int create_sfcli_callback(sfcli* line) {
    std::string path = "/tmp/.vubui" + std::to_string(line->index);
    line->ui_link = callback_create(line, path.c_str(), 1);
    if (line->ui_link == nullptr) {
        DEBUG_LOG(4, "SFCLI callback create unsuccessfully!");
        return -1;
    }
    line->ui_link->handler = process_vub_info;
    set_default_path(line->ui_link, ("/tmp/.vubui_cli" + std::to_string(line->index)).c_str());
    return 0;
}

int sfcli_register_group(sfcli* line) {
    auto v = get_syscfg("SFCLI%d_GROUP", line->index + 1);
    int id = v ? std::atoi(v->c_str()) : 0;
    if (id < 0 || id >= GROUP_COUNT) id = 0;
    line->group = get_group_by_id(id);
    register_obj(line->group, line, MEMBER_SFCLI);
    line->group_number = id;
    return line->group_number;
}

void sfcli_start(sfcli* line) {
    line->resend_timer.reset(create_timer(SFCLI_RESEND_MS, line, resend_ptt_state));
    line->active_timer.reset(create_timer(SFCLI_ACTIVE_MS, line, active_timed_out));
    ata_state_machine_init(line);
    load_idle(line);
}

sfcli* sfcli_create(int index, int identifier) {
    DEBUG_LOG(4, "!!! sfcli create: %d!!!!", index);
    auto* line = new (std::nothrow) sfcli;
    if (line == nullptr) {
        DEBUG_LOG(1, "SYS ERROR: %m");
        return nullptr;
    }
    line->index = index;
    line->identifier = identifier;
    create_sfcli_callback(line);
    sfcli_register_group(line);
    qd_grouping(line, line->group_number, "opt=STOP", "type=SFCLI", -1);
    emit_event_to_qd(line->qd_link,
                     ("protocal_sock=/tmp/qd" + std::to_string(identifier - 1)).c_str());
    sfcli_start(line);
    return line;
}

const char* sfcli_state(const sfcli* line) {
    return line->state_name != nullptr ? line->state_name : "";
}
