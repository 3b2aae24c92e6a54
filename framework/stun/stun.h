// Classic STUN (RFC 3489) message codec: wire layout, decoded record, encoder, decoder, the
// Binding Request builder and the transaction-id generator.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int STUN_MAX_STRING = 256;
constexpr int STUN_MAX_UNKNOWN_ATTRIBUTES = 8;

constexpr uint16_t BindRequestMsg = 0x0001;
constexpr uint16_t BindResponseMsg = 0x0101;
constexpr uint16_t SharedSecretRequestMsg = 0x0002;
constexpr uint16_t SharedSecretResponseMsg = 0x0102;

enum StunAttrType : uint16_t {
    MappedAddress = 0x0001,
    ResponseAddress = 0x0002,
    ChangeRequest = 0x0003,
    SourceAddress = 0x0004,
    ChangedAddress = 0x0005,
    Username = 0x0006,
    Password = 0x0007,
    MessageIntegrity = 0x0008,
    ErrorCode = 0x0009,
    UnknownAttribute = 0x000A,
    ReflectedFrom = 0x000B,
    // Added by servers of the later drafts next to MAPPED-ADDRESS; passed over.
    XorMappedAddress = 0x0020,
};

constexpr uint8_t IPv4Family = 0x01;
constexpr uint8_t IPv6Family = 0x02;
constexpr uint32_t ChangeIpFlag = 0x04;
constexpr uint32_t ChangePortFlag = 0x02;

struct StunMsgHdr {
    uint16_t msgType;
    uint16_t msgLength;
    unsigned char id[16];
};

struct StunAddress4 {
    uint8_t pad;
    uint8_t family;
    uint16_t port;
    uint32_t addr;  // host order
};

struct StunAtrAddress4 {
    StunAddress4 ipv4;
};

struct StunAtrChangeRequest {
    uint32_t value;
};

struct StunAtrString {
    char value[STUN_MAX_STRING];
    uint16_t sizeValue;
};

struct StunAtrIntegrity {
    char hash[20];
};

struct StunAtrError {
    uint16_t pad;
    uint8_t errorClass;
    uint8_t number;
    char reason[STUN_MAX_STRING];
    uint16_t sizeReason;
};

struct StunAtrUnknown {
    uint16_t attrType[STUN_MAX_UNKNOWN_ATTRIBUTES];
    uint16_t numAttributes;
};

struct StunMessage {
    StunMsgHdr msgHdr;
    uint32_t hasMappedAddress;
    StunAtrAddress4 mappedAddress;
    uint32_t hasResponseAddress;
    StunAtrAddress4 responseAddress;
    uint32_t hasChangeRequest;
    StunAtrChangeRequest changeRequest;
    uint32_t hasSourceAddress;
    StunAtrAddress4 sourceAddress;
    uint32_t hasChangedAddress;
    StunAtrAddress4 changedAddress;
    uint32_t hasUsername;
    StunAtrString username;
    uint32_t hasPassword;
    StunAtrString password;
    uint32_t hasMessageIntegrity;
    StunAtrIntegrity messageIntegrity;
    uint32_t hasErrorCode;
    StunAtrError errorCode;
    uint32_t hasUnknownAttributes;
    StunAtrUnknown unknownAttributes;
    uint32_t hasReflectedFrom;
    StunAtrAddress4 reflectedFrom;
};

// Fills a Binding Request; a non-zero id replaces the first byte of the transaction id.
void stunBuildReqSimple(StunMessage* msg, const StunAtrString& username, bool changePort,
                        bool changeIp, unsigned int id);
// Returns the number of bytes written (bufLen must be at least 20).
unsigned int stunEncodeMessage(const StunMessage& msg, char* buf, unsigned int bufLen,
                               const StunAtrString& password, bool verbose);
// True when the whole datagram decoded; the record holds what was decoded up to a failure.
bool stunParseMessage(const char* buf, unsigned int bufLen, StunMessage& msg, bool verbose);
// 32-bit number from the process's protocol-identifier generator (kernel seeded).
uint32_t stunRand();
void printStunAddress4(const StunAddress4& addr);

// One attribute each.
bool stun_parse_attr_address(const char* body, unsigned int hdrLen, StunAtrAddress4& result);
bool stun_parse_attr_change_request(const char* body, unsigned int hdrLen,
                                    StunAtrChangeRequest& result);
bool stun_parse_attr_error(const char* body, unsigned int hdrLen, StunAtrError& result);
bool stun_parse_attr_unknown(const char* body, unsigned int hdrLen, StunAtrUnknown& result);
bool stun_parse_attr_string(const char* body, unsigned int hdrLen, StunAtrString& result);
bool stun_parse_attr_integrity(const char* body, unsigned int hdrLen, StunAtrIntegrity& result);

// Writers: each returns the position after what it wrote. The caller guarantees the room; the
// encoder checks it against the buffer length before each attribute.
char* stun_put16(char* buf, uint16_t data);
char* stun_put32(char* buf, uint32_t data);
char* stun_put_bytes(char* buf, const char* data, unsigned int length);
char* stun_encode_attr_address(char* ptr, uint16_t type, const StunAtrAddress4& atr);
char* stun_encode_attr_change_request(char* ptr, const StunAtrChangeRequest& atr);
char* stun_encode_attr_error(char* ptr, const StunAtrError& atr);
char* stun_encode_attr_unknown(char* ptr, const StunAtrUnknown& atr);
char* stun_encode_attr_string(char* ptr, uint16_t type, const StunAtrString& atr);
char* stun_encode_attr_integrity(char* ptr, const StunAtrIntegrity& atr);
// MESSAGE-INTEGRITY value (RFC 3489): HMAC-SHA1 keyed with the password over the message up to
// the attribute before MESSAGE-INTEGRITY, padded with zero bytes to a multiple of 64. The header's
// length field in that text already counts the MESSAGE-INTEGRITY attribute.
void stun_compute_hmac(char* hmac, const char* input, int length, const char* key, int sizeKey);
