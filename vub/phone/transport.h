// Receive filters of the SIP UDP transport: the spam pattern, the STUN answer filter (answers
// only from the configured server for an outstanding transaction), and the NAT rewrite of the
// first Via and Contact with the datagram's source.
#pragma once

#include <netinet/in.h>
#include <osipparser2/osip_parser.h>

#include <array>
#include <cstddef>
#include <deque>
#include <string>

// 1 when the spam filter is on and text matches the spam pattern ('.' also covers line ends).
int transport_spam_filter(const char* text);

// STUN probing of the phone: the server, the Binding Requests in flight and what the answers
// told. Only the ids of the last few requests are outstanding.
class StunProbe {
  public:
    static constexpr size_t kOutstanding = 4;
    using txid = std::array<unsigned char, 16>;

    void set_server(const sockaddr_in& server) {
        server_ = server;
        configured_ = true;
    }
    bool configured() const { return configured_; }
    const sockaddr_in& server() const { return server_; }
    // Encodes a fresh Binding Request (28 bytes) into buf and keeps its id outstanding.
    size_t build_request(char* buf, size_t len);

    // 0 when the datagram was a Binding Response from the server to an outstanding request and
    // has been consumed (public address and port updated); -1 otherwise (the datagram goes on).
    // first is set when this was the first answer ever.
    int filter(const char* data, size_t length, const sockaddr_in& from, bool* first);

    const std::string& public_addr() const { return public_addr_; }
    int sip_port() const { return sip_port_; }
    bool stun_ok() const { return stun_ok_; }

  private:
    sockaddr_in server_{};
    bool configured_ = false;
    std::deque<txid> outstanding_;
    std::string public_addr_;
    int sip_port_ = 0;
    bool stun_ok_ = false;
};

// Opens the non-blocking SIP socket bound to address:port (empty address: any). -1 when it
// cannot be made or bound, with the reason logged and written to *error.
int sip_socket_open(const std::string& address, int port, std::string* error);

// With the NAT setting: a request's first Via, and any message's first Contact, get the source
// address and port. 0, or -1 when nothing was rewritten.
int transport_nat_rewrite(osip_message_t* message, const sockaddr_in& from);
