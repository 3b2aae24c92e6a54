// The GSM module's serial line: the port ("/dev/ttyS0", or GSM_TTY), the module's reads
// assembled into lines, and each line dispatched to the GSM channel and its AT engine; an SMS
// that follows "+CMT" is decoded and obeyed when it is one of the commands "INFO", "RESET" and
// "REBOOT". Every line is the module's heartbeat; 15 s without one count as a lost module.
#pragma once
#include <string_view>

#include "framework/timer.h"
#include "jorvat/gsm/atreply.h"
#include "jorvat/gsm/pdu.h"

struct gsm_module;

inline constexpr uint32_t SERIAL_SILENCE_MS = 15000;

struct serial_ctx {
    gsm_module* owner = nullptr;
    unique_timer silence_timer;
    int fd = -1;
    at_line_reader reader;
    int pdu_follows = 0;  // set by "+CMT": the next line is an SMS PDU
    sms_record sms;
};

// The port's path: GSM_TTY when set and not empty, else "/dev/ttyS0".
const char* serial_path();
// Applies SBPS to the process-wide rate and returns the line speed (a termios speed code).
unsigned get_bps();
// Sets the port up raw at the speed, 8 data bits, receiver on, modem lines ignored; flushes
// pending input and clears the partial text.
int set_tty_bps(serial_ctx* ctx, unsigned speed);
// Opens and registers the port; the context, or null (after "open <path>: <error>" on stderr).
serial_ctx* serial_init(gsm_module* channel);
// The framework callback of the port.
void tty_callback(void* ctx, int events, int fd);
// Dispatches one line from the module.
void parse_tty_info(serial_ctx* ctx, std::string_view line);
// Obeys an SMS command.
void handle_sms(gsm_module* channel, const sms_record& record);
// The silence timer's callback: the module is taken as lost.
void gsm_no_response(void* ctx);
