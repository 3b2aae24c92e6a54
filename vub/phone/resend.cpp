#include "vub/phone/resend.h"

#include <sys/time.h>

#include <cstring>

#include "framework/log.h"
#include "vub/core/debug.h"
#include "vub/sipstack/message.h"
#include "vub/sipstack/osip.h"

#define RLOG(...) kdebug(__VA_ARGS__)

resend_ms resend_now_ms() {
    timeval tv{};
    osip_gettimeofday(&tv);
    return static_cast<resend_ms>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

namespace {

bool method_is(const osip_message_t* m, const char* prefix) {
    return m && MSG_IS_REQUEST(m) && m->sip_method &&
           std::strncmp(m->sip_method, prefix, std::strlen(prefix)) == 0;
}

const char* tag_of(osip_from_t* h) {
    if (!h) return nullptr;
    osip_generic_param_t* tag = nullptr;
    static char name[] = "tag";
    if (osip_generic_param_get_byname(&h->gen_params, name, &tag) != 0 || !tag || !tag->gvalue ||
        !*tag->gvalue)
        return nullptr;
    return tag->gvalue;
}

const char* cseq_number(const osip_message_t* m) {
    return m && m->cseq && m->cseq->number ? m->cseq->number : nullptr;
}

bool same(const char* a, const char* b) {
    return a && b && std::strcmp(a, b) == 0;
}

// Both To and From tags of a and b present and equal, and the CSeq numbers equal.
bool dialog_match(const osip_message_t* a, const osip_message_t* b) {
    return same(tag_of(a->to), tag_of(b->to)) && same(tag_of(a->from), tag_of(b->from)) &&
           same(cseq_number(a), cseq_number(b));
}

std::string key_of(const osip_message_t* m) {
    std::string k;
    auto add = [&](const char* s) {
        k += s ? s : "";
        k += '\n';
    };
    add(m->call_id ? m->call_id->number : nullptr);
    add(m->call_id ? m->call_id->host : nullptr);
    add(cseq_number(m));
    add(tag_of(m->to));
    add(tag_of(m->from));
    return k;
}

message_ptr clone(const osip_message_t* m) {
    osip_message_t* c = nullptr;
    if (osip_message_clone(m, &c) != 0) return nullptr;
    return message_ptr(c);
}

std::string print(osip_message_t* m, int omit_route) {
    char* text = nullptr;
    size_t len = 0;
    if (osip_message_to_str_route_len(m, &text, &len, omit_route) != 0 || !text) return {};
    std::string s(text, len);
    osip_free(text);
    return s;
}

}  // namespace

bool resend_wanted(int status, const osip_message_t* orig) {
    return ((status >= 200 && status <= 299) || status == 180) && method_is(orig, "INVITE");
}

bool resend_msg_ack_cmp(const resend_msg& r, const osip_message_t* ack) {
    return r.message && ack && dialog_match(r.message.get(), ack);
}

bool resend_msg_cancel_cmp(const resend_msg& r, const osip_message_t* cancel) {
    return r.message && cancel && same(tag_of(r.message->from), tag_of(cancel->from)) &&
           same(cseq_number(r.message.get()), cseq_number(cancel));
}

bool rerecv_msg_inv_resp_cmp(const rerecv_msg& r, const osip_message_t* response) {
    return r.message && response && method_is(r.message.get(), "ACK") &&
           dialog_match(r.message.get(), response);
}

void ResendList::add(const osip_message_t* response, const std::string& host, int port,
                     resend_ms now, int unanswer_ms) {
    if (!response) return;
    int status = response->status_code;
    resend_ms deadline, interval;
    if (status >= 200 && status <= 299) {
        deadline = now + 10000;
        interval = kOkInterval;
    } else if (status == 180) {
        deadline = now + unanswer_ms - 10000;
        interval = kRingInterval;
    } else {
        return;
    }
    message_ptr copy = clone(response);
    if (!copy) return;
    std::string key = key_of(response);
    for (auto it = list_.begin(); it != list_.end(); ++it) {
        if (it->status == status && it->key == key) {
            // A repeat of a response already held: the newer copy, the first deadline.
            it->message = std::move(copy);
            it->host = host;
            it->port = port;
            resend_msg moved = std::move(*it);
            list_.erase(it);
            list_.push_front(std::move(moved));
            return;
        }
    }
    if (list_.size() >= kMaxRecords) list_.pop_back();
    resend_msg r;
    r.message = std::move(copy);
    r.host = host;
    r.port = port;
    r.deadline = deadline;
    r.interval = interval;
    r.next = now + interval;
    r.status = status;
    r.key = std::move(key);
    list_.push_front(std::move(r));
}

resend_ms ResendList::tick(resend_ms now) {
    resend_ms earliest = 0;
    for (auto& r : list_) {
        if (r.next == 0) continue;
        if (now >= r.next) {
            if (now >= r.deadline) {
                RLOG("timeout!");
                r.next = 0;
                continue;
            }
            sender_.send_text(print(r.message.get(), omit_route_), r.host, r.port);
            // The interval never grows; a late tick does not bunch the re-sends.
            r.next = now + r.interval;
        }
        if (earliest == 0 || r.next < earliest) earliest = r.next;
    }
    return earliest;
}

void ResendList::purge(resend_ms now) {
    for (auto it = list_.begin(); it != list_.end();) {
        if (now > it->deadline) {
            RLOG("Delete 1 resend message!");
            it = list_.erase(it);
        } else {
            ++it;
        }
    }
}

int ResendList::filter(osip_message_t* message, resend_ms now, const ack_shortcut_fn& shortcut) {
    purge(now);
    if (!message) return 0;
    if (method_is(message, "ACK")) {
        int result = 0;
        for (auto it = list_.begin(); it != list_.end();) {
            if (resend_msg_ack_cmp(*it, message)) {
                RLOG("tag & cseq matched!");
                if (it->status == 200 && shortcut) result = shortcut(message);
                it = list_.erase(it);
            } else {
                ++it;
            }
        }
        return result;
    }
    if (method_is(message, "CANCEL")) {
        for (auto it = list_.begin(); it != list_.end(); ++it) {
            if (resend_msg_cancel_cmp(*it, message)) {
                list_.erase(it);
                break;
            }
        }
        return 0;
    }
    return 0;
}

void RerecvList::send(const rerecv_msg& r) {
    sender_.send_text(print(r.message.get(), omit_route_), r.host, r.port);
}

void RerecvList::push(rerecv_msg r) {
    for (auto it = list_.begin(); it != list_.end(); ++it) {
        if (it->key == r.key &&
            method_is(it->message.get(), "ACK") == method_is(r.message.get(), "ACK")) {
            list_.erase(it);
            break;
        }
    }
    if (list_.size() >= kMaxRecords) list_.pop_back();
    list_.push_front(std::move(r));
}

void RerecvList::add_ack(osip_message_t* ack, const std::string& host, int port, resend_ms now) {
    if (!ack) return;
    rerecv_msg r;
    r.message.reset(ack);
    r.host = host;
    r.port = port;
    r.expiry = now + kLifetime;
    r.key = key_of(ack);
    send(r);
    push(std::move(r));
}

void RerecvList::add_invite(const osip_message_t* invite, resend_ms now) {
    if (!invite) return;
    rerecv_msg r;
    r.message = clone(invite);
    if (!r.message) return;
    r.expiry = now + kLifetime;
    r.key = key_of(invite);
    r.printed = print(r.message.get(), 0);
    // Each distinct INVITE text is one record; the key then names the text too.
    r.key += r.printed;
    push(std::move(r));
}

int RerecvList::filter(osip_message_t* message, resend_ms now) {
    for (auto it = list_.begin(); it != list_.end();) {
        if (now > it->expiry) {
            RLOG("Delete 1 message!");
            it = list_.erase(it);
        } else {
            ++it;
        }
    }
    if (!message) return 0;
    if (MSG_IS_RESPONSE(message) && message->cseq && message->cseq->method &&
        std::strcmp(message->cseq->method, "INVITE") == 0) {
        for (const auto& r : list_) {
            if (rerecv_msg_inv_resp_cmp(r, message)) {
                send(r);
                return 1;
            }
        }
        return 0;
    }
    if (method_is(message, "INVITE")) {
        std::string text = print(message, 0);
        for (const auto& r : list_) {
            if (method_is(r.message.get(), "INVITE") && !r.printed.empty() && r.printed == text)
                return 1;
        }
        return 0;
    }
    return 0;
}
