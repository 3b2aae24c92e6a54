// What the wire-test driver programs share: a millisecond clock and one request/answer exchange
// over UDP.
#pragma once

#include <netinet/in.h>

#include <string>

#include "vub/phone/resend.h"
#include "vub/sipstack/message.h"

long now_ms();

// Sends text to `to` and waits for a final answer with the same CSeq number, re-sending every
// 500 ms until `wait_ms` have passed. Null on time-out.
message_ptr exchange(int fd, const sockaddr_in& to, const std::string& text, int cseq,
                     long wait_ms);
