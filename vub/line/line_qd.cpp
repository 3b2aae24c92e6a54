#include "vub/line/line_qd.h"

#include <strings.h>
#include <unistd.h>

#include "vub/core/debug.h"
#include "vub/core/media.h"
#include "vub/core/qdcli.h"
#include "vub/core/settings.h"
#include "vub/line/line.h"
#include "vub/line/line_sdp.h"
#include "vub/sipstack/rfc3264.h"

std::string gs_line_qd_watch_path = "/tmp/.qd_cli0";

namespace {
// The registry entry of the line's watch connection; null when there is none.
ksock* watch_entry(klist* socks, line* l) {
    for (void* d = klist_first(socks); d != nullptr; d = klist_next(socks, d)) {
        auto* e = static_cast<ksock*>(d);
        if (e->arg == l && e->recv_cb == qd_trans_recv && e->fd >= 0) return e;
    }
    return nullptr;
}

void close_watch(klist* socks, line* l) {
    if (ksock* e = watch_entry(socks, l); e != nullptr) {
        ::close(e->fd);
        e->fd = -1;  // the loop drops the entry
    }
    l->qd_fd = -1;
}
}  // namespace

int line_connect_qd(line* l, ktimer* timers) {
    if (l == nullptr || timers == nullptr) return 0;
    ktimer_reset(timers, line_connect_qd_timer, l);
    ktimer_set(timers, 1000, line_connect_qd_timer, l);
    return 0;
}

int line_connect_qd_timer(void* arg) {
    auto* l = static_cast<line*>(arg);
    app* a = line_app(l);
    if (qd_watch_connect(l, &a->socks, gs_line_qd_watch_path.c_str()) != 0) {
        kdebug("qd connect error!");
        return 1;
    }
    ksock* e = watch_entry(&a->socks, l);
    l->qd_fd = e != nullptr ? e->fd : -1;
    l->gw_info = l->client != nullptr ? l->client->getinfo() : nullptr;
    if (l->gw_info == nullptr) {
        kdebug("get qd info error!");
        close_watch(&a->socks, l);
        return 1;
    }
    line_media_init(l);
    return 0;
}

int line_media_init(line* l) {
    if (l == nullptr) return 0;
    if (l->sdp_ctx != nullptr) osip_rfc3264_reset_media(l->sdp_ctx);
    qd_map_reset();
    if (l->gw_info != nullptr && l->sdp_ctx != nullptr) {
        for (const qdproto::device_info& d : l->gw_info->devices) {
            if (strcasecmp(d.kind.c_str(), "audio") != 0) continue;
            for (const qdproto::media_fmt& f : d.formats) {
                qd_item* q = find_qd_item_by_qd(f.name.c_str());
                if (q == nullptr || q->in_use) continue;
                q->holder = f.name;
                add_media(l->sdp_ctx, q->payload_type, q->sdp_name);
                q->in_use = 1;
            }
        }
        if (gi_outband_dtmf_type == 1) add_media(l->sdp_ctx, gi_dtmf_pt, "telephone-event/8000");
    }
    if (debug) {
        if (l->sdp_ctx != nullptr) __osip_rfc3264_print_codecs(l->sdp_ctx);
        qd_map_print();
    }
    return 0;
}

void line_qd_install() {
    g_line_services.connect_qd_later = [](line* l) {
        if (l == nullptr) return;
        l->qd_fd = -1;
        line_connect_qd(l, &line_app(l)->timers);
    };
}
