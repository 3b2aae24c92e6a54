// What a packet's payload type carries for a channel of the voice device: its write side and the
// packet interface's rtp2raw tell media, telephone events and comfort noise apart by it.
#pragma once

#include <cstdint>

#include "qd/vp/vpdsp.h"

enum class payload_kind { media, event, comfort_noise, unknown };

// What a packet of payload type pt carries for channel c: the media of its format, telephone
// events (its own event type, or 101 or 96 as peers send them), or comfort noise.
payload_kind classify_payload(const vpdsp_channel& c, uint8_t pt);
