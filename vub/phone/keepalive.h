// Local address towards the SIP server, server texts, and the UDP keepalive of the SIP socket
// after a silence (seconds on the caller's clock).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>
#include <vector>

// The keepalive datagram: CR, LF and the terminating zero byte.
constexpr char kKeepaliveDatagram[] = "\r\n";
constexpr size_t kKeepaliveLength = 3;

// Host and port of "host[:port]"; default_port when there is no port. False when the port is
// not a number from 1 to 65535 or the host is empty.
bool split_host_port(const std::string& text, int default_port, std::string* host, int* port);

// The server the phone's address faces: the outbound proxy, else the registrar, else the
// first account server that is set; empty when none.
std::string phone_server_text(const std::string& outbound_proxy, const std::string& server,
                              const std::vector<std::string>& account_servers);

// The local IPv4 address a datagram to server would leave from. 0 or -1 (reason in *error).
int find_local_address(const sockaddr_in& server, in_addr* local, std::string* error);

// Silence clock of the SIP socket: traffic stamps it; check says whether a keepalive burst is
// due now (and then counts the burst as traffic).
class KeepaliveClock {
  public:
    explicit KeepaliveClock(int interval_s) : interval_s_(interval_s) {}
    void traffic(long now_s) { last_ = now_s; }
    bool check(long now_s, bool no_keepalive) {
        if (no_keepalive || now_s - last_ < interval_s_) return false;
        last_ = now_s;
        return true;
    }
    int interval_s() const { return interval_s_; }

  private:
    int interval_s_;
    long last_ = 0;
};
