// The GSM module's AT command engine: it powers the module up and cycles its power when the module
// stops answering, sends queued commands one per tick, polls registration, signal strength and
// (during calls) the call status, applies the settings once the module is registered, runs the
// module's call set-up and clear-down, sends SMS, and keeps the module's status in the
// configuration store. The reader of the module's lines feeds it with events and with the
// replies it awaits.
//
// The engine works through the framework's loop timers; the serial line, the GPIO pins and the
// GSM channel are reached through its port.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/timer.h"

// What the engine drives outside itself.
class gsm_at_port {
  public:
    virtual ~gsm_at_port() = default;
    // Writes the bytes to the module's serial line in one write; errors are ignored.
    virtual void serial_write(std::string_view bytes) = 0;
    // Sets a GPIO pin (the GSM channel's DSP pins included).
    virtual void gpio_write(int pin, int level) = 0;
    // Posts an event to the GSM channel.
    virtual void channel_event(const char* event, const char* arg) = 0;
};

inline constexpr char kCtrlZ = 26;
inline constexpr int kDefaultWait = 1000;

// One queued command.
struct at_cmd {
    std::string text;
    int wait = kDefaultWait;             // ms before the next command may be sent
    std::optional<std::string> awaited;  // no further command until a reply settles it
    char terminator = 0;                 // 0: CR LF follows the text; otherwise this byte alone
};

// Module states of the engine.
enum class gsm_state { init, idle, dialing, pre_in_call, in_call };

struct gsm_at_engine;
using gsm_dial_op = void (*)(gsm_at_engine* engine, const char* number);
using gsm_dtmf_op = void (*)(gsm_at_engine* engine, char key);
using gsm_sms_op = int (*)(gsm_at_engine* engine, const char* number, const char* text);

struct gsm_at_engine {
    // State: the table in force, its label, and the state timer with the event it posts.
    gsm_state state = gsm_state::init;
    const char* state_name = nullptr;
    unique_timer state_timer;
    std::string timeout_event;

    gsm_at_port* owner = nullptr;
    int index = 0;  // the GSM channel's index; logs show index + 1
    unique_timer info_timer;
    unique_timer send_timer;
    unique_timer no_response_timer;
    unique_timer status_timer;
    unique_timer rate_timer;
    unique_timer band_timer;
    unique_timer clir_timer;
    unique_timer reboot_timer;
    unique_timer settings_timer;
    std::deque<at_cmd> queue;
    std::optional<std::string> awaited_prefix;
    std::optional<std::string> awaited_command;
    int sms_tries = 0;
    int awaited_seen = 0;
    int echo_before_send = 0;  // the awaited command's prefix was echoed before it was sent
    int sms_length = 0;
    int registration = -1;
    int settings_sent = 0;
    int poll_toggle = 0;
    int call_status = -1;
    int sim_inserted = 0;
    int power_pin = 15;
    int power_key_pin = 5;
    gsm_dial_op dial = nullptr;
    gsm_dtmf_op dtmf = nullptr;
    gsm_sms_op sms = nullptr;
    int heartbeats = 0;       // module lines counted modulo 30
    std::string module_imei;  // the IMEI the module last reported ("+EGMR")
};

// Process-wide rate of the serial line, also sent in "AT+IPR=%d" (38400 at start).
int gsm_rate();
void gsm_set_rate(int rate);
// Process-wide GSM debug switch: the commands written are logged while it is on.
void gsm_set_debug(bool on);
bool gsm_debug();

// Creates the engine of the GSM channel whose port and index are given; null when memory runs
// out.
std::unique_ptr<gsm_at_engine> gsm_init(gsm_at_port* port, int index);

// Posts an event (names matched without regard to case) with its argument (a text or null);
// the action's result, or -1 when the state has no row for the event.
int emit_event_to_gsm(gsm_at_engine* e, const char* event, const char* arg);

// The AT table: "ATA", "ATH", "ATD", "AT+CGMM", "AT+CREG?", "AT+CSQ", "AT+CPAS"; null past it.
const char* getcmd(const gsm_at_engine* e, int index);

// Queue a command; a null text is ignored, a negative wait means 1000 ms.
void gsm_push_command(gsm_at_engine* e, const char* text, int wait);
void gsm_push_command2(gsm_at_engine* e, const char* text, int wait, const char* awaited,
                       char terminator);
void gsm_push_command3(gsm_at_engine* e, int index, int wait);

void gsm_atd(gsm_at_engine* e, const char* number);
void gsm_vts(gsm_at_engine* e, char key);
void cdma_atd(gsm_at_engine* e, const char* number);
int send_sms_cdma(gsm_at_engine* e, const char* number, const char* text);
// Sends one SMS as UCS-2; 0, or -1 when the number or the text is empty or the PDU came out
// empty.
int send_sms_pdu(gsm_at_engine* e, const char* number, const char* text);

// Writes a command to the serial line: text and CR LF (text cut to 1022 characters), or text and
// the one byte (cut to 1023). An empty text writes nothing.
void gsm_write(gsm_at_engine* e, std::string_view text);
void gsm_write2(gsm_at_engine* e, std::string_view text, char byte);

// Alternative start-up step: rate command, rate timer, "GSM INIT STATE" for 30 s.
void gsm_on_init(gsm_at_engine* e);

// Switches the module off and lets the power cycle of "GSM INIT STATE" bring it back.
void gsm_module_disconnect(gsm_at_engine* e);

// What the reader of the module's lines applies:
// a "+CREG" reply's number after its first comma;
void gsm_registration(gsm_at_engine* e, long n);
// a ring or call-end report;
void gsm_mark_registered(gsm_at_engine* e);
// the IMEI that the module reports (it is stored in GSM_IMEI as well, and is not written back
// into the module as if it were a setting);
void gsm_module_imei(gsm_at_engine* e, std::string_view imei);
// a line that nothing else recognised while a reply is awaited;
void gsm_awaited_reply(gsm_at_engine* e, std::string_view line);
// a line that nothing else recognised while no reply is awaited: the module's echo of a command
// whose reply the next queued command awaits ("AT+CMGS=%d" before its PDU) counts as that
// command's echo, since the module echoes it (and prompts "> ") before the PDU goes out.
void gsm_early_echo(gsm_at_engine* e, std::string_view line);
