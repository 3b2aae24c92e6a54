// What a DSP client sends, on any bytes; the first byte picks the decoder: 0-2 a request on a
// voice, control or GPIO node (applied to a line's state, the reply decoded again), 3 a hello,
// 4 a frame record, 5 a sound file.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/vpdsp/vpdsp_wire.h"
#include "platform/vpsim/audio_file.h"
#include "platform/vpsim/dsp_state.h"
#include "platform/vpsim/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::span<const uint8_t> in(data + 1, size - 1);
    switch (data[0] % 6) {
        case 0:
        case 1:
        case 2: {
            static const vpsim::Node nodes[] = {vpsim::Node::Voice, vpsim::Node::Ctl,
                                                vpsim::Node::Gpio};
            vpsim::Node node = nodes[data[0] % 3];
            vpsim::DspLine line;
            vpsim::Gpio gpio;
            std::string logged;
            auto out = vpsim::handle_request_message(
                node, node == vpsim::Node::Gpio ? nullptr : &line,
                node == vpsim::Node::Gpio ? &gpio : nullptr, in, &logged);
            auto reply = vpdsp_wire::decode_reply(out);
            if (!reply || logged.empty()) __builtin_trap();
            if (reply->data.size() > VPDSP_TYPE_SIZE) __builtin_trap();
            (void)vpsim::describe(line);
            break;
        }
        case 3:
            (void)vpdsp_wire::decode_hello(in);
            (void)vpdsp_wire::decode_ack(in);
            break;
        case 4: {
            vpsim::Frame f;
            if (vpsim::unpack_frame(in, f) && f.payload.size() + vpsim::kFrameHeader > in.size())
                __builtin_trap();
            break;
        }
        case 5: {
            std::vector<int16_t> samples;
            std::string err = vpsim::parse_audio(in, samples);
            if (samples.size() * 2 > in.size()) __builtin_trap();
            break;
        }
    }
    return 0;
}
