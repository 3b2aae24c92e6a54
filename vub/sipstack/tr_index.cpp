// Look-up tables of the transaction lists, the due order of timers per kind and the server
// bound.
#include "vub/sipstack/tr_index.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "vub/sipstack/fsm_internal.h"

namespace sipstack {

namespace {

struct slot {
    std::uint64_t seq;
    osip_transaction_t* tr;
};
using bucket_map = std::unordered_map<std::string, std::vector<slot>>;

struct entry {
    int kind;
    std::uint64_t seq;
    bool has_branch;
    std::string branch_key;
    bool has_callid;
    std::string callid_key;
    // The earliest running timer, when one runs: the transaction's place in the due order.
    bool timed = false;
    struct timeval due = {0, 0};
};

// A place in the due order of a kind: earliest expiry first, list order among equal ones.
struct due_key {
    time_t sec;
    suseconds_t usec;
    std::uint64_t seq;
    auto operator<=>(const due_key&) const = default;
};

constexpr time_t far_seconds = 0x7fffffff;

}  // namespace

struct tr_index {
    // Client kinds: branch and CSeq method. Server kinds: RFC 3261 branch, sent-by and method.
    bucket_map branch[4];
    // Server kinds: Call-ID, for the RFC 2543 comparison.
    bucket_map callid[4];
    std::unordered_map<int, osip_transaction_t*> by_id[4];
    std::unordered_map<const osip_transaction_t*, entry> entries;
    std::uint64_t next_seq = 1;
    // Per kind, the transactions with a running timer in the order their timers fall due; a
    // transaction without one (ended, or not yet started) is not in it.
    std::map<due_key, osip_transaction_t*> due[4];
    std::uint64_t scan_visits[4] = {};
    std::vector<std::pair<std::uint64_t, osip_transaction_t*>> taken;
    std::map<std::uint64_t, osip_transaction_t*> pending[4];
    int server_limit = default_server_limit;
};

namespace {

const char* param_value(osip_via_t* via, const char* name, bool* present) {
    osip_generic_param_t* p = nullptr;
    osip_via_param_get_byname(via, const_cast<char*>(name), &p);
    *present = p != nullptr;
    return p != nullptr ? p->gvalue : nullptr;
}

osip_via_t* top_via(osip_message_t* msg) {
    return static_cast<osip_via_t*>(osip_list_get(&msg->vias, 0));
}

bool magic_branch(const char* branch) {
    return branch != nullptr && std::strncmp(branch, "z9hG4bK", 7) == 0;
}

// The key under which a server transaction with this top Via and CSeq method is found by an
// RFC 3261 request; false when no such request can match it.
bool server_key(osip_via_t* via, const char* method, std::string* key) {
    if (via == nullptr || method == nullptr || via->host == nullptr) return false;
    bool present = false;
    const char* branch = param_value(via, "branch", &present);
    if (!magic_branch(branch)) return false;
    key->assign(branch);
    key->push_back('\0');
    key->append(via->host);
    key->push_back('\0');
    // A sent-by without port is the same as one with port 5060.
    key->append(via->port != nullptr ? via->port : "5060");
    key->push_back('\0');
    key->append(method);
    return true;
}

bool client_key(osip_via_t* via, const char* method, std::string* key) {
    if (via == nullptr || method == nullptr) return false;
    bool present = false;
    const char* branch = param_value(via, "branch", &present);
    if (branch == nullptr) return false;
    key->assign(branch);
    key->push_back('\0');
    key->append(method);
    return true;
}

bool callid_key(osip_call_id_t* callid, std::string* key) {
    if (callid == nullptr || callid->number == nullptr) return false;
    key->assign(callid->number);
    key->push_back('\0');
    if (callid->host != nullptr) {
        key->push_back('h');
        key->append(callid->host);
    }
    return true;
}

void bucket_erase(bucket_map& map, const std::string& key, const osip_transaction_t* tr) {
    auto it = map.find(key);
    if (it == map.end()) return;
    auto& v = it->second;
    for (auto s = v.begin(); s != v.end(); ++s) {
        if (s->tr == tr) {
            v.erase(s);
            break;
        }
    }
    if (v.empty()) map.erase(it);
}

bool server_kind(int kind) {
    return kind == IST || kind == NIST;
}

bool is_request_event(int type) {
    return type >= RCV_REQINVITE && type <= RCV_REQUEST;
}
bool is_incoming(int type) {
    return type >= RCV_REQINVITE && type <= RCV_STATUS_3456XX;
}

// The first slot of a bucket whose transaction the rule accepts.
template <typename Rule>
const slot* first_accepted(const bucket_map& map, const std::string& key, Rule rule) {
    auto it = map.find(key);
    if (it == map.end()) return nullptr;
    for (const slot& s : it->second)
        if (rule(s.tr)) return &s;
    return nullptr;
}

void consider(struct timeval* lower, const struct timeval* expiry) {
    min_timercmp(lower, const_cast<struct timeval*>(expiry));
}

bool answered(const osip_transaction_t* tr) {
    return tr->state == NIST_COMPLETED || tr->state == IST_COMPLETED || tr->state == IST_CONFIRMED;
}

bool ended(const osip_transaction_t* tr) {
    return tr->state == NIST_TERMINATED || tr->state == IST_TERMINATED;
}

}  // namespace

tr_index* index_new() {
    return new (std::nothrow) tr_index;
}

void index_free(tr_index* index) {
    delete index;
}

// A response against a client transaction.
bool client_match(osip_transaction_t* tr, osip_message_t* response) {
    if (tr->ict_context == nullptr && tr->nict_context == nullptr) return false;
    if (response->cseq == nullptr || response->cseq->method == nullptr) return false;
    osip_via_t* via = top_via(response);
    if (via == nullptr || tr->topvia == nullptr) return false;
    bool p1 = false, p2 = false;
    const char* b1 = param_value(tr->topvia, "branch", &p1);
    const char* b2 = param_value(via, "branch", &p2);
    if (b1 == nullptr || b2 == nullptr || std::strcmp(b1, b2) != 0) return false;
    return tr->cseq != nullptr && tr->cseq->method != nullptr &&
           std::strcmp(tr->cseq->method, response->cseq->method) == 0;
}

// A request against a server transaction, with the RFC 2543 fall-back.
bool server_match(osip_transaction_t* tr, osip_message_t* request) {
    if (tr->ist_context == nullptr && tr->nist_context == nullptr) return false;
    if (request->cseq == nullptr || request->cseq->method == nullptr) return false;
    osip_via_t* via = top_via(request);
    if (via == nullptr || tr->topvia == nullptr || tr->cseq == nullptr ||
        tr->cseq->method == nullptr)
        return false;
    bool req_has = false, tr_has = false;
    const char* req_branch = param_value(via, "branch", &req_has);
    const char* tr_branch = param_value(tr->topvia, "branch", &tr_has);
    if (req_has != tr_has) return false;
    if (req_has && tr_branch != nullptr) {
        if (req_branch == nullptr || std::strlen(req_branch) != std::strlen(tr_branch))
            return false;
        if (magic_branch(req_branch) && magic_branch(tr_branch)) {
            if (std::strcmp(req_branch, tr_branch) != 0) return false;
            if (via->host == nullptr || tr->topvia->host == nullptr ||
                std::strcmp(via->host, tr->topvia->host) != 0)
                return false;
            const char* p1 = via->port;
            const char* p2 = tr->topvia->port;
            if (p1 == nullptr && p2 != nullptr && std::strcmp(p2, "5060") != 0) return false;
            if (p2 == nullptr && p1 != nullptr && std::strcmp(p1, "5060") != 0) return false;
            if (p1 != nullptr && p2 != nullptr && std::strcmp(p1, p2) != 0) return false;
            if (std::strcmp(tr->cseq->method, "INVITE") == 0 &&
                std::strcmp(request->cseq->method, "ACK") == 0)
                return true;
            return std::strcmp(tr->cseq->method, request->cseq->method) == 0;
        }
    }
    if (tr->callid == nullptr || request->call_id == nullptr ||
        osip_call_id_match(tr->callid, request->call_id) != 0)
        return false;
    if (tr->to == nullptr || request->to == nullptr || tr->from == nullptr ||
        request->from == nullptr)
        return false;
    osip_generic_param_t *tr_tag = nullptr, *req_tag = nullptr;
    osip_generic_param_get_byname(&tr->to->gen_params, const_cast<char*>("tag"), &tr_tag);
    osip_generic_param_get_byname(&request->to->gen_params, const_cast<char*>("tag"), &req_tag);
    if (std::strcmp(request->cseq->method, "ACK") == 0) {
        if (tr_tag != nullptr && req_tag == nullptr) return false;
        if (!(tr_tag == nullptr && req_tag != nullptr) &&
            osip_to_tag_match(tr->to, request->to) != 0)
            return false;
    } else if (osip_to_tag_match(tr->to, request->to) != 0) {
        return false;
    }
    return osip_from_tag_match(tr->from, request->from) == 0 &&
           osip_cseq_match(tr->cseq, request->cseq) == 0 && osip_via_match(tr->topvia, via) == 0;
}

void index_add(osip_t* osip, osip_transaction_t* tr) {
    if (osip == nullptr || osip->index == nullptr || tr == nullptr) return;
    tr_index& x = *osip->index;
    int kind = tr->ctx_type;
    if (kind < 0 || kind > 3) return;
    entry e{kind, x.next_seq++, false, {}, false, {}};
    const char* method = tr->cseq != nullptr ? tr->cseq->method : nullptr;
    if (server_kind(kind)) {
        e.has_branch = server_key(tr->topvia, method, &e.branch_key);
        e.has_callid = callid_key(tr->callid, &e.callid_key);
    } else {
        e.has_branch = client_key(tr->topvia, method, &e.branch_key);
    }
    if (e.has_branch) x.branch[kind][e.branch_key].push_back({e.seq, tr});
    if (e.has_callid) x.callid[kind][e.callid_key].push_back({e.seq, tr});
    x.by_id[kind][tr->transactionid] = tr;
    x.entries[tr] = std::move(e);
    index_note_timers(tr);
}

void index_remove(osip_t* osip, osip_transaction_t* tr) {
    if (osip == nullptr || osip->index == nullptr || tr == nullptr) return;
    tr_index& x = *osip->index;
    auto it = x.entries.find(tr);
    if (it == x.entries.end()) return;
    const entry& e = it->second;
    if (e.has_branch) bucket_erase(x.branch[e.kind], e.branch_key, tr);
    if (e.has_callid) bucket_erase(x.callid[e.kind], e.callid_key, tr);
    x.pending[e.kind].erase(e.seq);
    if (e.timed) x.due[e.kind].erase(due_key{e.due.tv_sec, e.due.tv_usec, e.seq});
    auto id = x.by_id[e.kind].find(tr->transactionid);
    if (id != x.by_id[e.kind].end() && id->second == tr) x.by_id[e.kind].erase(id);
    x.entries.erase(it);
}

osip_transaction_t* index_find(osip_t* osip, int kind, osip_event_t* evt) {
    if (osip == nullptr || osip->index == nullptr || kind < 0 || kind > 3) return nullptr;
    tr_index& x = *osip->index;
    osip_message_t* msg = evt->sip;
    if (!is_incoming(evt->type)) {
        auto it = x.by_id[kind].find(evt->transactionid);
        return it != x.by_id[kind].end() ? it->second : nullptr;
    }
    if (!is_request_event(evt->type)) {
        std::string key;
        if (!client_key(top_via(msg), msg->cseq->method, &key)) return nullptr;
        const slot* s =
            first_accepted(x.branch[kind], key, [msg](auto* t) { return client_match(t, msg); });
        return s != nullptr ? s->tr : nullptr;
    }
    auto accepts = [msg](osip_transaction_t* t) { return server_match(t, msg); };
    osip_via_t* via = top_via(msg);
    bool present = false;
    const char* branch = via != nullptr ? param_value(via, "branch", &present) : nullptr;
    if (magic_branch(branch)) {
        // Only a transaction of the same branch, sent-by and method (an ACK also that of its
        // INVITE) can match an RFC 3261 request.
        std::string key;
        const slot* best = nullptr;
        if (server_key(via, msg->cseq->method, &key))
            best = first_accepted(x.branch[kind], key, accepts);
        if (std::strcmp(msg->cseq->method, "ACK") == 0 && server_key(via, "INVITE", &key)) {
            const slot* s = first_accepted(x.branch[kind], key, accepts);
            if (s != nullptr && (best == nullptr || s->seq < best->seq)) best = s;
        }
        return best != nullptr ? best->tr : nullptr;
    }
    // Any other request is compared as in RFC 2543, which needs the same Call-ID.
    std::string key;
    if (!callid_key(msg->call_id, &key)) return nullptr;
    const slot* s = first_accepted(x.callid[kind], key, accepts);
    return s != nullptr ? s->tr : nullptr;
}

void transaction_earliest(osip_transaction_t* tr, struct timeval* lower) {
    if (tr->ict_context != nullptr) {
        if (tr->state == ICT_CALLING) {
            consider(lower, &tr->ict_context->timer_b_start);
            consider(lower, &tr->ict_context->timer_a_start);
        } else if (tr->state == ICT_COMPLETED) {
            consider(lower, &tr->ict_context->timer_d_start);
        }
    } else if (tr->ist_context != nullptr) {
        if (tr->state == IST_CONFIRMED) {
            consider(lower, &tr->ist_context->timer_i_start);
        } else if (tr->state == IST_COMPLETED) {
            consider(lower, &tr->ist_context->timer_h_start);
            consider(lower, &tr->ist_context->timer_g_start);
        } else if (tr->state == IST_PROCEEDING && tr->last_response == nullptr) {
            consider(lower, &tr->ist_context->reap_start);
        }
    } else if (tr->nict_context != nullptr) {
        if (tr->state == NICT_COMPLETED) {
            consider(lower, &tr->nict_context->timer_k_start);
        } else if (tr->state == NICT_TRYING || tr->state == NICT_PROCEEDING) {
            consider(lower, &tr->nict_context->timer_f_start);
            consider(lower, &tr->nict_context->timer_e_start);
        }
    } else if (tr->nist_context != nullptr) {
        if (tr->state == NIST_COMPLETED)
            consider(lower, &tr->nist_context->timer_j_start);
        else if (tr->state == NIST_TRYING)
            consider(lower, &tr->nist_context->reap_start);
    }
}

void index_note_timers(osip_transaction_t* tr) {
    if (tr == nullptr || tr->config == nullptr || tr->config->index == nullptr) return;
    tr_index& x = *tr->config->index;
    auto it = x.entries.find(tr);
    if (it == x.entries.end()) return;
    entry& e = it->second;
    struct timeval earliest = {far_seconds, 0};
    transaction_earliest(tr, &earliest);
    const bool timed = earliest.tv_sec != far_seconds;
    if (timed == e.timed &&
        (!timed || (earliest.tv_sec == e.due.tv_sec && earliest.tv_usec == e.due.tv_usec)))
        return;
    auto& order = x.due[e.kind];
    if (e.timed) order.erase(due_key{e.due.tv_sec, e.due.tv_usec, e.seq});
    e.timed = timed;
    e.due = earliest;
    if (timed) order.emplace(due_key{earliest.tv_sec, earliest.tv_usec, e.seq}, tr);
}

bool index_take_due(osip_t* osip, int kind, const struct timeval& now,
                    std::vector<osip_transaction_t*>* out) {
    out->clear();
    if (osip->index == nullptr) return false;
    tr_index& x = *osip->index;
    auto& due = x.taken;
    due.clear();
    for (const auto& [key, tr] : x.due[kind]) {
        const struct timeval expiry = {key.sec, key.usec};
        if (!timercmp(&now, &expiry, >)) break;
        due.emplace_back(key.seq, tr);
    }
    if (due.empty()) return true;
    // The list order: creation order, which is the order of the sequence numbers.
    std::sort(due.begin(), due.end());
    for (const auto& d : due) out->push_back(d.second);
    x.scan_visits[kind] += due.size();
    return true;
}

void index_fold_earliest(osip_t* osip, struct timeval* lower) {
    if (osip->index == nullptr) return;
    for (const auto& order : osip->index->due) {
        if (order.empty()) continue;
        const struct timeval first = {order.begin()->first.sec, order.begin()->first.usec};
        consider(lower, &first);
    }
}

std::size_t index_timed_count(osip_t* osip, int kind) {
    if (osip == nullptr || osip->index == nullptr || kind < 0 || kind > 3) return 0;
    return osip->index->due[kind].size();
}

std::uint64_t index_scan_visits(osip_t* osip, int kind) {
    if (osip == nullptr || osip->index == nullptr || kind < 0 || kind > 3) return 0;
    return osip->index->scan_visits[kind];
}

void index_mark_pending(osip_transaction_t* tr) {
    if (tr == nullptr || tr->config == nullptr || tr->config->index == nullptr) return;
    tr_index& x = *tr->config->index;
    auto it = x.entries.find(tr);
    if (it != x.entries.end()) x.pending[it->second.kind][it->second.seq] = tr;
}

bool index_drain(osip_t* osip, int kind, void (*run)(osip_transaction_t*)) {
    if (osip->index == nullptr) return false;
    auto& pending = osip->index->pending[kind];
    // Events queued during the pass on a transaction further down the list run in this pass,
    // those on one already passed in the next.
    std::uint64_t pos = 0;
    for (auto it = pending.lower_bound(pos); it != pending.end(); it = pending.lower_bound(pos)) {
        std::uint64_t seq = it->first;
        osip_transaction_t* tr = it->second;
        pos = seq + 1;
        run(tr);
        pending.erase(seq);
    }
    return true;
}

bool index_ict_pending(osip_t* osip) {
    if (osip->index == nullptr) return true;
    auto& pending = osip->index->pending[ICT];
    for (auto it = pending.begin(); it != pending.end();) {
        if (osip_fifo_size(it->second->transactionff) > 0) return true;
        it = pending.erase(it);
    }
    return false;
}

void index_set_server_limit(osip_t* osip, int limit) {
    if (osip != nullptr && osip->index != nullptr && limit > 0) osip->index->server_limit = limit;
}

bool index_make_room_for_server(osip_t* osip, int kind) {
    if (osip->index == nullptr) return true;
    const int limit = osip->index->server_limit;
    osip_list_t* list = kind == IST ? &osip->ist_transactions : &osip->nist_transactions;
    const int live = osip_list_size(list);
    if (live < limit) return true;
    // The oldest answered transaction ends now; its kill callback hands it to the user for
    // removal as if its last timer had fired.
    int waiting = 0;
    for (__node_t* node = list->node; node != nullptr; node = node->next) {
        auto* tr = static_cast<osip_transaction_t*>(node->element);
        if (ended(tr)) {
            ++waiting;
            continue;
        }
        if (!answered(tr)) continue;
        __osip_transaction_set_state(tr, kind == IST ? IST_TERMINATED : NIST_TERMINATED);
        __osip_kill_transaction_callback(kind, tr);
        return live < 2 * limit;
    }
    // Nothing can be ended early: ended ones still wait for their removal, or every one still
    // waits for its answer (those are reaped after 64 x T1).
    return live < 2 * limit && live - waiting < limit;
}

}  // namespace sipstack
