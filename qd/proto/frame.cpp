#include "qd/proto/frame.h"

#include <algorithm>

namespace qdproto {

std::optional<std::vector<uint8_t>> encode_frame(std::span<const uint8_t> payload) {
    if (payload.empty() || payload.size() > 0xffff) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(kFramePrefixBytes + payload.size());
    out.push_back(static_cast<uint8_t>(payload.size()));
    out.push_back(static_cast<uint8_t>(payload.size() >> 8));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

frame_reader::frame_reader(size_t max_payload) : max_(std::min<size_t>(max_payload, 0xffff)) {
    buf_.reserve(max_);
}

frame_reader::result frame_reader::feed(std::span<const uint8_t> in) {
    size_t used = 0;
    // A frame handed out by the previous call is released now.
    if (stage_ == stage::payload && got_ == want_) {
        stage_ = stage::prefix;
        buf_.clear();
    }
    while (used < in.size()) {
        switch (stage_) {
            case stage::prefix: {
                prefix_[prefix_got_++] = in[used++];
                if (prefix_got_ < kFramePrefixBytes) break;
                prefix_got_ = 0;
                want_ = size_t{prefix_[0]} | (size_t{prefix_[1]} << 8);
                got_ = 0;
                if (want_ == 0) break;  // empty frame: passed over
                if (want_ > max_) {
                    stage_ = stage::skip;
                    return {status::oversized, used};
                }
                stage_ = stage::payload;
                buf_.clear();
                break;
            }
            case stage::payload: {
                size_t n = std::min(want_ - got_, in.size() - used);
                buf_.insert(buf_.end(), in.begin() + static_cast<std::ptrdiff_t>(used),
                            in.begin() + static_cast<std::ptrdiff_t>(used + n));
                used += n;
                got_ += n;
                if (got_ == want_) return {status::frame, used};
                break;
            }
            case stage::skip: {
                size_t n = std::min(want_ - got_, in.size() - used);
                used += n;
                got_ += n;
                if (got_ == want_) stage_ = stage::prefix;
                break;
            }
        }
    }
    return {status::incomplete, used};
}

}  // namespace qdproto
