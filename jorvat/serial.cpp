#include "jorvat/serial.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "framework/log.h"
#include "framework/sockreg.h"
#include "jorvat/gsm/atengine.h"
#include "jorvat/gsmchan.h"
#include "jorvat/gsmdebug.h"
#include "jorvat/reboot.h"
#include "platform/syscfg/syscfg.h"

namespace {
// Asks the serial driver to configure the port again (Linux TIOCSERCONFIG).
constexpr unsigned long kSerialReconfigure = 0x5453;

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::string_view trim_blanks(std::string_view v) {
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    return v;
}

std::string band_name() {
    auto band = getsyscfg("GSM_BAND");
    return band && !band->empty() ? *band : std::string("EGSM_DCS_MODE");
}

void to_channel(serial_ctx* ctx, const char* event, const char* arg = nullptr) {
    ctx->owner->channel_event(event, arg);
}

void store_sim(gsm_at_engine* e, const std::optional<long>& n) {
    if (n == 1) {
        setsyscfg("GSM_SIM", "INSERTED");
        e->sim_inserted = 1;
    } else if (n == 0) {
        setsyscfg("GSM_SIM", "NOT INSERTED");
        e->sim_inserted = 0;
    }
    e->registration = -1;
}

void call_report(serial_ctx* ctx, gsm_at_engine* e, const at_reply& r) {
    switch (r.report) {
        case at_call_report::none:
            break;
        case at_call_report::ringback:
            DEBUG_LOG(4, "ringback!");
            to_channel(ctx, "GSMRingback");
            break;
        case at_call_report::ring:
            gsm_mark_registered(e);
            ctx->owner->ring_seen = 1;
            start_timer(e->status_timer.get(), 0);
            ctx->owner->led_event("HookUp");
            break;
        case at_call_report::model:
            emit_event_to_gsm(e, "ATCGMM", r.model.c_str());
            break;
        case at_call_report::call_end:
            to_channel(ctx, "GSMDropCall");
            emit_event_to_gsm(e, "GSMOutCall", nullptr);
            gsm_mark_registered(e);
            break;
    }
}

void call_status(serial_ctx* ctx, gsm_at_engine* e, long n) {
    int previous = e->call_status;
    e->call_status = static_cast<int>(n);
    if (n == 0) {
        emit_event_to_gsm(e, "GSMIdle", nullptr);
        to_channel(ctx, "GSMIdle");
    } else if (n == 4 && previous != 4) {
        to_channel(ctx, "GSMInCalling");
    } else if (n == 3 && ctx->owner->ring_seen) {
        emit_event_to_gsm(e, "GSMInCall", nullptr);
        to_channel(ctx, "GSMIncoming");
    } else {
        to_channel(ctx, "GSMInUsed");
    }
}

void status_reply(serial_ctx* ctx, gsm_at_engine* e, const at_reply& r, std::string_view line) {
    switch (r.status) {
        case at_status::connected:
            e->call_status = 4;
            to_channel(ctx, "GSMInCalling");
            break;
        case at_status::creg:
            if (r.number) gsm_registration(e, *r.number);
            break;
        case at_status::csq:
            // The store takes no value that begins with a blank: the blank after the colon goes.
            if (r.text) setsyscfg("GSM_SIGNAL", trim_blanks(*r.text));
            break;
        case at_status::cpas:
            if (r.number) call_status(ctx, e, *r.number);
            break;
        case at_status::sms_follows:
        case at_status::caller_id:
            break;
        case at_status::ipr_echo:
            if (r.number == gsm_rate()) stop_timer(e->rate_timer.get());
            break;
        case at_status::cband_echo:
            if (r.text && r.text->starts_with(band_name())) stop_timer(e->band_timer.get());
            break;
        case at_status::clir:
            stop_timer(e->clir_timer.get());
            if (r.flag == '0') gsm_push_command(e, "AT+CLIR=0", 3000);
            break;
        case at_status::sim_csmins:
        case at_status::sim_esims:
            store_sim(e, r.number);
            break;
        case at_status::imei:
            // An empty quoted field is no IMEI: the stored one stays.
            if (r.text && !r.text->empty()) {
                gsm_module_imei(e, *r.text);
                setsyscfg("GSM_IMEI", *r.text);
            }
            break;
        case at_status::other:
            if (e->awaited_prefix) {
                gsm_awaited_reply(e, line);
            } else {
                gsm_early_echo(e, line);
                if (r.text) {
                    setsyscfg("GSM_CUR_OPER", *r.text);
                    DEBUG_LOG(4, "currenr operator is %s", r.text->c_str());
                }
            }
            break;
    }
}

// "RESET" or "REBOOT", one separator, then exactly the administration password.
bool admin_command(std::string_view text, std::string_view command) {
    if (!starts_with_nocase(text, command) || text.size() <= command.size()) return false;
    auto password = getsyscfg("ADMIN_PASSWORD");
    if (!password || password->empty()) return false;
    return text.substr(command.size() + 1) == *password;
}

std::string store_text(const char* key) {
    return getsyscfg(key).value_or("");
}
}  // namespace

const char* serial_path() {
    const char* path = std::getenv("GSM_TTY");
    return path != nullptr && *path != 0 ? path : "/dev/ttyS0";
}

unsigned get_bps() {
    auto sbps = getsyscfg("SBPS");
    unsigned speed = B38400;
    int rate = 38400;
    if (sbps && !sbps->empty() && *sbps != "384") {
        if (*sbps == "1152") {
            speed = B115200;
            rate = 115200;
        } else if (*sbps == "9600") {
            speed = B9600;
            rate = 9600;
        } else {
            char* end = nullptr;
            long n = std::strtol(sbps->c_str(), &end, 10);
            if (end != sbps->c_str() && *end == 0 && n > 0 && n <= 4000000) {
                rate = static_cast<int>(n);
            } else {
                DEBUG_LOG(2, "SBPS %s: not a rate, 38400 taken", sbps->c_str());
            }
        }
    }
    gsm_set_rate(rate);
    return speed;
}

int set_tty_bps(serial_ctx* ctx, unsigned speed) {
    termios t{};
    tcgetattr(ctx->fd, &t);
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = speed | CS8 | CREAD | CLOCAL;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    int r = tcsetattr(ctx->fd, TCSANOW, &t);
    tcflush(ctx->fd, TCIFLUSH);
    ctx->reader = at_line_reader{};
    return r;
}

serial_ctx* serial_init(gsm_module* channel) {
    auto* ctx = new (std::nothrow) serial_ctx;
    if (ctx == nullptr) {
        DEBUG_LOG(1, "SYS ERROR: %m");
        return nullptr;
    }
    ctx->owner = channel;
    ctx->fd = open(serial_path(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (ctx->fd < 0) {
        std::perror((std::string("open ") + serial_path()).c_str());
        delete ctx;
        return nullptr;
    }
    channel->serial = ctx;
    (void)ioctl(ctx->fd, kSerialReconfigure, 0);
    set_tty_bps(ctx, get_bps());
    ctx->silence_timer.reset(create_timer(SERIAL_SILENCE_MS, ctx, gsm_no_response));
    register_sock(ctx->fd, SOCK_EV_READ, ctx, tty_callback);
    return ctx;
}

void tty_callback(void* arg, int events, int fd) {
    auto* ctx = static_cast<serial_ctx*>(arg);
    if (events & SOCK_EV_READ) {
        char buf[kAtReadMax];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN) DEBUG_LOG(1, "SYS ERROR: %m");
        } else {
            for (const std::string& line : ctx->reader.feed({buf, static_cast<size_t>(n)}))
                parse_tty_info(ctx, line);
        }
    }
    if (events & SOCK_EV_ERROR) DEBUG_LOG(1, "SYS ERROR: %m");
}

void parse_tty_info(serial_ctx* ctx, std::string_view line) {
    gsm_at_engine* e = ctx->owner->engine.get();
    gsm_set_debug(gsm_debug_switch());
    // The line after "+CMT" is an SMS, which may carry the administration password: never logged.
    if (gsm_debug_switch() && !ctx->pdu_follows)
        DEBUG_LOG(4, "ttyS0: %.*s", static_cast<int>(line.size()), line.data());
    start_timer(ctx->silence_timer.get(), 0);
    // The module's carriage return is no part of the texts stored from its replies.
    std::string_view text = line;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    at_reply r = at_classify(text);
    call_report(ctx, e, r);
    if (r.status == at_status::sms_follows) {
        ctx->pdu_follows = 1;
        return;
    }
    status_reply(ctx, e, r, text);
    if (ctx->pdu_follows) {
        ctx->pdu_follows = 0;
        ctx->sms = sms_record{};
        if (pdu_decode_to_utf8(text, ctx->sms) == 0) handle_sms(ctx->owner, ctx->sms);
    }
    emit_event_to_gsm(e, "GSMHeartBeat", nullptr);
}

void handle_sms(gsm_module* channel, const sms_record& record) {
    DEBUG_LOG(4, "sms from %s", record.sender.c_str());
    std::string_view text = record.text;
    gsm_at_engine* e = channel->engine.get();
    if (starts_with_nocase(text, "INFO")) {
        std::string reply = store_text("@version") + "LAN=" + store_text("@eth0_ip") + "\n" +
                            "PC=" + store_text("@eth1_ip") + "\n";
        if (reply.size() > 255) reply.resize(255);
        e->sms(e, record.sender.c_str(), reply.c_str());
    } else if (admin_command(text, "RESET")) {
        DEBUG_LOG(4, "reseting...");
        syscfg_reset();
        sleep(2);
    } else if (admin_command(text, "REBOOT")) {
        DEBUG_LOG(4, "rebooting...");
        jorvat_reboot();
    }
}

void gsm_no_response(void* arg) {
    auto* ctx = static_cast<serial_ctx*>(arg);
    stop_timer(ctx->silence_timer.get());
    emit_event_to_gsm(ctx->owner->engine.get(), "GSMDiscnt", nullptr);
}
