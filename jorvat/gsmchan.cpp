#include "jorvat/gsmchan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "framework/log.h"
#include "framework/sockreg.h"
#include "jorvat/gpio.h"
#include "jorvat/group.h"
#include "jorvat/led.h"
#include "jorvat/qdclient.h"
#include "jorvat/serial.h"
#include "jorvat/socklink.h"
#include "platform/syscfg/syscfg.h"
#include "platform/vpdsp/vpdsp.h"

namespace {
constexpr uint32_t kActiveMs = 60000;
constexpr uint32_t kBusyMs = 30000;
constexpr int32_t kPasswordS = 15;
constexpr int32_t kAuthFailS = 2;
constexpr int32_t kHangUpKeysMs = 500;  // "**" within this from a radio ends an outgoing call
constexpr int kFirstPromptMs = 1200;
constexpr int kRepeatPromptMs = 500;
constexpr int kWrongPasswordsMax = 5;
constexpr int kFailedReadsMax = 130;
constexpr int kChannelMax = 31;
constexpr unsigned kDspFlagged = 0x1000;

gsm_module* g_instance = nullptr;

gsm_module* as_gsm(ata_state_machine* o) {
    return static_cast<gsm_module*>(o);
}
const char* text_of(void* arg) {
    return arg != nullptr ? static_cast<const char*>(arg) : "";
}
void qd(gsm_module* m, const char* command) {
    emit_event_to_qd(m->qd_link, command);
}
void to_group(gsm_module* m, const char* event, const char* arg) {
    emit_event_to_group(m->group, m->group_slot, event, const_cast<char*>(arg));
}

// A password setting, read at each use; nothing when unset or empty (at most 31 characters).
std::optional<std::string> password_setting(const char* key) {
    auto v = getsyscfg(key);
    if (!v || v->empty()) return std::nullopt;
    if (v->size() > 31) v->resize(31);
    return v;
}

// GSM_CHANNEL as a DSP channel number: 2 when unset or empty, -1 when it is no channel.
int gsm_channel() {
    auto v = getsyscfg("GSM_CHANNEL");
    if (!v || v->empty()) return 2;
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(v->c_str(), &end, 10);
    if (errno != 0 || end == v->c_str() || *end != 0 || n < 0 || n > kChannelMax) {
        DEBUG_LOG(1, "GSM_CHANNEL %s: not a DSP channel (0-%d)", v->c_str(), kChannelMax);
        return -1;
    }
    return static_cast<int>(n);
}

int32_t on_incoming(ata_state_machine* o, const char*, void*);
int32_t on_idle_radio_key(ata_state_machine* o, const char*, void*);
int32_t on_out_password_key(ata_state_machine* o, const char*, void*);
int32_t on_out_password_pound(ata_state_machine* o, const char*, void*);
int32_t on_dial_key(ata_state_machine* o, const char*, void*);
int32_t on_dial_pound(ata_state_machine* o, const char*, void*);
int32_t on_dial_entry_timed_out(ata_state_machine* o, const char*, void*);
int32_t on_dial_entry_ptt(ata_state_machine* o, const char*, void*);
int32_t on_in_password_key(ata_state_machine* o, const char*, void*);
int32_t on_in_password_pound(ata_state_machine* o, const char*, void*);
int32_t on_hang_up(ata_state_machine* o, const char*, void*);
int32_t on_drop_quiet(ata_state_machine* o, const char*, void*);
int32_t on_party_key(ata_state_machine* o, const char*, void*);
int32_t on_radio_ptt(ata_state_machine* o, const char*, void*);
int32_t on_party_ptt(ata_state_machine* o, const char*, void*);
int32_t on_active_timed_out(ata_state_machine* o, const char*, void*);
int32_t on_out_talk_radio_key(ata_state_machine* o, const char*, void*);
int32_t on_out_talk_timed_out(ata_state_machine* o, const char*, void*);
int32_t on_out_talk_party_key(ata_state_machine* o, const char*, void*);
int32_t on_ringback(ata_state_machine* o, const char*, void*);
int32_t on_in_calling(ata_state_machine* o, const char*, void*);
int32_t on_busy(ata_state_machine* o, const char*, void*);

const ata_event_entry idle_state[] = {{"GSMIncoming", on_incoming},
                                      {"PTTDTMFKeyPress", on_idle_radio_key},
                                      {"PTTStarKeyPress", on_idle_radio_key},
                                      {nullptr, nullptr}};
const ata_event_entry out_password_state[] = {{"PTTDTMFKeyPress", on_out_password_key},
                                              {"PTTStarKeyPress", on_out_password_key},
                                              {"PTTPoundKeyPress", on_out_password_pound},
                                              {"OnTimedOut", on_dial_entry_timed_out},
                                              {"PTTOut", on_dial_entry_ptt},
                                              {nullptr, nullptr}};
const ata_event_entry dial_number_state[] = {
    {"PTTDTMFKeyPress", on_dial_key},    {"PTTStarKeyPress", on_dial_key},
    {"PTTPoundKeyPress", on_dial_pound}, {"OnTimedOut", on_dial_entry_timed_out},
    {"PTTOut", on_dial_entry_ptt},       {nullptr, nullptr}};
const ata_event_entry in_password_state[] = {{"DTMFKeyPress", on_in_password_key},
                                             {"StarKeyPress", on_in_password_key},
                                             {"PoundKeyPress", on_in_password_pound},
                                             {"OnTimedOut", on_hang_up},
                                             {"GSMDropCall", on_hang_up},
                                             {"AuthFail", on_hang_up},
                                             {nullptr, nullptr}};
const ata_event_entry incoming_quiet_state[] = {{"GSMDropCall", on_drop_quiet},
                                                {"StarKeyPress", on_party_key},
                                                {"PoundKeyPress", on_party_key},
                                                {"DTMFKeyPress", on_party_key},
                                                {"PTTOut", on_radio_ptt},
                                                {"PTTIn", on_party_ptt},
                                                {nullptr, nullptr}};
const ata_event_entry incoming_talk_state[] = {{"GSMDropCall", on_hang_up},
                                               {"PTTOut", on_radio_ptt},
                                               {"ActiveTimedOut", on_active_timed_out},
                                               {nullptr, nullptr}};
const ata_event_entry outgoing_talk_state[] = {{"GSMDropCall", on_hang_up},
                                               {"PTTOut", on_radio_ptt},
                                               {"PTTDTMFKeyPress", on_out_talk_radio_key},
                                               {"PTTStarKeyPress", on_out_talk_radio_key},
                                               {"PTTPoundKeyPress", on_out_talk_radio_key},
                                               {"OnTimedOut", on_out_talk_timed_out},
                                               {"DTMFKeyPress", on_out_talk_party_key},
                                               {"ActiveTimedOut", on_active_timed_out},
                                               {"GSMRingback", on_ringback},
                                               {"GSMInCalling", on_in_calling},
                                               {"GSMBusy", on_busy},
                                               {nullptr, nullptr}};
const ata_event_entry outgoing_quiet_state[] = {{"GSMDropCall", on_drop_quiet},
                                                {"PTTOut", on_radio_ptt},
                                                {"PTTIn", on_party_ptt},
                                                {"StarKeyPress", on_party_key},
                                                {"PoundKeyPress", on_party_key},
                                                {"DTMFKeyPress", on_party_key},
                                                {"GSMRingback", on_ringback},
                                                {"GSMInCalling", on_in_calling},
                                                {"GSMBusy", on_busy},
                                                {nullptr, nullptr}};

constexpr const char* kState = "GSM MODULE STATE";
constexpr const char* kPasswordPrompt = "/usr/au/passwd";
constexpr const char* kWrongPasswordPrompt = "/usr/au/wrong_pw";
constexpr uint32_t kToneBase = 0x80000000u;

void load_idle(gsm_module* m) {
    m->outgoing = false;
    _ata_load_state(m, "GSM MODULE IDLE STATE", idle_state, 0, 1);
}

// The VAD flag of the call in progress.
bool call_vad(const gsm_module* m) {
    return m->outgoing ? m->vad_outgoing != 0 : m->vad_incoming != 0;
}

void load_talk(gsm_module* m) {
    _ata_load_state(m, kState, m->outgoing ? outgoing_talk_state : incoming_talk_state, 0, 1);
}

void load_quiet(gsm_module* m) {
    _ata_load_state(m, kState, m->outgoing ? outgoing_quiet_state : incoming_quiet_state, 0, 1);
}

// Two tones on the DSP: the tone set's start, then tone n of it.
void tones(gsm_module* m, uint32_t n) {
    gen_tone(&m->player, kToneBase);
    gen_tone(&m->player, kToneBase + n);
}

void radio_talks(gsm_module* m) {
    start_timer(m->active_timer.get(), 1);
    qd(m, "opt=WRITE");
    load_talk(m);
}

void radio_stops(gsm_module* m, bool timed_out) {
    if (!timed_out) stop_timer(m->active_timer.get());
    qd(m, "opt=PAUSE");
    if (call_vad(m)) qd(m, "opt=VADDETECT");
    load_quiet(m);
}

void party_talks(gsm_module* m, bool talking) {
    m->ptt_in = talking ? 1 : 0;
    if (talking) {
        qd(m, "opt=READ");
    } else {
        qd(m, "opt=PAUSE");
        if (call_vad(m)) qd(m, "opt=VADDETECT");
    }
    to_group(m, "PTTOut", talking ? "ACTIVE" : "INACTIVE");
    setsyscfg("GSM_PTT_IN_STATE", talking ? "ACTIVE" : "INACTIVE");
}

void connect_call(gsm_module* m) {
    m->wrong_passwords = 0;
    tones(m, 4);
    dtmf_detect_close(m->detector);
    if (find_obj_with_ptt_in_active(m->group, m->group_slot)) {
        radio_talks(m);
    } else {
        stop_timer(m->active_timer.get());
        qd(m, m->vad_incoming ? "opt=VADDETECT" : "opt=PAUSE");
        load_quiet(m);
    }
}

void stop_to_idle(gsm_module* m) {
    qd(m, "opt=STOP");
    load_idle(m);
}

void dial_out(gsm_module* m) {
    if (m->digits.empty()) {
        stop_to_idle(m);
        return;
    }
    std::string number = m->digits;
    DEBUG_LOG(4, "dialout: %s", number.c_str());
    m->dialling_radio = find_ptt_in_active(m->group);
    if (m->dialling_radio != nullptr) {
        ata_emit_event(m->dialling_radio, "GSMDialed", number.data());
        start_timer(m->busy_timer.get(), 1);
    }
    emit_event_to_gsm(m->engine.get(), "GSMDial", number.c_str());
    m->outgoing = true;
    if (find_obj_with_ptt_in_active(m->group, m->group_slot)) {
        radio_talks(m);
    } else {
        stop_timer(m->active_timer.get());
        qd(m, "opt=PAUSE");
        if (m->vad_outgoing) qd(m, "opt=VADDETECT");
        load_quiet(m);
    }
}

int32_t on_incoming(ata_state_machine* o, const char*, void*) {
    gsm_module* m = as_gsm(o);
    m->led_event("HookUp");
    emit_event_to_gsm(m->engine.get(), "GSMAnswer", nullptr);
    m->ring_seen = 0;
    m->wrong_passwords = 0;
    m->outgoing = false;
    if (gsm_in_auth_passwd()) {
        dtmf_detect_open(m->detector);
        ivr(&m->player, kPasswordPrompt, 0, kFirstPromptMs);
        _ata_load_state(m, kState, in_password_state, kPasswordS, 1);
    } else {
        connect_call(m);
    }
    return 0;
}

int32_t on_idle_radio_key(ata_state_machine* o, const char*, void* arg) {
    gsm_module* m = as_gsm(o);
    if (!gsm_out_auth_passwd()) return 0;
    ata_collect_key(m, text_of(arg));
    _ata_load_state(m, kState, out_password_state, kPasswordS, 0);
    return 0;
}

int32_t on_out_password_key(ata_state_machine* o, const char*, void* arg) {
    gsm_module* m = as_gsm(o);
    ata_collect_key(m, text_of(arg));
    _ata_load_state(m, kState, out_password_state, kPasswordS, 0);
    return 0;
}

int32_t on_out_password_pound(ata_state_machine* o, const char*, void*) {
    gsm_module* m = as_gsm(o);
    DEBUG_LOG(4, "Pound key pressing");
    auto password = gsm_out_auth_passwd();
    if (password && m->digits == *password) {
        _ata_load_state(m, kState, dial_number_state, 0, 1);
    } else {
        stop_to_idle(m);
    }
    return 0;
}

int32_t on_dial_key(ata_state_machine* o, const char*, void* arg) {
    gsm_module* m = as_gsm(o);
    ata_collect_key(m, text_of(arg));
    DEBUG_LOG(4, "dialing: %s", m->digits.c_str());
    _ata_load_state(m, kState, dial_number_state, kPasswordS, 0);
    return 0;
}

int32_t on_dial_pound(ata_state_machine* o, const char*, void*) {
    dial_out(as_gsm(o));
    return 0;
}

int32_t on_dial_entry_timed_out(ata_state_machine* o, const char*, void*) {
    stop_to_idle(as_gsm(o));
    return 0;
}

int32_t on_dial_entry_ptt(ata_state_machine* o, const char*, void* arg) {
    gsm_module* m = as_gsm(o);
    if (std::string_view(text_of(arg)) == "INACTIVE") {
        stop_to_idle(m);
    } else {
        qd(m, "opt=PAUSE");
    }
    return 0;
}

int32_t on_in_password_key(ata_state_machine* o, const char*, void* arg) {
    gsm_module* m = as_gsm(o);
    dsp_stop_music(&m->player);
    if (!gsm_in_auth_passwd()) {
        connect_call(m);
        return 0;
    }
    ata_collect_key(m, text_of(arg));
    handle_star_cmd(m->dsp_channel, m->digits.c_str());
    _ata_load_state(m, kState, in_password_state, kPasswordS, 0);
    return 0;
}

int32_t on_in_password_pound(ata_state_machine* o, const char*, void*) {
    gsm_module* m = as_gsm(o);
    dsp_stop_music(&m->player);
    auto password = gsm_in_auth_passwd();
    if (password && m->digits != *password) {
        if (++m->wrong_passwords < kWrongPasswordsMax) {
            ivr(&m->player, kPasswordPrompt, 0, kRepeatPromptMs);
            _ata_load_state(m, kState, in_password_state, kPasswordS, 1);
        } else {
            m->wrong_passwords = 0;
            dtmf_detect_close(m->detector);
            ivr(&m->player, kWrongPasswordPrompt, 0, kRepeatPromptMs);
            _ata_load_state(m, kState, in_password_state, kAuthFailS, 1, "AuthFail");
        }
        return 0;
    }
    connect_call(m);
    return 0;
}

int32_t on_hang_up(ata_state_machine* o, const char*, void*) {
    gsm_module* m = as_gsm(o);
    stop_timer(m->active_timer.get());
    m->ptt_in = 0;
    m->led_event("HookDown");
    qd(m, "opt=STOP");
    emit_event_to_gsm(m->engine.get(), "GSMOutCall", nullptr);
    stop_timer(m->busy_timer.get());
    // A call that ends during the password keeps no voice line open for the detector, and a
    // prompt scheduled for it is not played after it.
    dtmf_detect_close(m->detector);
    dsp_stop_music(&m->player);
    if (m->dialling_radio != nullptr) ata_emit_event(m->dialling_radio, "GSMDrop", nullptr);
    m->dialling_radio = nullptr;
    load_idle(m);
    return 0;
}

int32_t on_drop_quiet(ata_state_machine* o, const char* event, void* arg) {
    to_group(as_gsm(o), "PTTOut", "INACTIVE");
    return on_hang_up(o, event, arg);
}

int32_t on_party_key(ata_state_machine* o, const char*, void* arg) {
    gsm_module* m = as_gsm(o);
    const char* key = text_of(arg);
    if (*key != '*' && *key != '#') return 0;
    tones(m, 6);
    party_talks(m, *key == '*');
    return 0;
}

int32_t on_radio_ptt(ata_state_machine* o, const char*, void* arg) {
    gsm_module* m = as_gsm(o);
    std::string state = text_of(arg);
    if (state == "ACTIVE") {
        radio_talks(m);
    } else {
        radio_stops(m, false);
    }
    setsyscfg("GSM_PTT_OUT_STATE", state);
    return 0;
}

int32_t on_party_ptt(ata_state_machine* o, const char*, void* arg) {
    party_talks(as_gsm(o), std::string_view(text_of(arg)) == "ACTIVE");
    return 0;
}

int32_t on_active_timed_out(ata_state_machine* o, const char*, void*) {
    radio_stops(as_gsm(o), true);
    setsyscfg("GSM_PTT_OUT_STATE", "INACTIVE");
    return 0;
}

int32_t on_out_talk_radio_key(ata_state_machine* o, const char*, void* arg) {
    gsm_module* m = as_gsm(o);
    ata_collect_key(m, text_of(arg));
    _ata_load_state(m, kState, outgoing_talk_state, kHangUpKeysMs | ATA_MS, 0);
    return 0;
}

int32_t on_out_talk_timed_out(ata_state_machine* o, const char* event, void* arg) {
    gsm_module* m = as_gsm(o);
    if (m->digits == "**") return on_hang_up(o, event, arg);
    _ata_load_state(m, kState, outgoing_talk_state, 0, 1);
    return 0;
}

int32_t on_out_talk_party_key(ata_state_machine* o, const char*, void* arg) {
    if (*text_of(arg) == '*') tones(as_gsm(o), 7);
    return 0;
}

int32_t on_ringback(ata_state_machine* o, const char*, void*) {
    gsm_module* m = as_gsm(o);
    stop_timer(m->busy_timer.get());
    if (m->dialling_radio != nullptr) ata_emit_event(m->dialling_radio, "GSMRingback", nullptr);
    return 0;
}

int32_t on_in_calling(ata_state_machine* o, const char*, void*) {
    gsm_module* m = as_gsm(o);
    stop_timer(m->busy_timer.get());
    if (m->dialling_radio != nullptr) ata_emit_event(m->dialling_radio, "GSMConnected", nullptr);
    return 0;
}

int32_t on_busy(ata_state_machine* o, const char*, void*) {
    gsm_module* m = as_gsm(o);
    if (m->dialling_radio != nullptr) ata_emit_event(m->dialling_radio, "GSMBusy", nullptr);
    return 0;
}

void active_timed_out(void* arg) {
    ata_emit_event(static_cast<gsm_module*>(arg), "ActiveTimedOut", nullptr);
}
void busy_timed_out(void* arg) {
    ata_emit_event(static_cast<gsm_module*>(arg), "GSMBusy", nullptr);
}

// Reader of the DSP channel's control device: DTMF reports become the channel's keys.
void gsm_module_callback(void* arg, int events, int fd) {
    auto* m = static_cast<gsm_module*>(arg);
    if (!(events & SOCK_EV_READ)) return;
    uint8_t buf[128];
    ssize_t n = vpdsp_read(fd, buf, sizeof(buf));
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        if (++m->failed_reads >= kFailedReadsMax) {
            DEBUG_LOG(1, "GSM DSP control reads failed %d times", m->failed_reads);
            std::exit(-1);
        }
        return;
    }
    m->failed_reads = 0;
    if (n < 2) return;
    unsigned first = buf[0] | (buf[1] << 8);
    // While the software detector listens, the DSP's own flagged key reports are not taken.
    if (buf[0] == 0xEA && (first & kDspFlagged) && m->detector.running) return;
    if (buf[0] == 0xEA && n >= 8) {
        // The value is the key, and the caller's keys are the password: it stays out of the log.
        DEBUG_LOG(4, "dtmf detected");
        gsm_module_processKey(m, buf[6]);
    } else {
        DEBUG_LOG(4, "receive dsp msg: %x", first);
    }
}
}  // namespace

void gsm_module::serial_write(std::string_view bytes) {
    if (serial == nullptr || serial->fd < 0 || bytes.empty()) return;
    (void)!write(serial->fd, bytes.data(), bytes.size());
}

void gsm_module::gpio_write(int pin, int level) {
    write_gpio(dsp_fd, pin, level);
}

void gsm_module::channel_event(const char* event, const char* arg) {
    if (completed) ata_emit_event(this, event, const_cast<char*>(arg));
}

void gsm_module::dtmf_encode_detect(int on) {
    ::dtmf_encode_detect(dsp_fd, on);
}

void gsm_module::dtmf_key(int code) {
    gsm_module_processKey(this, code);
}

std::optional<std::string> gsm_in_auth_passwd() {
    return password_setting("GSM_IN_AUTH");
}

std::optional<std::string> gsm_out_auth_passwd() {
    return password_setting("GSM_OUT_AUTH");
}

void gsm_module::led_event(const char* event) {
    if (led_obj != nullptr) ata_emit_event(led_obj, event, nullptr);
}

void gsm_module_processKey(gsm_module* m, int code) {
    static const char* const digits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    if (code >= 0 && code <= 9) {
        m->channel_event("DTMFKeyPress", digits[code]);
    } else if (code == 10) {
        m->channel_event("StarKeyPress", "*");
    } else if (code == 11) {
        m->channel_event("PoundKeyPress", "#");
    }
}

int gsm_module_register_group(gsm_module* m) {
    long n = store_number(getsyscfg("GSM_GROUP"), GROUP_NONE);
    if (n < 0 || n >= GROUP_COUNT) {
        DEBUG_LOG(2, "GSM_GROUP %ld: no group, %d taken", n, GROUP_NONE);
        n = GROUP_NONE;
    }
    m->group = get_group_by_id(static_cast<int>(n));
    if (register_obj(m->group, m, MEMBER_GSM) < 0) m->group = nullptr;
    return static_cast<int>(n);
}

void vad_setting(gsm_module* m) {
    bool on = getsyscfg("VAD_ENABLE") == "1" && (m->codec == "alaw" || m->codec == "ulaw");
    m->vad_incoming = on && getsyscfg("VAD_INCOMING") == "1" ? 1 : 0;
    m->vad_outgoing = on && getsyscfg("VAD_OUTGOING") == "1" ? 1 : 0;
}

gsm_module* gsm_module_instance() {
    return g_instance;
}

gsm_module* gsm_module_create(int identifier) {
    auto gsm = getsyscfg("GSM");
    if (!gsm || gsm->empty()) return nullptr;
    int channel = gsm_channel();
    if (channel < 0) return nullptr;
    DEBUG_LOG(4, "!!! gsm_module create: %d!!!!", channel);
    auto* m = new (std::nothrow) gsm_module;
    if (m == nullptr) {
        DEBUG_LOG(1, "SYS ERROR: %m");
        return nullptr;
    }
    std::string path = vpdsp_ctl_path(channel);
    m->dsp_fd = vpdsp_open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (m->dsp_fd < 0) {
        DEBUG_LOG(4, "%s:%m", path.c_str());
        delete m;
        return nullptr;
    }
    register_sock(m->dsp_fd, SOCK_EV_READ, m, gsm_module_callback);
    m->index = 0;
    m->identifier = identifier;
    m->dsp_channel = channel;
    // From here on the object is never freed: its reader stays registered.
    register_audio(&m->player, channel);
    m->player.ctl_fd = m->dsp_fd;
    ::dtmf_encode_detect(m->dsp_fd, 1);
    dtmf_detect_init(m->detector, m, channel);
    if (serial_init(m) == nullptr) return nullptr;
    m->engine = gsm_init(m, 0);
    if (!m->engine) return nullptr;
    g_instance = m;
    auto led_pin = getsyscfg("GSM_LED");
    if (led_pin && !led_pin->empty()) {
        m->led_obj = create_led(static_cast<int>(store_number(led_pin, 0)), m->dsp_fd);
    }
    int group = gsm_module_register_group(m);
    if (group > 2 || m->group == nullptr) return nullptr;
    qd_grouping(m, group, "opt=STOP", "type=GSM", channel);
    vad_setting(m);
    m->active_timer.reset(create_timer(kActiveMs, m, active_timed_out));
    m->busy_timer.reset(create_timer(kBusyMs, m, busy_timed_out));
    ata_state_machine_init(m);
    load_idle(m);
    m->completed = true;
    return m;
}
