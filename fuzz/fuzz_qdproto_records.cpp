// Every record decoder on any bytes; the first input byte picks the record (and, for device
// records, the second the format capacity). A record that decodes must encode again and decode
// to the same record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "qd/proto/records.h"

using namespace qdproto;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

template <typename Rec, typename Enc, typename Dec>
void round_trip(const Rec& r, Enc enc, Dec dec) {
    std::vector<uint8_t> buf(65536);
    int n = enc(r, std::span<uint8_t>(buf));
    if (n < 0) return;  // e.g. a format without a name
    Rec again;
    check(dec(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), again) == n);
    check(again == r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    std::span<const uint8_t> in(data + 2, size - 2);
    switch (data[0] % 5) {
        case 0: {
            media_fmt f;
            int n = decode_media_fmt(in, f);
            check(n == -1 || n == 51);
            if (n > 0) round_trip(f, encode_media_fmt, decode_media_fmt);
            break;
        }
        case 1: {
            if (in.size() < kSinBytes) break;
            auto a = decode_sin(in.first<kSinBytes>());
            uint8_t out[kSinBytes];
            check(encode_sin(a, out) == static_cast<int>(kSinBytes));
            check(std::equal(out, out + kSinBytes, in.begin()));
            break;
        }
        case 2: {
            channel_info ci;
            int n = decode_channel_info(in, ci);
            check(n == -1 || (n >= 33 && static_cast<size_t>(n) <= in.size()));
            if (n > 0) round_trip(ci, encode_channel_info, decode_channel_info);
            break;
        }
        case 3: {
            device_info d;
            size_t cap = data[1] % (kMaxFormats + 1);
            int n = decode_device_info(in, d, cap);
            check(d.formats.size() <= cap);
            check(n == -1 || static_cast<size_t>(n) <= in.size());
            if (n > 0)
                round_trip(d, encode_device_info, [](std::span<const uint8_t> b, device_info& o) {
                    return decode_device_info(b, o);
                });
            break;
        }
        default: {
            media_gateway_info g;
            int n = decode_media_gateway_info(in, g);
            check(g.devices.size() <= kMaxDevices);
            check(n == -1 || static_cast<size_t>(n) <= in.size());
            if (n > 0)
                round_trip(g, encode_media_gateway_info,
                           [](std::span<const uint8_t> b, media_gateway_info& o) {
                               return decode_media_gateway_info(b, o);
                           });
            break;
        }
    }
    return 0;
}
