// Wire forms and records that several control protocol tests start from.
#pragma once

#include <cstdint>
#include <vector>

#include "qd/proto/records.h"
#include "tests/qdproto/hex.h"

// The built-in ulaw format as written on the wire.
inline const std::vector<uint8_t> kUlaw = hx(
    "75 6c 61 77 00*28 | 00 | 00 00 01 00 | 00 | 40 1f 00 00 | 08 00 | 08 00 | 14 00 | 01 00 | 00");

// chan() as written on the wire.
inline const std::vector<uint8_t> kChan33 =
    hx("44 33 22 11 | 01 00 00 00 | 03 | 0a 00 00 01 0f a0 | 0a 00 00 01 0f a1 | 00*6 | "
       "0a 00 00 02 0f a1");

// id 0x11223344, RTP session 1, direction 3, local 10.0.0.1:4000/4001, no remote RTP,
// remote RTCP 10.0.0.2:4001.
inline qdproto::channel_info chan() {
    qdproto::channel_info ci;
    ci.channel_id = 0x11223344;
    ci.rtp_session_id = 1;
    ci.direction = 3;
    ci.local_rtp = qdproto::make_sin(0x0a000001, 4000);
    ci.local_rtcp = qdproto::make_sin(0x0a000001, 4001);
    ci.remote_rtcp = qdproto::make_sin(0x0a000002, 4001);
    return ci;
}
