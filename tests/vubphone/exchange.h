// What the wire-test driver programs share: a millisecond clock, addresses and the bound UDP
// socket, a message's text, and one request/answer exchange over UDP.
#pragma once

#include <netinet/in.h>

#include <string>

#include "vub/phone/resend.h"
#include "vub/sipstack/message.h"

long now_ms();

// The IPv4 address dotted:port.
sockaddr_in ipv4_address(const char* dotted, int port);
// A UDP socket bound to 127.0.0.1:port; -1 after printing why it could not be made.
int bind_udp_loopback(int port);
// The message as it goes on the wire.
std::string message_text(osip_message_t* msg);

// Sends text to `to` and waits for a final answer with the same CSeq number, re-sending every
// 500 ms until `wait_ms` have passed. Null on time-out.
message_ptr exchange(int fd, const sockaddr_in& to, const std::string& text, int cseq,
                     long wait_ms);
