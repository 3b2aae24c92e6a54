#include "vub/core/media.h"

#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vub/core/config.h"
#include "vub/core/debug.h"
#include "vub/core/line_if.h"
#include "vub/core/qdcli.h"
#include "vub/core/scratch.h"

const codec_row codec_table[] = {{"ulaw"},  {"alaw"},   {"g7231"}, {"g729"},
                                 {"g729a"}, {"g729ab"}, {"gsm"},   {nullptr}};

qd_item qd_map[] = {
    {"PCMU/8000", "ulaw", 0, 8, 0, 1, {}, 0},    {"GSM/8000", "gsm", 3, 33, 0, 20, {}, 0},
    {"G723/8000", "g723", 4, 24, 0, 30, {}, 0},  {"PCMA/8000", "alaw", 8, 8, 0, 1, {}, 0},
    {"G729/8000", "g729", 18, 10, 0, 10, {}, 0}, {nullptr, nullptr, 0, 0, 0, 0, {}, 0},
};

namespace {
bool name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '!';
}
bool blank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}
constexpr size_t kTokenMax = 63;  // the name area holds 63 characters; longer names are refused

// Closes a lost watch connection and arms the line's reconnection.
void watch_lost(ksock* entry) {
    kdebug("restart qd....");
    ::close(entry->fd);
    entry->fd = -1;
    auto* l = static_cast<line*>(entry->arg);
    if (g_line_services.connect_qd_later != nullptr) g_line_services.connect_qd_later(l);
}
}  // namespace

const codec_row* codec_list_find(const std::vector<const codec_row*>& rows, const char* name) {
    for (const codec_row* r : rows)
        if (std::strcmp(r->name, name) == 0) return r;
    return nullptr;
}

std::string codec_pref_next_token(const char* text, size_t* cursor) {
    size_t i = *cursor;
    while (text[i] != '\0' && blank(text[i])) ++i;
    const size_t start = i;
    while (text[i] != '\0' && name_char(text[i])) ++i;
    std::string name(text + start, i - start);
    if (name.empty()) {
        *cursor = i;
        return {};
    }
    while (text[i] != '\0' && blank(text[i])) ++i;
    if (text[i] == ',' || text[i] == ':') ++i;
    *cursor = i;
    // No codec name is that long: such a name matches nothing and is passed over.
    if (name.size() > kTokenMax) return std::string("!");
    return name;
}

codec_list build_qd_info(int account_index, void* arg) {
    codec_list list;
    list.arg = arg;
    char key[48];
    std::snprintf(key, sizeof key, "P%d_AUDIO_CODEC_PREFERENCE", account_index);
    const std::optional<std::string> pref = getcfg(key);
    if (!pref) {
        for (const codec_row* r = codec_table; r->name != nullptr; ++r) list.rows.push_back(r);
        return list;
    }
    size_t cursor = 0;
    for (;;) {
        const std::string name = codec_pref_next_token(pref->c_str(), &cursor);
        if (name.empty()) break;
        for (const codec_row* r = codec_table; r->name != nullptr; ++r)
            if (name == r->name && codec_list_find(list.rows, r->name) == nullptr)
                list.rows.push_back(r);
    }
    return list;
}

qd_item* find_qd_item_by_sdp(const char* name) {
    if (name == nullptr) return nullptr;
    for (qd_item* q = qd_map; q->sdp_name != nullptr; ++q)
        if (strncasecmp(q->sdp_name, name, std::strlen(q->sdp_name)) == 0) return q;
    return nullptr;
}

qd_item* find_qd_item_by_qd(const char* name) {
    if (name == nullptr) return nullptr;
    for (qd_item* q = qd_map; q->sdp_name != nullptr; ++q)
        if (std::strncmp(q->qd_name, name, std::strlen(q->qd_name)) == 0) return q;
    return nullptr;
}

qd_item* find_qd_item_by_pt(int payload_type) {
    for (qd_item* q = qd_map; q->sdp_name != nullptr; ++q)
        if (q->payload_type == payload_type) return q;
    return nullptr;
}

void qd_map_reset() {
    for (qd_item* q = qd_map; q->sdp_name != nullptr; ++q) q->in_use = 0;
}

void qd_map_print() {
    for (const qd_item* q = qd_map; q->sdp_name != nullptr; ++q)
        kdebug("%s\t%s\t%s\t%d", q->sdp_name, q->qd_name, q->holder.c_str(), q->in_use);
}

int qd_trans_send(ksock*) {
    return 0;
}

int qd_trans_recv(ksock* entry) {
    if (gs_buffer_init() != 0) return 0;
    ssize_t n;
    do {
        n = ::read(entry->fd, gs_buffer, GS_BUFFER_SIZE);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return 0;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    watch_lost(entry);
    return 0;
}

int qd_trans_error(ksock* entry) {
    if (entry->fd == -1) return 0;
    watch_lost(entry);
    return 0;
}

namespace {
// A unix stream connection to path, bound to local_path first; -1 on failure.
int unix_watch(const char* path, const char* local_path) {
    sockaddr_un self{}, peer{};
    if (std::strlen(path) >= sizeof peer.sun_path ||
        (local_path != nullptr && std::strlen(local_path) >= sizeof self.sun_path))
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A qd whose listening queue is full must not hold the agent in connect.
    const timeval tv{QDCLI_REPLY_TIMEOUT_MS / 1000, (QDCLI_REPLY_TIMEOUT_MS % 1000) * 1000};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (local_path != nullptr) {
        self.sun_family = AF_UNIX;
        std::strcpy(self.sun_path, local_path);
        ::unlink(local_path);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
            ::close(fd);
            return -1;
        }
    }
    peer.sun_family = AF_UNIX;
    std::strcpy(peer.sun_path, path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

int qd_watch_connect(line* l, klist* socks, const char* local_path) {
    const char* addr = l->qd_addr.c_str();
    int fd;
    if (std::strncmp(addr, "unix:", 5) == 0)
        fd = unix_watch(addr + 5, local_path);
    else if (std::strncmp(addr, "tcp:", 4) != 0 && std::strchr(addr, '/') != nullptr)
        fd = unix_watch(addr, local_path);
    else
        fd = qdcli_connect_addr(addr);
    if (fd < 0) return 1;
    qdcli* client = create_qdcli(addr);
    if (client == nullptr) {
        ::close(fd);
        return 1;
    }
    ksock_register(socks, fd, qd_trans_send, qd_trans_recv, qd_trans_error, l);
    // A qd that stops answering the client is lost like one that closes the watch connection:
    // the watch is closed and the reconnection armed, which replaces this client.
    client->on_lost = [socks, fd, l] {
        ksock* e = ksock_find(socks, fd);
        if (e != nullptr && e->arg == l && e->recv_cb == qd_trans_recv) watch_lost(e);
    };
    if (l->client != nullptr) l->client->release();
    l->client = client;
    return 0;
}
