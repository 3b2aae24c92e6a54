// MESSAGE received: the text goes to the UI peer of the first line of the number's group as a
// "MSG" word, and the sender gets 200. A MESSAGE that names no number, group, line or text is
// refused with 400.
#include <cstring>
#include <string>

#include "vub/core/debug.h"
#include "vub/core/settings.h"
#include "vub/line/line_ui.h"
#include "vub/phone/reqin.h"
#include "vub/phone/sipphone.h"

namespace {

constexpr size_t kMaxWord = 1023;

std::string message_id(const osip_message_t* msg) {
    const char* id = reqin_header(msg, "message-id");
    return id != nullptr ? id : "0";
}

std::string from_user(const osip_message_t* msg) {
    if (msg->from == nullptr || msg->from->url == nullptr || msg->from->url->username == nullptr)
        return {};
    return msg->from->url->username;
}

// The account's number named by the request's To user.
const RegContact* to_contact(const osip_message_t* msg, const RegAccount& account) {
    if (msg->to == nullptr || msg->to->url == nullptr || msg->to->url->username == nullptr)
        return nullptr;
    const std::string user = msg->to->url->username;
    for (const auto& c : account.contacts)
        if (c->dial_digits == user) return c.get();
    return nullptr;
}

}  // namespace

int SipPhone::on_message(osip_transaction_t* tr, osip_message_t* msg) {
    const std::string id = message_id(msg);
    const std::string user = reqin_uri_user(msg);
    if (user.empty()) {
        kdebug("user name not found!");
        return -1;
    }
    PhoneGroup* group = reqin_group_by_alias(accounts_, user);
    if (group == nullptr) {
        kdebug("no group match the user name!");
        return -1;
    }
    if (group->lines.empty()) {
        kdebug("no line found!");
        return -1;
    }
    osip_body_t* body = nullptr;
    if (osip_message_get_body(msg, 0, &body) < 0 || body == nullptr || body->body == nullptr)
        return -1;
    const std::string text(body->body, body->length);
    kdebug("%s", text.c_str());
    const RegAccount* account = reqin_alias_by_dial_digits(*group, user);
    std::string word;
    if (gi_mul_svr || gi_mul_num) {
        int n = 1;
        if (gi_mul_svr && account != nullptr) {
            n = account->id - 1;
        } else if (gi_mul_num && account != nullptr) {
            const RegContact* contact = to_contact(msg, *account);
            kdebug("lpst_contact=%p", static_cast<const void*>(contact));
            if (contact != nullptr) n = contact->index + 1;
        }
        word = "MSG#" + std::to_string(n) + " " + from_user(msg) + " " + id + " " + text;
    } else {
        word = "MSG " + from_user(msg) + " " + id + " " + text;
    }
    if (word.size() > kMaxWord) word.resize(kMaxWord);
    line_ui_cmd(group->lines.front().get(), word.c_str());
    return reqin_reply(accounts_, tr, msg, 200, true, reg_phone_.user_agent,
                       "build invite response error!")
               ? 0
               : -1;
}

void SipPhone::on_unknown_request(osip_transaction_t* tr, osip_message_t* request) {
    kdebug("CHECKPOINT");
    int rc;
    if (std::strncmp(request->sip_method, "REFER", 5) == 0) {
        rc = on_refer(tr, request);
    } else if (std::strncmp(request->sip_method, "MESSAGE", 7) == 0) {
        rc = on_message(tr, request);
    } else {
        // A method the phone does not serve is refused rather than left to wait.
        reqin_reply(accounts_, tr, request, 501, true, reg_phone_.user_agent,
                    "build invite response error!");
        return;
    }
    if (rc < 0)
        reqin_reply(accounts_, tr, request, 400, true, reg_phone_.user_agent,
                    "build invite response error!");
}
