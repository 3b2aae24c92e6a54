/*
 * Runs each radio as an event-driven state machine with four tables: idle, transmitting, playing
 * prompts over the air, and receiving. ptt_create opens the control node, reads the settings,
 * joins the group and loads the idle table. From then on ptt_poller turns squelch levels into
 * "PTTIn" events, ptt_callback turns detected keys into group events, and "PTTOut" and GSM events
 * reach the handlers of the loaded table. Handlers switch the transmitter, LED and media unit and
 * load the next table. GSM progress is kept in the radio's indication field until the channel is
 * free to play it.
 */
#include "jorvat/radio.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string_view>

#include "framework/log.h"
#include "framework/sockreg.h"
#include "jorvat/gpio.h"
#include "jorvat/group.h"
#include "jorvat/led.h"
#include "jorvat/qdclient.h"
#include "jorvat/socklink.h"
#include "platform/vpdsp/vpdsp.h"

namespace {
std::vector<ptt*> g_radios;
// A good read on one radio also clears the failures counted on the others.
int g_failed_reads = 0;  // one count for all radio channels

constexpr const char* kLabel = "PTT STATE";
constexpr size_t kKeyMessageMin = 8;  // type, ..., the key code in bytes 6-7
constexpr uint8_t kMsgDtmf = 0xEA;

char ACTIVE[] = "ACTIVE";
char INACTIVE[] = "INACTIVE";

ptt* as_ptt(ata_state_machine* o) {
    return static_cast<ptt*>(o);
}
// Settings count radios from 1: index 0 uses the PTT1_ keys.
int key_number(const ptt* r) {
    return r->index + 1;
}
// Needs the exact text "ACTIVE"; null or other text counts as inactive.
bool is_active(const void* arg) {
    return arg != nullptr && std::string_view(static_cast<const char*>(arg)) == "ACTIVE";
}
void qd(ptt* r, const char* command) {
    emit_event_to_qd(r->qd_link, command);
}
void to_group(ptt* r, const char* event, char* arg) {
    emit_event_to_group(r->group, r->group_slot, event, arg);
}
void led_event(ptt* r, const char* event) {
    if (r->led_obj != nullptr) ata_emit_event(r->led_obj, event, nullptr);
}
// The stop level is the opposite of key_level: with key_level 1 it writes 1 to key and 0 to stop.
void transmit(ptt* r, bool on) {
    write_gpio(r->dsp_fd, r->out_pin, on ? r->key_level : (r->key_level == 0 ? 1 : 0));
}
void store_out_state(ptt* r, bool active) {
    set_syscfg(active ? "ACTIVE" : "INACTIVE", "PTT%d_OUT_STATE", key_number(r));
}

int32_t out_ptt_out(ata_state_machine*, const char*, void*);
int32_t on_ptt_in(ata_state_machine*, const char*, void*);
int32_t idle_dialed(ata_state_machine*, const char*, void*);
int32_t idle_drop(ata_state_machine*, const char*, void*);
int32_t idle_ringback(ata_state_machine*, const char*, void*);
int32_t idle_busy(ata_state_machine*, const char*, void*);
int32_t play_pending(ata_state_machine*, const char*, void*);
int32_t active_ptt_out(ata_state_machine*, const char*, void*);
int32_t active_timed_out(ata_state_machine*, const char*, void*);
int32_t note_dialed(ata_state_machine*, const char*, void*);
int32_t note_ringback(ata_state_machine*, const char*, void*);
int32_t note_connected(ata_state_machine*, const char*, void*);
int32_t note_busy(ata_state_machine*, const char*, void*);
int32_t active_drop(ata_state_machine*, const char*, void*);
int32_t ivr_timed_out(ata_state_machine*, const char*, void*);
int32_t ivr_play_digit(ata_state_machine*, const char*, void*);
int32_t receiving_ptt_out(ata_state_machine*, const char*, void*);
int32_t receiving_force(ata_state_machine*, const char*, void*);

const ata_event_entry ptt_out_inactive[] = {{"PTTOut", out_ptt_out},        {"PTTIn", on_ptt_in},
                                            {"GSMDialed", idle_dialed},     {"GSMDrop", idle_drop},
                                            {"GSMRingback", idle_ringback}, {"GSMBusy", idle_busy},
                                            {"Indication", play_pending},   {nullptr, nullptr}};
// There is no "PTTIn" entry here or in ptt_ivr: a squelch change during these states still updates
// ptt_in, which later handlers read, but has no handler of its own.
const ata_event_entry ptt_out_active[] = {
    {"PTTOut", active_ptt_out},       {"OnTimedOut", active_timed_out},
    {"GSMDialed", note_dialed},       {"GSMRingback", note_ringback},
    {"GSMConnected", note_connected}, {"GSMBusy", note_busy},
    {"GSMDrop", active_drop},         {nullptr, nullptr}};
const ata_event_entry ptt_ivr[] = {{"OnTimedOut", ivr_timed_out},  {"PlayDigit", ivr_play_digit},
                                   {"GSMRingback", note_ringback}, {"GSMConnected", note_connected},
                                   {"GSMDrop", active_drop},       {nullptr, nullptr}};
const ata_event_entry ptt_in_state[] = {{"PTTOut", receiving_ptt_out},
                                        {"PTTIn", on_ptt_in},
                                        {"ForcePTTOut", receiving_force},
                                        {nullptr, nullptr}};

// The default timeout of -1 is used where the radio is to stay idle until an event comes; callers
// with a pending indication pass a delay and the event to raise after it.
void load_idle(ptt* r, int32_t timeout = -1, const char* event = nullptr) {
    _ata_load_state(r, kLabel, ptt_out_inactive, timeout, 0, event);
}

// Also runs when "PTTOut" "ACTIVE" arrives while already transmitting; loading the table again
// then starts the talk limit afresh.
void keying(ptt* r) {
    transmit(r, true);
    led_event(r, "HookUp");
    store_out_state(r, true);
    _ata_load_state(r, kLabel, ptt_out_active, r->talk_limit, 0);
    qd(r, "opt=WRITE");
}

void releasing(ptt* r) {
    transmit(r, false);
    led_event(r, "HookDown");
    store_out_state(r, false);
    load_idle(r);
    qd(r, "opt=PAUSE");
}

// Keys the transmitter and plays the pending indication on the DSP channel, with the media unit
// stopped. The state lasts a fixed time rather than the length of the file, and "OnTimedOut" ends
// it.
void play_indication(ptt* r) {
    transmit(r, true);
    led_event(r, "HookUp");
    qd(r, "opt=STOP");
    int ind = r->indication;
    // The prompt starts 500 ms after keying, and that delay is part of the state's time: of 2
    // seconds, 1.5 are left for the file.
    if (const char* file = ptt_indication_file(ind)) ivr(&r->player, file, 0, 500);
    // Cleared once scheduled, so that ivr_timed_out finds a value here only if a new event came in
    // during playback.
    r->indication = PTT_IND_NONE;
    int32_t seconds = ind == PTT_IND_BUSY || ind == PTT_IND_CONNECTED ? 3 : 2;
    _ata_load_state(r, kLabel, ptt_ivr, seconds, 0);
}

// Holds one indication: a newer one replaces one not yet played. The number changes only with a
// dialled indication, so a later ringback leaves it ready for "PlayDigit".
void note(ptt* r, int indication, void* arg = nullptr) {
    r->indication = indication;
    if (indication == PTT_IND_DIALED)
        r->dialled = arg != nullptr ? std::string(static_cast<const char*>(arg)) : std::string();
}

int32_t out_ptt_out(ata_state_machine* o, const char*, void* arg) {
    if (is_active(arg))
        keying(as_ptt(o));
    else
        releasing(as_ptt(o));
    return 0;
}

// Decides by ptt_in and ignores the event's argument. A "PTTIn" posted from a voice-activity
// report therefore only repeats the current squelch state.
int32_t on_ptt_in(ata_state_machine* o, const char*, void*) {
    ptt* r = as_ptt(o);
    if (r->ptt_in == 0) {
        qd(r, "opt=PAUSE");
        to_group(r, "PTTOut", INACTIVE);
        if (r->indication != PTT_IND_NONE)
            load_idle(r, ATA_MS | 500, "Indication");
        else
            load_idle(r);
    } else {
        qd(r, "opt=READ");
        to_group(r, "PTTOut", ACTIVE);
        _ata_load_state(r, kLabel, ptt_in_state, -1, 0);
    }
    return 0;
}

int32_t idle_note(ata_state_machine* o, int indication, void* arg) {
    ptt* r = as_ptt(o);
    note(r, indication, arg);
    // While the squelch is open the indication stays stored, and on_ptt_in schedules it when the
    // squelch closes.
    if (r->ptt_in == 0) play_indication(r);
    return 0;
}
int32_t idle_dialed(ata_state_machine* o, const char*, void* arg) {
    return idle_note(o, PTT_IND_DIALED, arg);
}
int32_t idle_drop(ata_state_machine* o, const char*, void*) {
    return idle_note(o, PTT_IND_DROPPED, nullptr);
}
int32_t idle_ringback(ata_state_machine* o, const char*, void*) {
    return idle_note(o, PTT_IND_CONNECTING, nullptr);
}
int32_t idle_busy(ata_state_machine* o, const char*, void*) {
    return idle_note(o, PTT_IND_BUSY, nullptr);
}
int32_t play_pending(ata_state_machine* o, const char*, void*) {
    play_indication(as_ptt(o));
    return 0;
}

int32_t active_ptt_out(ata_state_machine* o, const char*, void* arg) {
    ptt* r = as_ptt(o);
    if (is_active(arg))
        keying(r);
    else if (r->indication == PTT_IND_NONE)
        releasing(r);
    else
        play_indication(r);
    return 0;
}
int32_t active_timed_out(ata_state_machine* o, const char*, void*) {
    // The talk limit unkeys even with an indication pending; that stays stored until a later
    // "PTTIn" with the squelch closed.
    releasing(as_ptt(o));
    return 0;
}
int32_t note_dialed(ata_state_machine* o, const char*, void* arg) {
    note(as_ptt(o), PTT_IND_DIALED, arg);
    return 0;
}
int32_t note_ringback(ata_state_machine* o, const char*, void*) {
    note(as_ptt(o), PTT_IND_CONNECTING);
    return 0;
}
int32_t note_connected(ata_state_machine* o, const char*, void*) {
    note(as_ptt(o), PTT_IND_CONNECTED);
    return 0;
}
int32_t note_busy(ata_state_machine* o, const char*, void*) {
    note(as_ptt(o), PTT_IND_BUSY);
    return 0;
}
int32_t active_drop(ata_state_machine* o, const char*, void*) {
    ptt* r = as_ptt(o);
    note(r, PTT_IND_DROPPED);
    qd(r, "opt=PAUSE");
    // The transmitter is not switched off for these 100 ms, as play_indication keys it again.
    load_idle(r, ATA_MS | 100, "Indication");
    return 0;
}

int32_t ivr_timed_out(ata_state_machine* o, const char*, void*) {
    ptt* r = as_ptt(o);
    // Something happened on the call during the prompt, so the next one follows without unkeying.
    if (r->indication != PTT_IND_NONE) {
        play_indication(r);
        return 0;
    }
    r->dialled.reset();
    dsp_stop_music(&r->player);
    transmit(r, false);
    led_event(r, "HookDown");
    load_idle(r);
    return 0;
}

// Speaks the dialled number and stays in the prompt state long enough for it. Any indication noted
// meanwhile is dropped first, so the timeout ends the transmission unless a newer one arrives.
int32_t ivr_play_digit(ata_state_machine* o, const char*, void*) {
    ptt* r = as_ptt(o);
    r->indication = PTT_IND_NONE;
    std::string number = r->dialled.value_or(std::string());
    dsp_play_digit(&r->player, number);
    // Allows 800 ms a digit: "12345" gets 4000 ms, an empty number 800 ms.
    int32_t ms = 800 * static_cast<int32_t>(number.empty() ? 1 : number.size());
    _ata_load_state(r, kLabel, ptt_ivr, ATA_MS | ms, 0);
    return 0;
}

int32_t receiving_ptt_out(ata_state_machine* o, const char* event, void* arg) {
    // A radio with PTTk_MASTER set to a nonzero number keeps receiving and ignores the group's
    // talk while its squelch is open.
    if (as_ptt(o)->master != 0) return 0;
    return out_ptt_out(o, event, arg);
}

// Switches from receiving to transmitting at once, unless the radio is a master. Unlike in
// "PTTOut", arg is a state machine, not text; it is told with "ForcePTTIn".
int32_t receiving_force(ata_state_machine* o, const char*, void* arg) {
    ptt* r = as_ptt(o);
    if (r->master != 0) return 0;
    transmit(r, true);
    led_event(r, "HookUp");
    store_out_state(r, true);
    // The unit was put in READ on entering the receiving state, so it is paused before it is set
    // to WRITE.
    qd(r, "opt=PAUSE");
    qd(r, "opt=WRITE");
    if (arg != nullptr) ata_emit_event(static_cast<ata_state_machine*>(arg), "ForcePTTIn", nullptr);
    _ata_load_state(r, kLabel, ptt_out_active, r->talk_limit, 0);
    return 0;
}

// A key that selects a level: 1 when it is "0" (read as a number), 0 when unset, empty or any
// other number.
int level_key(const char* format, int k) {
    auto v = get_syscfg(format, k);
    // atoi gives 0 for text that is no number, so such text also yields 1.
    return v && !v->empty() && std::atoi(v->c_str()) == 0 ? 1 : 0;
}

int number_key(const char* format, int k, int fallback) {
    auto v = get_syscfg(format, k);
    // The fallback serves only unset or empty keys; text without leading digits reads as 0.
    return v && !v->empty() ? std::atoi(v->c_str()) : fallback;
}

// PTTk_CHANNEL as a DSP channel number: 0 when unset or empty, -1 when it is no channel.
int radio_channel(int k) {
    auto v = get_syscfg("PTT%d_CHANNEL", k);
    if (!v || v->empty()) return 0;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value must be
    // removed first.
    errno = 0;
    long n = std::strtol(v->c_str(), &end, 10);
    // The whole text must be a number from 0 to 31: "7" passes, while "7x", "-1" and "32" are
    // refused.
    if (errno != 0 || end == v->c_str() || *end != 0 || n < 0 || n > PTT_CHANNEL_MAX) {
        DEBUG_LOG(1, "PTT%d_CHANNEL %s: not a DSP channel (0-%d)", k, v->c_str(), PTT_CHANNEL_MAX);
        return -1;
    }
    return static_cast<int>(n);
}
}  // namespace

const char* ptt_indication_file(int indication) {
    switch (indication) {
        case PTT_IND_DIALED:
            return "/usr/au/dialed";
        case PTT_IND_DROPPED:
            return "/usr/au/droped";
        case PTT_IND_CONNECTED:
            return "/usr/au/connected";
        case PTT_IND_CONNECTING:
            return "/usr/au/connecting";
        case PTT_IND_BUSY:
            return "/usr/au/busy";
    }
    return nullptr;
}

// Reads the pin settings, starts the squelch poll and makes sure the transmitter is off. index and
// dsp_fd must be set before the call, as the key names and the pin write depend on them.
void ptt_io_init(ptt* r) {
    int k = key_number(r);
    r->in_pin = number_key("PTT%d_IN", k, 0);
    r->in_active = level_key("PTT%d_IN_ACTIVE", k);
    r->out_pin = number_key("PTT%d_OUT", k, 0);
    r->key_level = level_key("PTT%d_OUT_ACTIVE", k);
    r->talk_limit = number_key("PTT%d_OUT_EXP", k, PTT_TALK_LIMIT_S);
    r->master = number_key("PTT%d_MASTER", k, 0);
    // 0xFF equals neither active level, so the first stable reading of 0 or 1 counts as a change
    // and gets reported.
    r->squelch_level = 0xFF;
    r->poll_timer.reset(create_timer(PTT_POLL_MS, r, ptt_poller));
    start_timer(r->poll_timer.get(), 0);
    transmit(r, false);
}

void ptt_status_led_create(ptt* r) {
    auto pin = get_syscfg("PTT%d_LED", key_number(r));
    // Without this setting led_obj stays null and led_event does nothing.
    if (!pin || pin->empty()) return;
    int n = static_cast<int>(store_number(pin, 0));
    // A pin on the DSP has to be configured there before the LED uses it; the low byte is the pin
    // number.
    if (n & GPIO_DSP_PIN) vpdsp_gpio_config(r->dsp_fd, n & 0xFF);
    r->led_obj = create_led(n, r->dsp_fd);
    led_event(r, "HookDown");
}

int ptt_register_group(ptt* r) {
    int n = number_key("PTT%d_GROUP", key_number(r), GROUP_NONE);
    r->group = get_group_by_id(n);
    r->group_number = n;
    register_obj(r->group, r, MEMBER_RADIO);
    return n;
}

// Debounces the squelch: a level counts when two polls in a row agree and it differs from the last
// reported one. After a reported 0, the readings 1, 0, 1, 1 give one change, at the last of them.
void ptt_poller(void* arg) {
    auto* r = static_cast<ptt*>(arg);
    int level = read_gpio(r->in_pin);
    // A failed read becomes 0xFF, which never matches in_active, so two failures in a row after a
    // valid level close the squelch.
    uint8_t reading = level < 0 ? 0xFF : static_cast<uint8_t>(level);
    if (reading == r->previous && reading != r->squelch_level) {
        r->squelch_level = reading;
        ptt_state_send(r);
    }
    r->previous = reading;
}

void ptt_state_send(ptt* r) {
    bool open = r->squelch_level == r->in_active;
    // Must be set before "PTTIn" is posted, because on_ptt_in reads it instead of the argument.
    r->ptt_in = open ? 1 : 0;
    led_event(r, open ? "HookUp" : "HookDown");
    ata_emit_event(r, "PTTIn", nullptr);
    DEBUG_LOG(4, "ptt%d state=%d", key_number(r), r->ptt_in);
    set_syscfg(open ? "ACTIVE" : "INACTIVE", "PTT%d_IN_STATE", key_number(r));
}

void ptt_callback(void* arg, int events, int fd) {
    auto* r = static_cast<ptt*>(arg);
    if (!(events & (SOCK_EV_READ | SOCK_EV_ERROR))) return;
    uint8_t buf[VPDSP_FRAME_SIZE];
    ssize_t n = vpdsp_read(fd, buf, sizeof(buf));
    // Nothing to read yet is normal on a non-blocking node and does not count as a failure.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        // End of file and real errors count together; the 130th in a row, over all radios, ends
        // the process.
        if (++g_failed_reads >= PTT_FAILED_READS_MAX) {
            DEBUG_LOG(1, "radio DSP control reads failed %d times", g_failed_reads);
            std::exit(-1);
        }
        return;
    }
    g_failed_reads = 0;
    if (!(events & SOCK_EV_READ) || buf[0] != kMsgDtmf) return;
    // Checked before buf[6] is used, so a short message cannot yield a key from unset bytes.
    if (static_cast<size_t>(n) < kKeyMessageMin) {
        DEBUG_LOG(2, "dtmf message of %zd bytes dropped", n);
        return;
    }
    // The key stays out of the log: it may be part of a password or a switch code.
    DEBUG_LOG(4, "dtmf detected");
    ptt_processKey(r, buf[6]);
}

void ptt_processKey(ptt* r, int code) {
    // Event arguments are plain char pointers, so the texts are writable arrays, static so that
    // they outlive the call. Code 5 sends "5".
    static char digits[10][2] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    static char star[] = "*";
    static char pound[] = "#";
    if (code < 0 || code > 11) return;
    if (code <= 9)
        to_group(r, "PTTDTMFKeyPress", digits[code]);
    else if (code == 10)
        to_group(r, "PTTStarKeyPress", star);
    else
        to_group(r, "PTTPoundKeyPress", pound);
}

// Builds a radio in dependency order: channel setting, control node, then the settings that need
// both index and descriptor, then the group, and last the state machine. Failures up to opening
// the node return null with nothing left allocated.
ptt* ptt_create(int index, int identifier) {
    int k = index + 1;
    int channel = radio_channel(k);
    if (channel < 0) return nullptr;
    DEBUG_LOG(4, "PTT%d(%d) create!", index, channel);
    auto* r = new (std::nothrow) ptt;
    if (r == nullptr) {
        DEBUG_LOG(1, "SYS ERROR: %m");
        return nullptr;
    }
    std::string path = vpdsp_ctl_path(channel);
    r->dsp_fd = vpdsp_open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (r->dsp_fd < 0) {
        DEBUG_LOG(4, "%s:%m", path.c_str());
        delete r;
        return nullptr;
    }
    // From here on the object is never freed: its reader stays registered.
    register_sock(r->dsp_fd, SOCK_EV_READ, r, ptt_callback);
    r->index = index;
    r->dsp_channel = channel;
    r->identifier = identifier;
    r->player.ctl_fd = r->dsp_fd;
    // Radios on channels 4 to 31 are still created, but they get no entry in the player table and
    // so play no prompts.
    register_audio(&r->player, channel);
    dtmf_encode_detect(r->dsp_fd, 1);
    ptt_io_init(r);
    ptt_status_led_create(r);
    int group = ptt_register_group(r);
    // Only a radio in a real group gets a media unit; for the others qd_grouping is not called.
    if (group >= 0 && group < GROUP_NONE) qd_grouping(r, group, "opt=PAUSE", "type=PTT", channel);
    r->ptt_in = 0;
    ata_state_machine_init(r);
    load_idle(r);
    g_radios.push_back(r);
    return r;
}

const std::vector<ptt*>& ptt_radios() {
    return g_radios;
}
