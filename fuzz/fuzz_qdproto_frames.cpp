// A byte stream as qd's server and vub's client read it: frames collected by the frame reader in
// pieces (the first input byte sets the piece size), each payload decoded as a request and as
// each reply.
#include <cstddef>
#include <cstdint>
#include <span>

#include "qd/proto/qdproto.h"

using namespace qdproto;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void payload(std::span<const uint8_t> p) {
    auto r = decode_request(p);
    if (r.ok()) {
        check(is_known_request(r.request.type));
        if (r.request.type == QD_MSG_REQUEST) {
            check(r.request.data.size() + 8 <= p.size());
            auto d = decode_dtmf_data(r.request.data);
            if (d)
                for (char c : d->digits) (void)is_dtmf_digit(c);
        }
        if (r.request.type == QD_MSG_SET_SESSION_ATTR)
            (void)parse_session_attr(r.request.name, r.request.value);
    }
    media_gateway_info g;
    (void)decode_get_info_reply(p, g);
    channel_info ci;
    (void)decode_open_channel_reply(p, ci);
    uint32_t id = 0;
    (void)decode_set_channel_info_reply(p, id, ci);
    (void)reply_text(p);
    (void)is_ack(p, QD_MSG_REQUEST_ACK);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t chunk = size_t{data[0]} + 1;
    std::span<const uint8_t> stream(data + 1, size - 1);
    frame_reader rd;
    for (size_t off = 0; off < stream.size(); off += chunk) {
        auto in = stream.subspan(off, std::min(chunk, stream.size() - off));
        while (true) {
            auto r = rd.feed(in);
            check(r.consumed <= in.size());
            in = in.subspan(r.consumed);
            if (r.st == frame_reader::status::frame) {
                check(!rd.payload().empty() && rd.payload().size() <= kMaxPayload);
                payload(rd.payload());
            } else if (r.st == frame_reader::status::oversized) {
                check(rd.oversized_length() > kMaxPayload);
            } else {
                check(in.empty());
                break;
            }
        }
    }
    return 0;
}
