#include "vub/line/line_ui.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "vub/core/debug.h"
#include "vub/core/ksock.h"
#include "vub/core/scratch.h"
#include "vub/core/settings.h"
#include "vub/core/ui.h"
#include "vub/line/line.h"
#include "vub/line/line_state_report.h"
#include "vub/phone/phonecall.h"
#include "vub/phone/registration.h"

namespace {
const char* greeting() {
    switch (gi_old_ui) {
        case 0:
            return "RSIP";
        case 2:
            return "STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n";
        default:
            return nullptr;
    }
}
}  // namespace

int create_ui_socket(const char* peer, int type, const char* local) {
    sockaddr_in in{};
    if (peer != nullptr && parse_sockaddr_in(peer, &in) == 0) {
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            kdebug("socket create error:%s", std::strerror(errno));
            return -1;
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
            kdebug("connect error:%s", std::strerror(errno));
            ::close(fd);
            return -1;
        }
        return fd;
    }
    sockaddr_un self{};
    if (local == nullptr || std::strlen(local) >= sizeof self.sun_path) {
        kdebug("socket bind error:%s", std::strerror(ENAMETOOLONG));
        return -1;
    }
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        kdebug("socket create error:%s", std::strerror(errno));
        return -1;
    }
    self.sun_family = AF_UNIX;
    std::memcpy(self.sun_path, local, std::strlen(local) + 1);
    ::unlink(local);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
        kdebug("socket bind error:%s", std::strerror(errno));
        ::close(fd);
        return -1;
    }
    kdebug("create socket %d with %s", fd, local);
    return fd;
}

int line_connect_ui(line* l, klist* socks) {
    kdebug("CHECKPOINT");
    // The console and AF_UNIX peers are the UI channel's own forms.
    if (!ui_ipv4_peer(l->ui_path)) {
        const int rc = ui_open(l, socks);
        if (rc != 0) l->ui_fd = -1;
        return rc;
    }
    const int fd = create_ui_socket(l->ui_path.c_str(), SOCK_DGRAM, l->ui_cli_path.c_str());
    if (fd < 0) {
        kdebug("socket create error!");
        l->ui_fd = -1;
        return -1;
    }
    l->ui_fd = fd;
    if (const char* g = greeting(); g != nullptr)
        (void)::send(fd, g, std::strlen(g), MSG_NOSIGNAL | MSG_DONTWAIT);
    ksock_register(socks, fd, ui_trans_send, ui_trans_recv, ui_trans_error, l);
    return 0;
}

int line_ui_cmd(line* l, const char* text) {
    if (l == nullptr || text == nullptr || l->ui_fd < 0) return 0;
    (void)ui_queue_text(l, &line_app(l)->socks, text);
    return 0;
}

int line_ui_cmdf(line* l, const char* format, ...) {
    if (gs_buffer_init() != 0) return 0;
    auto* buf = reinterpret_cast<char*>(gs_buffer);
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, GS_BUFFER_SIZE, format, ap);
    va_end(ap);
    return line_ui_cmd(l, buf);
}

int show_pending_call(const line_pending_call& call, line* l) {
    const char* word = call.list_role == 1 ? "INCOMING" : "PENDING";
    int n = -1;
    if (gi_mul_svr && call.account_number > 0)
        n = call.account_number - 1;
    else if (gi_mul_num && call.contact_index >= 0)
        n = call.contact_index + 1;
    if (n >= 0) {
        if (gi_cs_phone)
            line_ui_cmdf(l, "LINE%d %s %s,%s", n, word, call.user.c_str(), call.call_id.c_str());
        else
            line_ui_cmdf(l, "LINE%d %s %s", n, word, call.user.c_str());
    } else if (gi_p2p && call.account_number == 0) {
        line_ui_cmdf(l, "LINE1 %s P2P", word);
    }
    return 0;
}

int line_show_pending_call(line* l, const std::vector<line_pending_call>& calls) {
    if (calls.empty()) {
        if (gi_old_ui == 0) {
            line_ui_cmd(l, "SCRI");
            line_ui_cmd(l, "LED:OFF");
        } else if (gi_old_ui == 2) {
            line_state_text_append(l, "pending: \n");
        }
        if (gi_mul_svr || gi_mul_num) line_ui_cmd(l, "LINEX NOPEND");
        return 0;
    }
    if (gi_pending_lbc) {
        line_ui_cmd(l, "LINEX NOPEND");
        for (const line_pending_call& c : calls) show_pending_call(c, l);
        return 0;
    }
    const std::string& user = calls.front().user;
    if (gi_old_ui == 0) {
        line_ui_cmdf(l, "SCRI %s pending", user.c_str());
        line_ui_cmd(l, "LED:ON");
    } else if (gi_old_ui == 2) {
        char text[sizeof l->state_text];
        std::snprintf(text, sizeof text, "pending: %s\n", user.c_str());
        line_state_text_append(l, text);
    }
    return 0;
}

std::vector<line_pending_call> line_pending_calls(const line* l) {
    std::vector<line_pending_call> out;
    if (l == nullptr) return out;
    for (void* p : l->calls) {
        const auto* c = static_cast<const PhoneCall*>(p);
        if (c == nullptr) continue;
        line_pending_call v;
        v.list_role = c->is_pending;
        v.account_number = c->alias != nullptr ? c->alias->id : 0;
        v.contact_index = c->contact != nullptr ? c->contact->index : -1;
        if (c->dialog != nullptr) {
            if (c->dialog->call_id != nullptr) v.call_id = c->dialog->call_id;
            const osip_to_t* r = c->dialog->remote_uri;
            if (r != nullptr && r->url != nullptr && r->url->username != nullptr)
                v.user = r->url->username;
        }
        out.push_back(std::move(v));
    }
    return out;
}

int line_show_pending_call(line* l) {
    return line_show_pending_call(l, line_pending_calls(l));
}

void line_show_invite_failed(line* l, int rc) {
    if (gi_old_ui != 0) return;
    line_ui_cmd(l, "ss");
    line_ui_cmdf(l, "display %s", rc == -2 ? "NOT REGISTERED" : "LINE ERROR");
    line_ui_cmd(l, "bz");
}

void line_show_idle(line* l) {
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "idle");
        line_show_pending_call(l);
    } else if (gi_old_ui == 2) {
        line_show_pending_call(l);
    }
}
