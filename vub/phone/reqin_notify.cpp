// NOTIFY received: the message summary of the voice-mail subscription becomes a message-waiting
// word for the UI peer of the number's line; the progress of a transfer by REFER becomes an
// event of its transfer session. A NOTIFY of any other event belongs to no subscription here.
#include "vub/phone/reqin_notify.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/line/line_ui.h"
#include "vub/phone/calltransfer.h"
#include "vub/phone/reqin.h"
#include "vub/phone/sipphone.h"

int notify_event_kind(const osip_message_t* msg) {
    const char* value = reqin_header(msg, "event");
    if (value == nullptr) return -1;
    if (strncasecmp(value, "refer", 5) == 0) return 1;
    if (strcasecmp(value, "message-summary") == 0) return 2;
    return -1;
}

MwiSummary mwi_summary_read(std::string_view text) {
    MwiSummary s;
    size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    const auto starts = [](std::string_view line, const char* word) {
        const size_t n = std::strlen(word);
        return line.size() >= n && strncasecmp(line.data(), word, n) == 0;
    };
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) break;  // the last line without LF is not read
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (starts(line, "Voice-Message") || starts(line, "Voicemail")) {
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos) break;
            const size_t slash = line.find('/', colon);
            if (slash == std::string_view::npos) break;
            std::string number(line.substr(colon + 1, slash - colon - 1));
            char* stop = nullptr;
            const long n = std::strtol(number.c_str(), &stop, 10);
            if (stop != number.c_str() && n >= 0 && n <= 1000000) s.count = static_cast<int>(n);
            break;
        }
        if (starts(line, "Messages-Waiting")) {
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            size_t v = colon + 1;
            while (v < line.size() && std::isspace(static_cast<unsigned char>(line[v]))) ++v;
            s.waiting = line.size() - v >= 3 && strncasecmp(line.data() + v, "yes", 3) == 0 ? 1 : 0;
        }
    }
    return s;
}

std::string mwi_word(const MwiSummary& s, bool mwi, int line_prefix) {
    std::string word;
    if (s.count == -1 && s.waiting == 1)
        word = "MWI1";
    else if ((s.count == -1 && s.waiting == 0) || s.count == 0)
        word = "MWI";
    else if (s.count > 0 && mwi)
        word = "MWI" + std::to_string(s.count);
    if (word.empty() || line_prefix < 0) return word;
    return "LINE" + std::to_string(line_prefix) + " " + word;
}

namespace {

std::string notify_date() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[64] = {};
    std::strftime(text, sizeof text, "%a,  %d  %b  %Y  %H:%M:%S GMT", &tm);
    return text;
}

}  // namespace

int SipPhone::notify_message_summary(osip_message_t* notify) {
    osip_body_t* body = nullptr;
    if (osip_message_get_body(notify, 0, &body) < 0 || body == nullptr || body->body == nullptr) {
        kdebug("no body!");
        return -1;
    }
    const std::string_view text(body->body, body->length);
    kdebug("body:\n%.*s", static_cast<int>(text.size()), text.data());
    const MwiSummary s = mwi_summary_read(text);
    kdebug("msg count: %d", s.count);
    const std::string user = reqin_uri_user(notify);
    if (user.empty()) {
        kdebug("user name not found!");
        return -1;
    }
    kdebug("user name = %s", user.c_str());
    PhoneGroup* group = reqin_group_by_alias(accounts_, user);
    if (group == nullptr) {
        kdebug("no group match the user name!");
        return -1;
    }
    if (group->lines.empty() || gi_old_ui != 0) return 0;
    int prefix = -1;
    if (gi_mul_svr) {
        const RegAccount* account = reqin_alias_by_dial_digits(*group, user);
        if (account == nullptr) return 0;
        prefix = account->id - 1;
    }
    const std::string word = mwi_word(s, mwi_ != 0, prefix);
    if (!word.empty()) line_ui_cmd(group->lines.front().get(), word.c_str());
    return 0;
}

void SipPhone::on_notify(osip_transaction_t* tr, osip_message_t* notify) {
    const int kind = notify_event_kind(notify);
    if (kind == 2) {
        osip_message_t* answer = reqin_build(accounts_, notify, 200, false, reg_phone_.user_agent,
                                             "build options response error!");
        if (answer == nullptr) return;
        osip_message_set_header(answer, "Date", notify_date().c_str());
        if (!reqin_queue(tr, answer)) return;
        (void)notify_message_summary(notify);
        return;
    }
    if (kind != 1) {
        // No subscription of this phone carries that event.
        reqin_reply(accounts_, tr, notify, 481, true, reg_phone_.user_agent,
                    "build options response error!");
        return;
    }
    if (!reqin_reply(accounts_, tr, notify, 200, true, reg_phone_.user_agent,
                     "build options response error!"))
        return;
    // A transfer's progress reaches its session only as "refer" without parameters.
    const char* event = reqin_header(notify, "event");
    if (event == nullptr || strcasecmp(event, "refer") != 0) {
        kdebug("event is not refer");
        return;
    }
    ct_notify_received(accounts_, notify);
}
