#include "vub/core/ui.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vub/core/debug.h"
#include "vub/core/object.h"
#include "vub/core/qdcli.h"
#include "vub/core/scratch.h"
#include "vub/core/settings.h"
#include "vub/core/state.h"

line_services g_line_services;

namespace {
int post(line* l, int event) {
    return state_proc_event(line_state_handle, event, &l->state, l);
}

bool starts(const char* text, const char* word) {
    return std::strncmp(text, word, std::strlen(word)) == 0;
}

// The text from its (n+1)-th character on; empty when the text is shorter (a bounded read, so a
// short word never reads past its end).
const char* from(const char* text, size_t n) {
    const size_t len = std::strlen(text);
    return n <= len ? text + n : text + len;
}

// Flash-style words: "hf", "hf1".."hf4", ":retrieve", ":retrieve1"..":retrieve4".
void flash_word(line* l, const char* text, size_t word_len, int event) {
    l->flash_index = 0;
    l->pending_dial.clear();
    const char d = text[word_len];
    if (d >= '1' && d <= '4') {
        l->flash_index = d - '0';
        const char* rest = from(text, word_len + 2);
        if (gi_cs_phone && std::strlen(rest) > 3) l->pending_dial = rest;
    }
    post(l, event);
}

// Menu words that do nothing but post their event; -1 when text starts with none of them.
int menu_event(const char* text) {
    static constexpr struct {
        const char* word;
        int event;
    } words[] = {
        {":hold", LUE_HOLD},     {":transfer", LUE_TRANSFER}, {":conf", LUE_CONF},
        {":logout", LUE_LOGOUT}, {":login", LUE_LOGIN},       {":btransfer", LUE_BLIND_TRANSFER},
    };
    for (const auto& w : words)
        if (starts(text, w.word)) return w.event;
    return -1;
}

std::string without_last(const char* text) {
    std::string s(text);
    if (!s.empty()) s.pop_back();
    return s;
}
}  // namespace

int process_dispatch(line* l, const char* text) {
    const int n = std::atoi(text);
    if (gi_dispatch && n >= 1 && n <= 5) return post(l, 12 + n);
    return n;
}

int ui_process_text(line* l, const char* text) {
    kdebug("receive ui: %s", text);
    if (starts(text, "hd")) {
        if (gi_cs_phone) {
            l->pending_dial.clear();
            const char* rest = from(text, 3);
            if (std::strlen(rest) > 3) l->pending_dial = rest;
        }
        post(l, LUE_HOOK_ON);
    } else if (starts(text, "hu")) {
        l->reject_code = text[2] == ' ' ? std::atoi(text + 3) : 0;
        post(l, LUE_HOOK_OFF);
    } else if (starts(text, "hf")) {
        flash_word(l, text, 2, LUE_HOOK_FLASH);
    } else if (starts(text, "ssack")) {
    } else if (const int event = menu_event(text); event >= 0) {
        post(l, event);
    } else if (starts(text, ":retrieve")) {
        flash_word(l, text, 9, LUE_RETRIEVE);
    } else if (starts(text, "ced")) {
        if (l->t38) post(l, LUE_T38);
    } else if (starts(text, "DISPATCH")) {
        process_dispatch(l, from(text, 9));
    } else if (starts(text, "MSG")) {
        if (g_line_services.alias_message) g_line_services.alias_message(l, from(text, 4));
    } else if (starts(text, "NTF")) {
        if (g_line_services.alias_notify) g_line_services.alias_notify(l, from(text, 4));
    } else if (starts(text, "INFO")) {
        if (g_line_services.phonectl_with_info)
            g_line_services.phonectl_with_info(l, from(text, 5));
    } else if (starts(text, "DND")) {
        post(l, LUE_DND);
    } else if (starts(text, "RPID")) {
        l->rpid.clear();
        const char* rest = from(text, 5);
        if (rest[0] != '\0') l->rpid = without_last(rest);
    } else if (starts(text, "HW")) {
        if (text[2] == 'F') {
            post(l, LUE_HW_FAIL);
        } else if (text[2] == 'S') {
            l->hw_disabled = 0;
            post(l, LUE_HW_OK);
        } else if (starts(text + 2, "INDISABLE")) {
            l->hw_disabled = 1;
        }
    } else if (starts(text, "mdebug")) {
        gi_mdebug_p = 1;
    } else if (starts(text, "SIP_DEBUG")) {
        debug = std::atoi(from(text, 10));
    } else if (starts(text, "dtmf")) {
        if (l->current_call == nullptr) return -1;
        const int slot = g_line_services.call_media_session != nullptr
                             ? g_line_services.call_media_session(l->current_call)
                             : 0;
        qdcli_call_set_session_attr(l->client, slot, "dtmfstart",
                                    starts(text + 4, "mute") ? "1" : "0");
    } else if (starts(text, "PNUM")) {
        const char* rest = from(text, 5);
        gs_dial_digits = rest[0] != '\0' ? without_last(rest) : std::string();
    } else if (text[0] != '\0') {
        l->input = text;
        post(l, LUE_INPUT);
    }
    return 0;
}

namespace {
// One received text: a NUL inside ends the word, and unless it is a message its newlines become
// blanks.
int handle_text(line* l, char* text) {
    const size_t len = std::strlen(text);
    if (std::strncmp(text, "MSG", 3) != 0) {
        for (size_t i = 0; i < len; ++i)
            if (text[i] == '\n') text[i] = ' ';
    }
    return ui_process_text(l, text);
}

int handle_console_line(line* l, size_t len) {
    std::string text = l->console_input.substr(0, len);
    l->console_input.erase(0, len);
    return handle_text(l, text.data());
}

// Console mode: what standard input holds is read with one read(2) and every complete line in it
// (with its newline, as a line of the peer's) is handled at once; a line longer than a datagram
// is cut there. At the end of input the text left without a newline is handled as well and
// standard input leaves the poll set (it stays open), so that the loop never spins on it.
int console_read(ksock* entry) {
    auto* l = static_cast<line*>(entry->arg);
    constexpr size_t kMaxLine = GS_BUFFER_SIZE - 1;
    char buf[4096];
    ssize_t n;
    do {
        n = ::read(entry->fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    int rc = 0;
    if (n > 0) l->console_input.append(buf, static_cast<size_t>(n));
    for (;;) {
        const size_t nl = l->console_input.find('\n');
        if (nl != std::string::npos && nl < kMaxLine) {
            rc = handle_console_line(l, nl + 1);
        } else if (l->console_input.size() >= kMaxLine) {
            rc = handle_console_line(l, kMaxLine);
        } else {
            break;
        }
    }
    if (n <= 0) {
        kdebug("end of console input");
        if (!l->console_input.empty()) rc = handle_console_line(l, l->console_input.size());
        entry->fd = -1;  // out of the poll set; standard input itself is not closed
    }
    return rc;
}

// Console output: standard input cannot be polled for writing (a pipe's reading end never is),
// so a text goes to standard output at once, in cyan, its terminating NUL turned into a newline.
void console_write(const uint8_t* data, size_t len) {
    std::string text(reinterpret_cast<const char*>(data), len);
    if (!text.empty()) text.back() = '\n';
    std::fputs("\033[1;36m", stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputs("\033[m", stdout);
    std::fflush(stdout);
}

// The sender of a UI datagram as text: a peer's path, or address and port for an IPv4 peer.
std::string sender_text(const sockaddr_storage& from, socklen_t len) {
    if (from.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(from);
        char ip[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &in.sin_addr, ip, sizeof ip);
        return std::string(ip) + ":" + std::to_string(ntohs(in.sin_port));
    }
    if (from.ss_family != AF_UNIX || len <= sizeof(sa_family_t)) return {};
    const auto& un = reinterpret_cast<const sockaddr_un&>(from);
    return std::string(un.sun_path, strnlen(un.sun_path, len - sizeof(sa_family_t)));
}

}  // namespace

int ui_trans_recv(ksock* entry) {
    auto* l = static_cast<line*>(entry->arg);
    if (entry->fd == STDIN_FILENO) return console_read(entry);
    if (gs_buffer_init() != 0) return -1;
    std::memset(gs_buffer, 0, GS_BUFFER_SIZE);
    char* text = reinterpret_cast<char*>(gs_buffer);
    sockaddr_storage from_addr{};
    socklen_t alen = sizeof from_addr;
    const ssize_t n = ::recvfrom(entry->fd, text, GS_BUFFER_SIZE - 1, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from_addr), &alen);
    if (n < 0) return (errno == EINTR || errno == EAGAIN) ? 0 : -1;
    text[n] = '\0';
    const std::string from = sender_text(from_addr, alen);
    kdebug("receive %d bytes from UI socket=%d addr=%.*s: %s", static_cast<int>(n), entry->fd,
           static_cast<int>(from.size()), from.c_str(), text);
    return handle_text(l, text);
}

int ui_trans_send(ksock* entry) {
    auto* b = static_cast<send_buf*>(klist_pop(&entry->send_queue));
    if (b == nullptr) return 0;
    if (entry->fd == STDIN_FILENO) {
        console_write(b->data.data(), b->data.size());
        send_buf_destroy(b);
        return 0;
    }
    std::string path;
    if (b->addr.size() > sizeof(sa_family_t)) {
        const char* p = reinterpret_cast<const char*>(b->addr.data()) + sizeof(sa_family_t);
        path.assign(p, strnlen(p, b->addr.size() - sizeof(sa_family_t)));
    }
    if (gi_old_ui == 2)
        kdebug("send msg to ui socket=%d addr:%s\n%.*s\n", entry->fd, path.c_str(),
               static_cast<int>(b->data.size()), reinterpret_cast<const char*>(b->data.data()));
    else
        kdebug("send msg:%.*s to ui socket=%d addr:%s", static_cast<int>(b->data.size()),
               reinterpret_cast<const char*>(b->data.data()), entry->fd, path.c_str());
    return ksock_send_buf(entry, b);
}

int ui_trans_error(ksock* entry) {
    // Standard input whose writer has gone reports a hang-up without data: that is its end.
    if (entry->fd == STDIN_FILENO) return console_read(entry);
    return 0;
}

namespace {
bool unix_address(const std::string& path, sockaddr_un* out) {
    if (path.size() >= sizeof out->sun_path) return false;  // would not fit with its NUL
    *out = sockaddr_un{};
    out->sun_family = AF_UNIX;
    std::memcpy(out->sun_path, path.c_str(), path.size() + 1);
    return true;
}
}  // namespace

int ui_open(line* l, klist* socks) {
    if (l->ui_path.empty()) {
        l->ui_fd = STDIN_FILENO;
        ksock_register(socks, STDIN_FILENO, ui_trans_send, ui_trans_recv, ui_trans_error, l);
        return 0;
    }
    sockaddr_un self{}, peer{};
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || !unix_address(l->ui_cli_path, &self) || !unix_address(l->ui_path, &peer)) {
        if (fd >= 0) ::close(fd);
        kdebug("socket create error!");
        return -1;
    }
    ::unlink(self.sun_path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
        ::close(fd);
        kdebug("socket create error!");
        return -1;
    }
    l->ui_fd = fd;
    static const char kOld[] = "RSIP";
    static const char kNew[] = "STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n";
    const char* greeting = gi_old_ui == 0 ? kOld : (gi_old_ui == 2 ? kNew : nullptr);
    if (greeting != nullptr)
        (void)::sendto(fd, greeting, std::strlen(greeting), MSG_NOSIGNAL | MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    ksock_register(socks, fd, ui_trans_send, ui_trans_recv, ui_trans_error, l);
    return 0;
}

bool ui_ipv4_peer(const std::string& path) {
    sockaddr_in in{};
    return !path.empty() && parse_sockaddr_in(path.c_str(), &in) == 0;
}

int ui_queue_text(line* l, klist* socks, const char* text) {
    if (l->ui_fd < 0) return -1;
    const size_t len = std::strlen(text) + 1;
    if (l->ui_fd == STDIN_FILENO) {
        console_write(reinterpret_cast<const uint8_t*>(text), len);
        return 0;
    }
    // An IPv4 peer's socket is connected to it; any other peer is named by its AF_UNIX path.
    if (ui_ipv4_peer(l->ui_path)) return ksock_send(socks, l->ui_fd, text, len);
    sockaddr_un peer{};
    if (!unix_address(l->ui_path, &peer)) return -1;
    return ksock_sendto(socks, l->ui_fd, text, len, reinterpret_cast<sockaddr*>(&peer),
                        sizeof peer);
}
