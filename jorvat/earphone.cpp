#include "jorvat/earphone.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#include "framework/log.h"
#include "jorvat/gpio.h"
#include "jorvat/group.h"
#include "jorvat/qdclient.h"
#include "jorvat/socklink.h"
#include "platform/syscfg/syscfg.h"
#include "platform/vpdsp/vpdsp.h"

namespace {
bool g_announced = false;
timer* g_announce_timer = nullptr;

earp* as_earp(ata_state_machine* o) {
    return static_cast<earp*>(o);
}
void qd(earp* e, const char* command) {
    emit_event_to_qd(e->qd_link, command);
}
void to_group(earp* e, const char* event, const char* state) {
    emit_event_to_group(e->group, e->group_slot, event, const_cast<char*>(state));
}

int32_t on_ptt_out(ata_state_machine*, const char*, void*);
int32_t inactive_ptt_in(ata_state_machine*, const char*, void*);
int32_t active_timed_out(ata_state_machine*, const char*, void*);

const ata_event_entry earp_inactive[] = {
    {"PTTOut", on_ptt_out}, {"PTTIn", inactive_ptt_in}, {nullptr, nullptr}};
const ata_event_entry earp_active[] = {
    {"PTTOut", on_ptt_out}, {"OnTimedOut", active_timed_out}, {nullptr, nullptr}};

void load_inactive(earp* e) {
    _ata_load_state(e, "PTT STATE", earp_inactive, 0, 0);
}

int32_t on_ptt_out(ata_state_machine* o, const char*, void* arg) {
    earp* e = as_earp(o);
    if (arg != nullptr && std::string_view(static_cast<const char*>(arg)) == "ACTIVE") {
        _ata_load_state(e, "PTT STATE", earp_active, EARP_ACTIVE_S, 0);
        qd(e, "opt=WRITE");
    } else {
        load_inactive(e);
        qd(e, "opt=PAUSE");
    }
    return 0;
}

// The address of the device's LAN port, in the language of LANG, from the digit prompts.
void speak_address(earp* e) {
    get_ip_addr(&e->player, "@eth0_ip", nullptr);
}

int32_t inactive_ptt_in(ata_state_machine* o, const char*, void*) {
    earp* e = as_earp(o);
    if (e->key_level != 0) {
        qd(e, "opt=PAUSE");
        to_group(e, "PTTOut", "INACTIVE");
    } else if (g_announced) {
        qd(e, "opt=READ");
        to_group(e, "PTTOut", "ACTIVE");
    } else {
        g_announced = true;
        speak_address(e);
    }
    return 0;
}

int32_t active_timed_out(ata_state_machine* o, const char*, void*) {
    earp* e = as_earp(o);
    load_inactive(e);
    qd(e, "opt=PAUSE");
    return 0;
}

void poll_tick(void* arg) {
    earp* e = static_cast<earp*>(arg);
    earp_poll(e);
    start_timer(e->poll_timer.get(), 1);
}

void announce_due(void*) {
    g_announced = true;
}

// EARP_CHANNEL as a DSP channel number: 1 when unset or empty, -1 when it is no channel.
int earp_channel() {
    auto v = getsyscfg("EARP_CHANNEL");
    if (!v || v->empty()) return 1;
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(v->c_str(), &end, 10);
    if (errno != 0 || end == v->c_str() || *end != 0 || n < 0 || n > EARP_CHANNEL_MAX) {
        DEBUG_LOG(1, "EARP_CHANNEL %s: not a DSP channel (0-%d)", v->c_str(), EARP_CHANNEL_MAX);
        return -1;
    }
    return static_cast<int>(n);
}
}  // namespace

void earp_poll(earp* e) {
    int r = read_gpio(e->key_input);
    uint8_t reading = r < 0 ? 0xFF : static_cast<uint8_t>(r);
    if (reading == e->previous && reading != e->key_level) {
        e->key_level = reading;
        e->ptt_in = reading == 0 ? 1 : 0;
        ata_emit_event(e, "PTTIn", nullptr);
        DEBUG_LOG(4, "earp state=%d", e->ptt_in);
    }
    e->previous = reading;
}

earp* earp_create(int identifier) {
    int channel = earp_channel();
    if (channel < 0) return nullptr;
    DEBUG_LOG(4, "EARP(%d) create!", channel);
    auto* e = new (std::nothrow) earp;
    if (e == nullptr) {
        DEBUG_LOG(1, "SYS ERROR: %m");
        return nullptr;
    }
    std::string path = vpdsp_ctl_path(channel);
    e->dsp_fd = vpdsp_open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (e->dsp_fd < 0) {
        DEBUG_LOG(4, "%s:%m", path.c_str());
        delete e;
        return nullptr;
    }
    e->index = 0;
    e->identifier = identifier;
    e->dsp_channel = channel;
    e->player.ctl_fd = e->dsp_fd;
    register_audio(&e->player, channel);
    e->key_level = 0xFF;
    auto in = getsyscfg("EARP_IN");
    e->key_input = in ? std::atoi(in->c_str()) : 0;
    e->poll_timer.reset(create_timer(EARP_POLL_MS, e, poll_tick));
    start_timer(e->poll_timer.get(), 1);
    e->group = get_group_by_id(0);
    register_obj(e->group, e, MEMBER_RADIO);
    qd_grouping(e, 0, "opt=PAUSE", "type=PTT", channel);
    if (g_announce_timer == nullptr) {
        g_announce_timer = create_timer(EARP_ANNOUNCE_MS, nullptr, announce_due);
        start_timer(g_announce_timer, 1);
    }
    e->ptt_in = 0;
    ata_state_machine_init(e);
    load_inactive(e);
    return e;
}

bool earp_announced() {
    return g_announced;
}

void earp_reset_announcement() {
    g_announced = false;
    if (g_announce_timer != nullptr) destroy_timer(g_announce_timer);
    g_announce_timer = nullptr;
}
