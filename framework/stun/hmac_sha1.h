// HMAC-SHA1 (RFC 2104 over FIPS 180 SHA-1): the keyed hash of the STUN MESSAGE-INTEGRITY
// attribute.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace stun {

using Sha1Digest = std::array<uint8_t, 20>;

Sha1Digest hmac_sha1(std::span<const uint8_t> key, std::span<const uint8_t> text);

}  // namespace stun
