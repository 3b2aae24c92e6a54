#include "vub/phone/accountmsg.h"

#include <cstdlib>
#include <cstring>

#include "platform/syscfg/syscfg.h"
#include "vub/phone/registration.h"

namespace {

// A "#n" prefix selects account or number n; the target proper follows it.
void take_selector(UiMessage& m) {
    if (m.target.size() >= 2 && m.target[0] == '#' && m.target[1] >= '0' && m.target[1] <= '9') {
        m.selector = m.target[1] - '0';
        m.target = m.target.substr(2);
    }
}

}  // namespace

std::optional<UiMessage> parse_ui_message(const std::string& text) {
    size_t lf = text.find('\n');
    if (lf == std::string::npos) return std::nullopt;
    UiMessage m;
    m.target = text.substr(0, lf);
    m.text = text.substr(lf + 1);
    take_selector(m);
    return m;
}

std::optional<UiMessage> parse_ui_notify(const std::string& text) {
    size_t blank = text.find(' ');
    if (blank == std::string::npos) return std::nullopt;
    UiMessage m;
    m.target = text.substr(0, blank);
    m.text = text.substr(blank + 1, 31);
    take_selector(m);
    return m;
}

std::string read_receipt_body(const std::string& message_id) {
    return "Messages-Read: yes\r\nMessage-ID: " + message_id.substr(0, 31);
}

long options_timer_next_ms(int reg_state) {
    return reg_state == REG_REGISTERED ? 90000 : 5000;
}

int timezone_hours(const char* tz) {
    if (tz == nullptr) return 0;
    if (std::strncmp(tz, "GMT", 3) == 0) tz += 3;
    if (tz[0] != '+' && tz[0] != '-') return 0;
    const int hours = std::atoi(tz + 1);
    if (hours > 24) return 0;
    return tz[0] == '-' ? -hours : hours;
}

int get_timezone() {
    const std::optional<std::string> tz = getsyscfg("TZ");
    return tz ? timezone_hours(tz->c_str()) : 0;
}

std::string subscribe_date(time_t now, int tz_hours) {
    const time_t shifted = now + static_cast<time_t>(tz_hours) * 3600;
    tm parts{};
    if (gmtime_r(&shifted, &parts) == nullptr) return {};
    char text[64];
    const size_t n = std::strftime(text, sizeof text, "%a,  %d  %b  %Y  %H:%M:%S GMT", &parts);
    return std::string(text, n);
}
