// A driver of one listening stream relay socket for the wire tests: binds through the relay
// server of --relay-server (blocking, or with --nonblock through the readiness callbacks),
// listens, and accepts every peer that connects to the public address. Each accepted socket
// sends "hello\n" and answers every piece of data it receives with "echo:" and the data. One
// line on standard output per event:
//
//   established N ADDR:PORT     the N-th BIND completed (2 and on: after a rebind)
//   listening ADDR:PORT
//   accepted PEER:PORT sock=FD
//   accept-null ERRNO
//   recv TEXT                   data of an accepted socket
//   peer-closed
//   failed EVENTS ERRNO         a failure of the listening socket
//
// The program ends when its standard input closes.
#include <arpa/inet.h>
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/options.h"
#include "framework/sockreg.h"
#include "qd/relay/relay.h"

namespace {

const app_option kOptions[] = {
    {"relay-server", 0, nullptr, OPT_TEXT_LIST, "relay server"},
    {"relay-port", 0, nullptr, OPT_TEXT, "relay port"},
    {"relay-username", 0, nullptr, OPT_TEXT, "relay username"},
    {"relay-password", 0, nullptr, OPT_TEXT, "relay password"},
    {"relay-encrypt", 0, nullptr, OPT_FLAG, "relay encrypt"},
    {"nonblock", 0, nullptr, OPT_FLAG, "non-blocking command exchange"},
    {nullptr, 0, nullptr, OPT_FLAG, nullptr},
};

relay* g_listener = nullptr;
std::vector<relay*> g_accepted;
int g_established = 0;

std::string text_of(const sockaddr_in& a) {
    return std::string(inet_ntoa(a.sin_addr)) + ":" + std::to_string(ntohs(a.sin_port));
}

std::string public_address(relay* r) {
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    if (relay_getsockname(r, reinterpret_cast<sockaddr*>(&a), &l) < 0) return "?";
    return text_of(a);
}

void on_peer_data(void* arg, int events, int) {
    auto* a = static_cast<relay*>(arg);
    char buf[512];
    int n = (events & RELAY_EV_ERROR) ? -1 : relay_recv(a, buf, sizeof(buf), 0);
    if (n < 0 && (relay_get_last_error(a) == EAGAIN || relay_get_last_error(a) == EINTR)) return;
    if (n <= 0) {
        std::printf("peer-closed\n");
        std::erase(g_accepted, a);
        relay_close(a);
        return;
    }
    std::string text(buf, static_cast<size_t>(n));
    std::printf("recv %s\n", text.c_str());
    std::string echo = "echo:" + text;
    relay_send(a, echo.data(), echo.size(), 0);
}

void on_listener(void* arg, int events, int) {
    auto* r = static_cast<relay*>(arg);
    if (events & RELAY_EV_ERROR) {
        std::printf("failed %d %d\n", events, relay_get_last_error(r));
        return;
    }
    if (events & RELAY_EV_CMD) {
        std::printf("established %d %s\n", ++g_established, public_address(r).c_str());
        if (g_established == 1) {
            if (relay_listen(r) < 0) {
                std::printf("failed listen %d\n", relay_get_last_error(r));
                return;
            }
            std::printf("listening %s\n", public_address(r).c_str());
        }
        return;
    }
    if (!(events & RELAY_EV_READ)) return;
    sockaddr_in peer{};
    socklen_t pl = sizeof(peer);
    relay* a = relay_accept(r, reinterpret_cast<sockaddr*>(&peer), &pl);
    if (a == nullptr) {
        std::printf("accept-null %d\n", relay_get_last_error(r));
        return;
    }
    std::printf("accepted %s sock=%d\n", text_of(peer).c_str(), relay_get_sock(a));
    g_accepted.push_back(a);
    relay_send(a, "hello\n", 6, 0);
    relay_async_select(a, RELAY_EV_READ | RELAY_EV_ERROR, a, on_peer_data);
}

void on_stdin(void*, int, int fd) {
    char buf[64];
    if (read(fd, buf, sizeof(buf)) <= 0) {
        unregister_sock(fd, nullptr, on_stdin);
        app_quit(0);
    }
}

void on_quit(void*) {
    for (relay* a : g_accepted) relay_close(a);
    g_accepted.clear();
    if (g_listener) relay_close(g_listener);
    g_listener = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    app_init(argc, argv, kOptions, "relay_stream_probe");
    if (relay_socket_init() < 0) {
        std::printf("no relay server\n");
        return 1;
    }
    g_listener = relay_socket(AF_INET, SOCK_STREAM, 0);
    if (g_listener == nullptr) return 1;
    int32_t nonblock = app_getopt("nonblock") != nullptr;
    relay_setopt(g_listener, RELAY_OPT_NONBLOCK, &nonblock);
    relay_async_select(g_listener, RELAY_EV_READ | RELAY_EV_ERROR | RELAY_EV_CMD, g_listener,
                       on_listener);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    int rc = relay_bind(g_listener, reinterpret_cast<sockaddr*>(&any), sizeof(any));
    if (rc < 0 && relay_get_last_error(g_listener) != EINPROGRESS) {
        std::printf("failed bind %d\n", relay_get_last_error(g_listener));
        return 1;
    }
    register_sock(STDIN_FILENO, SOCK_EV_READ, nullptr, on_stdin);
    app_on_quit(nullptr, on_quit);
    return app_run();
}
