// Media scramblers: each RTP session may carry one object that scrambles every outgoing RTP
// packet and unscrambles every incoming datagram, so that the media match what the far end or
// an intermediate server expects. These schemes are obfuscation, not secrecy: their keys are
// shared deployment settings with known defaults.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Operations of a scrambler object.
class crypt_ops {
  public:
    virtual ~crypt_ops() = default;
    // Scrambles an outgoing RTP packet. packet may be replaced by a view of the object's own
    // buffer, valid until the object's next call. The new length, or -1.
    virtual int encrypt(std::span<uint8_t>& packet) = 0;
    // Unscrambles an incoming datagram (RTP or RTCP) in place. The new length (a prefix of
    // packet), or -1.
    virtual int decrypt(std::span<uint8_t> packet) = 0;
    // Whether RTCP is scrambled too; none of the modules does, so RTCP leaves in the clear.
    virtual bool has_rtcp_encrypt() const { return false; }
    virtual int rtcp_encrypt(std::span<uint8_t>& packet) { return static_cast<int>(packet.size()); }
};
using crypt_ptr = std::unique_ptr<crypt_ops>;

// ET263 converters: byte and word permutations of the first bytes of a packet. Each transform
// is its own inverse, so decode does what encode does.
class converter_ops {
  public:
    virtual ~converter_ops() = default;
    // Transforms the first min(length, depth) bytes, rounded down to the unit. 0; -1 (after a
    // message) when depth is below the unit; a packet shorter than the unit stays as it is (0).
    virtual int encode(std::span<uint8_t> data, int depth) = 0;
    int decode(std::span<uint8_t> data, int depth) { return encode(data, depth); }
};
using converter_ptr = std::unique_ptr<converter_ops>;

converter_ptr create_convert_16();
converter_ptr create_convert_8();
converter_ptr create_parity_exchange_16();
converter_ptr create_parity_exchange_8();

// What the AVS scrambler needs of its RTP session: the remote RTP address.
class crypt_peer {
  public:
    virtual ~crypt_peer() = default;
    virtual int crypt_get_remote_rtp(sockaddr_in* out) = 0;
    virtual int crypt_set_remote_rtp(const sockaddr_in& address) = 0;
};

// XTEA over whole blocks; the packet grows to a multiple of 8 and its CSRC count carries the
// growth. Key: xtea.h.
crypt_ptr create_fast_crypt();
// Converter chosen by option et263-crypt-type (1 to 4), applied to option et263-crypt-depth
// bytes; none (after a message on standard error) when either option is missing or bad.
crypt_ptr create_et263_crypt();
// XOR with the low byte of the call reference value behind a 2-byte length prefix.
crypt_ptr create_vos2000_crypt(uint32_t call_reference_value);
// A 4-byte header and, at the first packet, the RTP destination moved to the AVS server port of
// the same host (4001 when port is 0). peer outlives the scrambler.
crypt_ptr create_avs_crypt(crypt_peer* peer, uint16_t port);
// A 4-byte header and the byte substitution maps; method 1 only.
crypt_ptr create_n2c_crypt(int method, int map_mode);
// Nibble swap and XOR with the MD5 of the store value ECM_CRYPT_KEY; none when it is absent.
crypt_ptr create_ecm_crypt();

// N2C substitution maps (process-wide, built once) and the framing core shared with vub.
// Mode 1 and 2 are fixed permutations that every build derives alike; mode 3 comes from the
// random generator. 0, or -1 for another mode. Once built the maps stay (later calls do nothing).
int init_security_map(int mode);
// The largest byte value the maps cover (255 once built).
int n2c_map_size();
uint8_t n2c_encode_byte(uint8_t b);
uint8_t n2c_decode_byte(uint8_t b);

struct n2c_context {
    uint16_t method = 1;
    std::vector<uint8_t> buffer;
};
// Frames data in the context's buffer {method, length, mapped bytes}; data becomes a view of the
// frame. length + 4, or -1 for empty data or a byte outside the maps.
int n2c_map_encrypt(n2c_context& context, std::span<uint8_t>& data);
// Unmaps a frame in place and moves its body to the front: length - 4, or -1 when the datagram
// is 8 bytes or less or its header does not match.
int n2c_map_decrypt(n2c_context& context, std::span<uint8_t> data);

// ECM key: the MD5 digest of the key text as 32 lowercase hexadecimal digits.
inline constexpr const char* ECM_CRYPT_KEY_SETTING = "ECM_CRYPT_KEY";
std::string ecm_key_from_text(std::string_view text);
// Byte transforms with a 32-character key: out may equal in.
void ecm_scramble(std::span<const uint8_t> in, uint8_t* out, std::string_view key);
void ecm_unscramble(std::span<uint8_t> data, std::string_view key);
