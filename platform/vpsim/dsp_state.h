// What the programs set on a simulated DSP line, and the answers to their requests.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "platform/vpdsp/vpdsp.h"
#include "platform/vpdsp/vpdsp_wire.h"

namespace vpsim {

enum class Node : uint8_t {
    Voice = VPDSP_NODE_VOICE,
    Ctl = VPDSP_NODE_CTL,
    Gpio = VPDSP_NODE_GPIO
};

struct DspLine {
    uint32_t codec = VPDSP_CODEC_DISABLE;
    uint32_t vad = 0;
    uint32_t threshold = 0;
    uint32_t conference = 0;
    uint32_t tone = 0;
    uint32_t ring = 0;
    uint32_t dtmf_gen = 0;  // 0 when stopped
    uint32_t dtmf_detect = 0;
    uint32_t caps = 0;
    std::string type = "140";
    bool on_hook = true;
    std::map<uint16_t, uint8_t> pin_out;      // written DSP pins (port << 4 | bit)
    std::map<uint16_t, uint8_t> pin_in;       // levels set from the command socket
    std::map<uint16_t, uint32_t> pin_config;  // configuration values

    uint8_t payload_id() const { return uint8_t(codec >> 16); }
    bool disabled() const { return payload_id() == 0xFF; }
    bool packet_mode() const { return codec & 0x40000000; }
    // Silence suppression: the vad request, or a codec code that asks for it.
    bool silence_suppression() const;
};

struct Gpio {
    std::map<uint32_t, uint32_t> in;   // levels set from the command socket
    std::map<uint32_t, uint32_t> out;  // levels written
    std::map<uint32_t, uint32_t> irq;  // request number -> last value
};

// Decodes one request message and applies it; `line` is null for the GPIO node, `gpio` null for
// the DSP nodes. Always gives a reply (malformed requests get -1 with an error number).
vpdsp_wire::Reply apply_request(Node node, DspLine* line, Gpio* gpio,
                                const vpdsp_wire::Request& req);
// The whole decoder: message bytes in, reply bytes out; the decoded request (or null) for the
// log through `logged`.
std::vector<uint8_t> handle_request_message(Node node, DspLine* line, Gpio* gpio,
                                            std::span<const uint8_t> msg, std::string* logged);

// The line's DSP state as key=value pairs.
std::string describe(const DspLine& l);

}  // namespace vpsim
