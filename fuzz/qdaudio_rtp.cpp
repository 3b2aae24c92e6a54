// Received RTP bytes into the audio path: payload bounds, every decoder of every codec and
// sample kind through a device's write and skip, and the jitter buffer fed with the packet's
// sequence number and timestamp.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "qd/codec/conv/codec.h"
#include "qd/codec/rtp.h"
#include "qd/jb/jitter.h"

namespace {

struct state {
    std::vector<codec_ptr> codecs;
    std::vector<decoder_ptr> decoders;
    std::vector<codec_channel> channels;
    std::unique_ptr<jitter_buffer> jb;
    uint32_t now = 0;

    state() {
        codecs.push_back(create_g711alaw_codec());
        codecs.push_back(create_g711ulaw_codec());
        codecs.push_back(create_gsm_codec());
        for (auto& c : codecs) {
            media_fmt f = c->format();
            for (int kind = 1; kind <= 3; ++kind) decoders.push_back(c->create_decoder(f, kind));
        }
        channels.resize(decoders.size());
        jb = jitter_buffer_create(30, 250, 200, [this] { return now; });
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static state s;
    std::span<const uint8_t> pkt(data, size);
    auto pl = rtp::payload_of(pkt);
    if (pl && (pl->offset + pl->length > size)) __builtin_trap();
    for (size_t i = 0; i < s.decoders.size(); ++i) {
        codec_channel& ch = s.channels[i];
        if (ch.playback_len > 4096) ch.playback_len = 0;  // keep memory bounded across runs
        int n = s.decoders[i]->convert(ch, pkt);
        if (n < 0 || static_cast<size_t>(n) > ch.playback_buf.size()) __builtin_trap();
        if (ch.playback_len > ch.playback_buf.size()) __builtin_trap();
        s.decoders[i]->convert(ch, {});  // comfort noise over what is there
    }
    if (pl) {
        jb_slot& slot = s.jb->spare();
        slot.seq = rtp::sequence(data);
        slot.timestamp = rtp::timestamp(data);
        slot.length = static_cast<uint16_t>(std::min<size_t>(pl->length, slot.capacity));
        std::copy_n(data + pl->offset, slot.length, slot.bytes.begin());
        s.now += data[1] & 0x3F;
        s.jb->insert_current();
        s.jb->load(slot.timestamp - (data[0] & 0x0F) * 160);
    }
    return 0;
}
