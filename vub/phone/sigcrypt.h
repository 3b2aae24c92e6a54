// The signalling scramblers of vub's SIP datagrams: fast (XTEA), RC4, ET263, VOS, AVS, N2C,
// ECM and XOR, on the cipher cores that qd's media scramblers use (qd/crypt). At most one scheme
// applies to a datagram in each direction, the first switched on in the send order (fast, RC4,
// ET263, VOS, AVS, N2C, ECM, XOR) or the receive order (ET263, VOS, AVS, N2C, ECM, XOR, RC4,
// fast). They are obfuscation, not secrecy: the peer must use the same scheme and keys, whose
// built-in defaults are known; keys and passwords are never logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The password of the account contact whose dial digits are the identifier (VOS); set by the
// phone, which owns the accounts.
using vos_password_fn = std::function<std::optional<std::string>(const std::string& id)>;
void sigcrypt_set_vos_lookup(vos_password_fn fn);

// The datagram to send: scrambled by the first scheme switched on, or unchanged when none is on
// or the scheme cannot take it.
std::vector<uint8_t> sigcrypt_encode(std::span<const uint8_t> datagram);
// Unscrambles a received datagram in place (buffer of capacity bytes, at least n + 1): the new
// length, or -1 when it must be dropped (a fast frame whose length is not a multiple of 8).
int sigcrypt_decode(uint8_t* buffer, size_t n);

struct ksock;
// ksock send callback of the SIP socket: one queued datagram, scrambled, sent (EINTR sends again,
// EAGAIN drops it); 0, or -1 after another send error.
int sigcrypt_ksock_send(ksock* entry);

// The schemes one by one (tests and benchmarks use them directly).
std::vector<uint8_t> fast_frame(std::span<const uint8_t> datagram);
int fast_unframe(uint8_t* buffer, size_t n);
void rc4_datagram(uint8_t* data, size_t n, const std::string& key);
void et263_crypt(uint8_t* data, size_t n);
// The identifier of an outgoing SIP message: the From user of a request, the To user of a
// response; none when it does not parse.
std::optional<std::string> get_vos_id_by_msg(std::span<const uint8_t> datagram);
std::optional<std::vector<uint8_t>> vos_encrypt(std::span<const uint8_t> datagram);
// On success the body at the start of buffer, zero-filled over the old length; its length.
int vos_decrypt(uint8_t* buffer, size_t n);
std::optional<std::vector<uint8_t>> avs_encrypt(std::span<const uint8_t> datagram);
// 1 when buffer held an AVS frame (now the body, n - 4 bytes, zeros behind), else 0.
int avs_decrypt(uint8_t* buffer, size_t n);
std::optional<std::vector<uint8_t>> n2c_encrypt(std::span<const uint8_t> datagram);
int n2c_decrypt(uint8_t* buffer, size_t n);
void ecm_encrypt(uint8_t* data, size_t n);
void ecm_decrypt(uint8_t* data, size_t n);
void oss_xor_encrypt(uint8_t* data, size_t n);

// Store key of the AVS scrambler's table: 256 rows of 16 bytes as 8192 hexadecimal digits; the
// default is the table every build derives alike (row r: the MD5 digest of the byte r).
inline constexpr const char* AVS_CRYPT_TABLE_SETTING = "AVS_CRYPT_TABLE";
