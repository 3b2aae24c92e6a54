#include "jorvat/gsm/atengine.h"

#include <strings.h>

#include <cstdio>
#include <new>

#include "framework/log.h"
#include "jorvat/gsm/pdu.h"
#include "jorvat/gsm/textconv.h"
#include "platform/syscfg/syscfg.h"

namespace {

int g_rate = 38400;
bool g_debug = false;

const char* const kAtTable[] = {"ATA", "ATH", "ATD", "AT+CGMM", "AT+CREG?", "AT+CSQ", "AT+CPAS"};

constexpr size_t kMaxCrLfText = 1022;
constexpr size_t kMaxByteText = 1023;
constexpr int kHeartbeatPeriod = 30;
constexpr size_t kImeiDigits = 15;

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

std::string format(const char* fmt, auto... args) {
    char buf[1100];
    int n = snprintf(buf, sizeof buf, fmt, args...);
    if (n < 0) return {};
    return std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

bool set_and_not_empty(const std::optional<std::string>& v) {
    return v && !v->empty();
}

// A pin number setting in decimal, 0x hexadecimal or 0 octal notation; the default when unset,
// and (after a message naming the key) when it is not a number.
int pin_setting(const char* key, int fallback) {
    auto v = getsyscfg(key);
    if (!set_and_not_empty(v)) return fallback;
    char* end = nullptr;
    errno = 0;
    long n = strtol(v->c_str(), &end, 0);
    if (errno != 0 || end == v->c_str() || *end != '\0' || n < 0 || n > 0xFFFF) {
        DEBUG_LOG(2, "%s: not a pin number, using %d", key, fallback);
        return fallback;
    }
    return static_cast<int>(n);
}

void stop(const unique_timer& t) {
    stop_timer(t.get());
}

void start_once(const unique_timer& t) {
    start_timer(t.get(), 1);
}

void start_repeating(const unique_timer& t) {
    start_timer(t.get(), -1);
}

const char* band_name() {
    static std::string band;
    auto v = getsyscfg("GSM_BAND");
    band = set_and_not_empty(v) ? *v : "EGSM_DCS_MODE";
    return band.c_str();
}

// ---- states ----

const char* label(gsm_state s) {
    switch (s) {
        case gsm_state::init:
            return "GSM INIT STATE";
        case gsm_state::idle:
            return "GSM IDLE STATE";
        case gsm_state::dialing:
            return "GSM DIALING STATE";
        case gsm_state::pre_in_call:
            return "GSM PRE IN CALL STATE";
        case gsm_state::in_call:
            return "GSM IN CALL STATE";
    }
    return "";
}

// Enters a state; timeout_ms 0 means no time-out; event is what the state timer then posts.
void load(gsm_at_engine* e, gsm_state s, uint32_t timeout_ms, const char* event = "OnTimedOut") {
    stop(e->state_timer);
    e->state = s;
    e->state_name = label(s);
    e->timeout_event = event;
    if (timeout_ms > 0) {
        set_timer_interval(e->state_timer.get(), timeout_ms);
        start_once(e->state_timer);
    }
}

void load_idle(gsm_at_engine* e) {
    load(e, gsm_state::idle, 60000);
}

void on_state_timeout(void* arg) {
    auto* e = static_cast<gsm_at_engine*>(arg);
    std::string event = e->timeout_event;
    emit_event_to_gsm(e, event.c_str(), nullptr);
}

// Sets the module's line rate; the rate timer sets it again on every tick.
void send_rate(gsm_at_engine* e) {
    gsm_push_command(e, format("AT+IPR=%d", g_rate).c_str(), 1500);
    start_repeating(e->rate_timer);
}

void set_module(gsm_at_engine* e, const char* model) {
    std::string m = model ? model : "";
    setsyscfg("GSM_MODULE", m);
    if (!starts_with(m, "MTK")) return;
    gsm_push_command(e, "AT+ESIMS?", 1000);
    auto imei = getsyscfg("GSM_IMEI");
    // Only a real IMEI (15 digits) goes into the command, and not the one the module itself
    // reported (the reply is stored under the same key): written back, a module put in later
    // would take on the IMEI of the one before.
    if (imei && imei->size() == kImeiDigits &&
        imei->find_first_not_of("0123456789") == std::string::npos && *imei != e->module_imei)
        gsm_push_command(e, format("AT+EGMR=1,7,\"%s\"", imei->c_str()).c_str(), -1);
    gsm_push_command(e, "AT+EGMR=0,7", -1);
    gsm_push_command(e, "AT+ESLT=5,0", 1000);
    gsm_push_command(e, "AT+ESLT=4,50", 1000);
    load_idle(e);
}

void count_heartbeat(gsm_at_engine* e) {
    e->heartbeats += 1;
    if (e->heartbeats == 1 && !set_and_not_empty(getsyscfg("GSM_MODULE")))
        gsm_push_command(e, "AT+CGMM", -1);
    e->heartbeats %= kHeartbeatPeriod;
}

void end_call(gsm_at_engine* e) {
    stop(e->status_timer);
    e->call_status = -1;
    load_idle(e);
}

void drop_call(gsm_at_engine* e) {
    stop(e->status_timer);
    e->call_status = -1;
    gsm_push_command3(e, 1, -1);
    load_idle(e);
}

void answer(gsm_at_engine* e) {
    start_repeating(e->status_timer);
    gsm_push_command3(e, 0, -1);
    load(e, gsm_state::in_call, 2000, "GSMStatusCheck");
}

bool is(const char* event, const char* name) {
    return strcasecmp(event, name) == 0;
}

int init_state(gsm_at_engine* e, const char* ev, const char* arg) {
    if (is(ev, "GSMPWH")) {
        setsyscfg("GSM_MODULE", "");
        DEBUG_LOG(4, "GSM=%d power h", e->index + 1);
        stop(e->reboot_timer);
        e->owner->gpio_write(e->power_key_pin, 1);
        e->settings_sent = 0;
        e->registration = -1;
        load(e, gsm_state::init, 2500, "GSMPWL");
    } else if (is(ev, "GSMPWL") || is(ev, "GSMHeartBeat")) {
        DEBUG_LOG(4, "GSM=%d power l", e->index + 1);
        e->owner->gpio_write(e->power_key_pin, 0);
        send_rate(e);
        start_repeating(e->band_timer);
        stop(e->reboot_timer);
        e->call_status = -1;
        load_idle(e);
    } else if (is(ev, "GSMReboot")) {
        e->owner->gpio_write(e->power_pin, 1);
        load(e, gsm_state::init, 3000, "GSMPWH");
    } else if (is(ev, "ATCGMM")) {
        set_module(e, arg);
    } else {
        return -1;
    }
    return 0;
}

int idle_state(gsm_at_engine* e, const char* ev, const char* arg) {
    if (is(ev, "OnTimedOut") || is(ev, "GSMDiscnt")) {
        gsm_module_disconnect(e);
    } else if (is(ev, "GSMHeartBeat")) {
        count_heartbeat(e);
        load_idle(e);
    } else if (is(ev, "GSMInCall")) {
        load(e, gsm_state::pre_in_call, 0);
    } else if (is(ev, "GSMDial")) {
        start_repeating(e->status_timer);
        if (e->dial) e->dial(e, arg ? arg : "");
        gsm_push_command(e, "", -1);
        load(e, gsm_state::dialing, 1000, "GSMStatusCheck");
    } else if (is(ev, "ATCGMM")) {
        set_module(e, arg);
    } else {
        return -1;
    }
    return 0;
}

int dialing_state(gsm_at_engine* e, const char* ev, const char*) {
    if (is(ev, "GSMStatusCheck")) {
        if (e->call_status == 4)
            load(e, gsm_state::in_call, 2000, "GSMStatusCheck");
        else
            load(e, gsm_state::dialing, 1000, "GSMStatusCheck");
    } else if (is(ev, "GSMOutCall")) {
        drop_call(e);
    } else if (is(ev, "GSMDiscnt")) {
        gsm_module_disconnect(e);
    } else {
        return -1;
    }
    return 0;
}

int pre_in_call_state(gsm_at_engine* e, const char* ev, const char*) {
    if (is(ev, "GSMAnswer")) {
        answer(e);
    } else if (is(ev, "GSMReject")) {
        drop_call(e);
    } else if (is(ev, "GSMOutCall")) {
        end_call(e);
    } else if (is(ev, "GSMIdle")) {
        drop_call(e);
    } else if (is(ev, "GSMDiscnt")) {
        gsm_module_disconnect(e);
    } else {
        return -1;
    }
    return 0;
}

int in_call_state(gsm_at_engine* e, const char* ev, const char*) {
    if (is(ev, "GSMStatusCheck")) {
        if (e->call_status == 0) {
            e->owner->channel_event("GSMDropCall", nullptr);
            drop_call(e);
        } else {
            load(e, gsm_state::in_call, 2000, "GSMStatusCheck");
        }
    } else if (is(ev, "GSMOutCall") || is(ev, "GSMReject")) {
        drop_call(e);
    } else if (is(ev, "GSMAnswer")) {
        answer(e);
    } else if (is(ev, "GSMDiscnt")) {
        gsm_module_disconnect(e);
    } else {
        return -1;
    }
    return 0;
}

// ---- timers ----

void send_cmd(void* arg) {
    auto* e = static_cast<gsm_at_engine*>(arg);
    stop(e->send_timer);
    int next = kDefaultWait;
    if (!e->awaited_prefix && !e->queue.empty()) {
        at_cmd cmd = std::move(e->queue.front());
        e->queue.pop_front();
        if (cmd.terminator != 0)
            gsm_write2(e, cmd.text, cmd.terminator);
        else
            gsm_write(e, cmd.text);
        next = cmd.wait;
        if (cmd.awaited) {
            e->awaited_prefix = cmd.awaited;
            e->awaited_command = cmd.text;
            if (e->echo_before_send) e->awaited_seen = 1;
            start_repeating(e->no_response_timer);
        }
        e->echo_before_send = 0;
    }
    set_timer_interval(e->send_timer.get(), static_cast<uint32_t>(next));
    start_once(e->send_timer);
}

void cmd_no_response(void* arg) {
    auto* e = static_cast<gsm_at_engine*>(arg);
    stop(e->no_response_timer);
    if (e->awaited_prefix && (starts_with_nocase(*e->awaited_prefix, "AT+CMGS") ||
                              starts_with_nocase(*e->awaited_prefix, "%CMGSS"))) {
        e->sms_tries = 0;
        e->awaited_seen = 0;
    }
    e->awaited_prefix.reset();
}

void apply_default_settings(gsm_at_engine* e) {
    if (e->settings_sent || e->registration != 1) return;
    e->settings_sent = 1;
    gsm_push_command(e, "AT+CSQ", 5000);
    gsm_push_command(e, "AT+CNMI=2,2,,1", 2000);
    gsm_push_command(e, "AT+CMGF=0", 3000);
    gsm_push_command(e, "AT+CLIP=1", -1);
    start_repeating(e->clir_timer);
    start_repeating(e->settings_timer);
}

void info_tick(void* arg) {
    auto* e = static_cast<gsm_at_engine*>(arg);
    e->poll_toggle ^= 1;
    apply_default_settings(e);
    if (e->queue.size() <= 1) gsm_push_command3(e, e->poll_toggle ? 4 : 5, -1);
    start_once(e->info_timer);
}

void status_tick(void* arg) {
    auto* e = static_cast<gsm_at_engine*>(arg);
    gsm_push_command3(e, 6, -1);
    start_repeating(e->status_timer);
}

void rate_tick(void* arg) {
    send_rate(static_cast<gsm_at_engine*>(arg));
}

void band_tick(void* arg) {
    auto* e = static_cast<gsm_at_engine*>(arg);
    auto model = getsyscfg("GSM_MODULE");
    if (!model) {
        stop(e->band_timer);
    } else if (model->empty()) {
        start_repeating(e->band_timer);
    } else if (starts_with(*model, "SIMCOM")) {
        gsm_push_command(e, format("AT+CBAND=\"%s\"", band_name()).c_str(), 2000);
        start_repeating(e->band_timer);
    } else {
        stop(e->band_timer);
    }
}

void clir_tick(void* arg) {
    auto* e = static_cast<gsm_at_engine*>(arg);
    stop(e->clir_timer);
    if (getsyscfg("CALLER_ANONYMOUS") == "1") {
        gsm_push_command(e, "AT+CLIR=1", 3000);
        gsm_push_command(e, "AT+CLIR?", 3000);
        set_timer_interval(e->clir_timer.get(), 30000);
        start_repeating(e->clir_timer);
    } else {
        gsm_push_command(e, "AT+CLIR=0", 3000);
    }
}

void settings_tick(void* arg) {
    auto* e = static_cast<gsm_at_engine*>(arg);
    stop(e->settings_timer);
    bool cops = false;
    if (!set_and_not_empty(getsyscfg("GSM_CUR_OPER"))) {
        gsm_push_command(e, "AT+COPS?", -1);
        cops = true;
    }
    if (set_and_not_empty(getsyscfg("GSM_SIM"))) {
        if (cops) start_repeating(e->settings_timer);
    } else {
        gsm_push_command(e, "AT+ESIMS?", 1000);
        start_repeating(e->settings_timer);
    }
}

void reboot_tick(void* arg) {
    auto* e = static_cast<gsm_at_engine*>(arg);
    DEBUG_LOG(4, "gsm%d reboot!", e->index + 1);
    stop(e->reboot_timer);
    gsm_module_disconnect(e);
}

void drop_awaited(gsm_at_engine* e) {
    e->awaited_prefix.reset();
    e->awaited_command.reset();
}

unique_timer make_timer(uint32_t ms, gsm_at_engine* e, timer_callback cb, const char* name) {
    return unique_timer(_create_timer(ms, e, cb, name));
}

}  // namespace

int gsm_rate() {
    return g_rate;
}

void gsm_set_rate(int rate) {
    g_rate = rate;
}

void gsm_set_debug(bool on) {
    g_debug = on;
}

bool gsm_debug() {
    return g_debug;
}

std::unique_ptr<gsm_at_engine> gsm_init(gsm_at_port* port, int index) {
    std::unique_ptr<gsm_at_engine> e(new (std::nothrow) gsm_at_engine);
    if (!e) {
        DEBUG_LOG(1, "SYS ERROR: %m");
        return nullptr;
    }
    gsm_at_engine* p = e.get();
    p->owner = port;
    p->index = index;
    p->dial = gsm_atd;
    p->dtmf = gsm_vts;
    p->sms = send_sms_pdu;
    p->state_timer = make_timer(0, p, on_state_timeout, "gsm state");
    p->power_pin = pin_setting("GSM_POWER", 15);
    port->gpio_write(p->power_pin, 1);
    p->power_key_pin = pin_setting("GSM_PW", 5);
    port->gpio_write(p->power_key_pin, 0);
    p->reboot_timer = make_timer(480000, p, reboot_tick, "gsm reboot");
    p->info_timer = make_timer(5000, p, info_tick, "gsm info");
    p->send_timer = make_timer(1000, p, send_cmd, "gsm send");
    p->no_response_timer = make_timer(55000, p, cmd_no_response, "gsm no response");
    p->status_timer = make_timer(1500, p, status_tick, "gsm status");
    p->rate_timer = make_timer(10000, p, rate_tick, "gsm rate");
    p->band_timer = make_timer(10000, p, band_tick, "gsm band");
    p->clir_timer = make_timer(40000, p, clir_tick, "gsm clir");
    p->settings_timer = make_timer(50000, p, settings_tick, "gsm settings");
    for (const unique_timer* t :
         {&p->state_timer, &p->reboot_timer, &p->info_timer, &p->send_timer, &p->no_response_timer,
          &p->status_timer, &p->rate_timer, &p->band_timer, &p->clir_timer, &p->settings_timer}) {
        if (!*t) {
            DEBUG_LOG(1, "SYS ERROR: %m");
            return nullptr;
        }
    }
    start_once(p->info_timer);
    start_repeating(p->send_timer);
    send_rate(p);
    setsyscfg("GSM_MODULE", "");
    gsm_push_command3(p, 3, 1000);
    p->registration = -1;
    start_repeating(p->band_timer);
    load(p, gsm_state::init, 5000, "GSMPWH");
    return e;
}

int emit_event_to_gsm(gsm_at_engine* e, const char* event, const char* arg) {
    if (e == nullptr || event == nullptr) return -1;
    switch (e->state) {
        case gsm_state::init:
            return init_state(e, event, arg);
        case gsm_state::idle:
            return idle_state(e, event, arg);
        case gsm_state::dialing:
            return dialing_state(e, event, arg);
        case gsm_state::pre_in_call:
            return pre_in_call_state(e, event, arg);
        case gsm_state::in_call:
            return in_call_state(e, event, arg);
    }
    return -1;
}

const char* getcmd(const gsm_at_engine*, int index) {
    if (index < 0 || index >= static_cast<int>(std::size(kAtTable))) return nullptr;
    return kAtTable[index];
}

void gsm_push_command(gsm_at_engine* e, const char* text, int wait) {
    gsm_push_command2(e, text, wait, nullptr, 0);
}

void gsm_push_command2(gsm_at_engine* e, const char* text, int wait, const char* awaited,
                       char terminator) {
    if (e == nullptr || text == nullptr) return;
    at_cmd cmd;
    cmd.text = text;
    cmd.wait = wait < 0 ? kDefaultWait : wait;
    if (awaited) cmd.awaited = awaited;
    cmd.terminator = terminator;
    e->queue.push_back(std::move(cmd));
}

void gsm_push_command3(gsm_at_engine* e, int index, int wait) {
    gsm_push_command(e, getcmd(e, index), wait);
}

void gsm_atd(gsm_at_engine* e, const char* number) {
    gsm_push_command(e, format("ATD%s;", number ? number : "").c_str(), 1000);
}

void gsm_vts(gsm_at_engine* e, char key) {
    gsm_push_command(e, format("AT+VTS=%c", key).c_str(), 500);
}

void cdma_atd(gsm_at_engine* e, const char* number) {
    gsm_push_command(e, format("AT+CDV%s", number ? number : "").c_str(), 1000);
}

int send_sms_cdma(gsm_at_engine* e, const char* number, const char* text) {
    if (number == nullptr || text == nullptr) return -1;
    while (*number == ' ') ++number;
    gsm_push_command2(e, format("AT%%CMGS=\"%s\"", number).c_str(), 500, nullptr, '\r');
    gsm_push_command2(e, text, -1, "%CMGSS", kCtrlZ);
    return 0;
}

int send_sms_pdu(gsm_at_engine* e, const char* number, const char* text) {
    if (e == nullptr || number == nullptr || text == nullptr || !*number || !*text) return -1;
    auto pdu = pdu_encode(text, number, PDU_MODE_UTF8);
    if (pdu.empty()) return -1;
    int length = static_cast<int>(pdu.size()) - 1;
    gsm_push_command2(e, format("AT+CMGS=%d", length).c_str(), 500, nullptr, '\r');
    e->sms_length = length;
    gsm_push_command2(e, pdu_hex(pdu).c_str(), -1, "AT+CMGS", kCtrlZ);
    e->sms_tries = 3;
    return 0;
}

void gsm_write(gsm_at_engine* e, std::string_view text) {
    if (text.empty()) return;
    text = text.substr(0, kMaxCrLfText);
    if (g_debug) DEBUG_LOG(4, "%.*s", static_cast<int>(text.size()), text.data());
    std::string out(text);
    out += "\r\n";
    e->owner->serial_write(out);
}

void gsm_write2(gsm_at_engine* e, std::string_view text, char byte) {
    if (text.empty()) return;
    text = text.substr(0, kMaxByteText);
    if (g_debug)
        DEBUG_LOG(4, "channel%d %.*s", e->index + 1, static_cast<int>(text.size()), text.data());
    std::string out(text);
    out += byte;
    e->owner->serial_write(out);
}

void gsm_on_init(gsm_at_engine* e) {
    e->settings_sent = 0;
    e->registration = -1;
    send_rate(e);
    load(e, gsm_state::init, 30000);
}

void gsm_module_disconnect(gsm_at_engine* e) {
    setsyscfg("GSM_STATUS", "LOGOUT");
    e->registration = -1;
    e->settings_sent = 0;
    stop(e->reboot_timer);
    e->owner->gpio_write(e->power_pin, 0);
    load(e, gsm_state::init, 5000, "GSMReboot");
}

void gsm_registration(gsm_at_engine* e, long n) {
    if (n == 1 || n == 5) {
        stop(e->reboot_timer);
        gsm_mark_registered(e);
        return;
    }
    if (e->registration != 0) {
        e->registration = 0;
        setsyscfg("GSM_STATUS", "LOGOUT");
        if (e->sim_inserted) start_repeating(e->reboot_timer);
    }
}

void gsm_mark_registered(gsm_at_engine* e) {
    if (e->registration == 1) return;
    setsyscfg("GSM_STATUS", "LOGIN");
    e->registration = 1;
}

void gsm_module_imei(gsm_at_engine* e, std::string_view imei) {
    e->module_imei = imei;
}

void gsm_early_echo(gsm_at_engine* e, std::string_view line) {
    if (e->awaited_prefix || e->queue.empty() || !e->queue.front().awaited) return;
    if (starts_with_nocase(line, *e->queue.front().awaited)) e->echo_before_send = 1;
}

void gsm_awaited_reply(gsm_at_engine* e, std::string_view line) {
    if (!e->awaited_prefix) return;
    if (e->awaited_seen != 1) {
        if (starts_with_nocase(line, *e->awaited_prefix)) {
            if (starts_with_nocase(*e->awaited_prefix, "%CMGSS")) drop_awaited(e);
            e->awaited_seen = 1;
        }
        return;
    }
    if (!starts_with(*e->awaited_prefix, "AT+CMGS")) return;
    if (starts_with(line, "OK")) {
        drop_awaited(e);
        e->sms_tries = 0;
        e->awaited_seen = 0;
        stop(e->no_response_timer);
    } else if (starts_with(line, "ERROR")) {
        if (e->awaited_command) {
            e->sms_tries -= 1;
            if (e->sms_tries > 0) {
                std::string prefix = *e->awaited_prefix;
                gsm_push_command2(e, format("AT+CMGS=%d", e->sms_length).c_str(), 500, nullptr,
                                  '\r');
                gsm_push_command2(e, e->awaited_command->c_str(), -1, prefix.c_str(), kCtrlZ);
            }
        }
        e->awaited_seen = 0;
        drop_awaited(e);
        stop(e->no_response_timer);
    }
}
