#include "jorvat/broadcast.h"

#include <cstdlib>
#include <new>
#include <string_view>

#include "framework/log.h"
#include "jorvat/gpio.h"
#include "jorvat/group.h"
#include "platform/syscfg/syscfg.h"

namespace {
brocst* g_switch = nullptr;

constexpr const char* kLabel = "BROCST STATE";
constexpr uint32_t kExpiryMaxMs = 0x7FFFFFFF;

brocst* as_switch(ata_state_machine* o) {
    return static_cast<brocst*>(o);
}

int32_t idle_key(ata_state_machine*, const char*, void*);
int32_t idle_pound(ata_state_machine*, const char*, void*);
int32_t idle_timed_out(ata_state_machine*, const char*, void*);
int32_t on_key(ata_state_machine*, const char*, void*);
int32_t on_pound(ata_state_machine*, const char*, void*);
int32_t on_timed_out(ata_state_machine*, const char*, void*);

const ata_event_entry brocst_idle[] = {{"PTTDTMFKeyPress", idle_key},
                                       {"PTTStarKeyPress", idle_key},
                                       {"PTTPoundKeyPress", idle_pound},
                                       {"OnTimedOut", idle_timed_out},
                                       {nullptr, nullptr}};
const ata_event_entry brocst_on[] = {{"PTTDTMFKeyPress", on_key},
                                     {"PTTStarKeyPress", on_key},
                                     {"PTTPoundKeyPress", on_pound},
                                     {"OnTimedOut", on_timed_out},
                                     {nullptr, nullptr}};

void load(brocst* s, const ata_event_entry* table, int32_t timeout, int clear) {
    _ata_load_state(s, kLabel, table, timeout, clear);
}

// The collected keys against a code; neither is ever logged.
bool keys_match(const brocst* s, const std::string& code) {
    return s->digits == code;
}

int32_t idle_key(ata_state_machine* o, const char*, void* arg) {
    ata_collect_key(o, static_cast<const char*>(arg));
    load(as_switch(o), brocst_idle, BROCST_KEY_TIMEOUT_S, 0);
    return 0;
}

int32_t idle_pound(ata_state_machine* o, const char*, void*) {
    brocst* s = as_switch(o);
    if (keys_match(s, s->on_code)) {
        write_gpio(-1, s->control_pin, 1);
        DEBUG_LOG(4, "broadcast on");
        if (s->expiry_ms > 0) start_timer(s->expiry_timer.get(), 0);
        load(s, brocst_on, -1, 1);
    } else {
        load(s, brocst_idle, -1, 1);
    }
    return 0;
}

int32_t idle_timed_out(ata_state_machine* o, const char*, void*) {
    load(as_switch(o), brocst_idle, -1, 1);
    return 0;
}

int32_t on_key(ata_state_machine* o, const char*, void* arg) {
    ata_collect_key(o, static_cast<const char*>(arg));
    load(as_switch(o), brocst_on, BROCST_KEY_TIMEOUT_S, 0);
    return 0;
}

int32_t on_pound(ata_state_machine* o, const char*, void*) {
    brocst* s = as_switch(o);
    if (keys_match(s, s->off_code)) {
        write_gpio(-1, s->control_pin, 0);
        DEBUG_LOG(4, "broadcast off");
        stop_timer(s->expiry_timer.get());
        load(s, brocst_idle, -1, 1);
    } else {
        load(s, brocst_on, -1, 1);
    }
    return 0;
}

int32_t on_timed_out(ata_state_machine* o, const char*, void*) {
    load(as_switch(o), brocst_on, -1, 1);
    return 0;
}

void expired(void* arg) {
    brocst* s = static_cast<brocst*>(arg);
    stop_timer(s->expiry_timer.get());
    write_gpio(-1, s->control_pin, 0);
    DEBUG_LOG(4, "broadcast expired");
    load(s, brocst_idle, -1, 1);
}

uint32_t expiry_ms() {
    auto v = getsyscfg("BROCST_EXP");
    if (!v) return 0;
    long seconds = std::atol(v->c_str());
    if (seconds <= 0) return 0;
    if (seconds > static_cast<long>(kExpiryMaxMs / 1000)) {
        DEBUG_LOG(2, "BROCST_EXP %ld: more than %u s, %u taken", seconds, kExpiryMaxMs / 1000,
                  kExpiryMaxMs / 1000);
        seconds = kExpiryMaxMs / 1000;
    }
    return static_cast<uint32_t>(seconds) * 1000;
}
}  // namespace

int brocst_register_group(brocst* s) {
    auto v = getsyscfg("BROCST_GROUP");
    int n = v ? std::atoi(v->c_str()) : 0;
    s->group = get_group_by_id(n);
    s->group_number = n;
    register_obj(s->group, s, MEMBER_BROCST);
    return n;
}

brocst* brocst_create() {
    auto on = getsyscfg("BROCST_ON_AUTH");
    if (!on || on->empty()) return nullptr;
    auto* s = new (std::nothrow) brocst;
    if (s == nullptr) {
        DEBUG_LOG(1, "SYS ERROR: %m");
        return nullptr;
    }
    s->on_code = *on;
    auto off = getsyscfg("BROCST_OFF_AUTH");
    if (!off || off->empty()) {
        delete s;
        return nullptr;
    }
    s->off_code = *off;
    s->expiry_ms = expiry_ms();
    s->expiry_timer.reset(create_timer(s->expiry_ms, s, expired));
    auto pin = getsyscfg("BROCST_CTL");
    s->control_pin = pin ? std::atoi(pin->c_str()) : 0;
    write_gpio(-1, s->control_pin, 0);
    brocst_register_group(s);
    ata_state_machine_init(s);
    load(s, brocst_idle, -1, 1);
    g_switch = s;
    return s;
}

brocst* brocst_instance() {
    return g_switch;
}

bool brocst_is_on(const brocst* s) {
    return s != nullptr && s->table == brocst_on;
}
