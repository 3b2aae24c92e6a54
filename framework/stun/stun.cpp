/*
 * Converts STUN messages between wire bytes and the StunMessage structure, and builds binding
 * requests. Parsing reads the fixed header, then walks the attributes and hands each body to the
 * parser for its kind. Encoding uses small writers that append at a pointer and return the new
 * end, while stunEncodeMessage() tests the room before calling them and fills in the length last.
 * Numbers are in host order in the structures and in network order on the wire.
 */
#include "framework/stun/stun.h"

#include <arpa/inet.h>

#include <cassert>
#include <cstdio>
#include <cstring>
#include <vector>

#include "framework/stun/hmac_sha1.h"
#include "framework/util.h"

namespace {

// Reads two network-order bytes, so 0x00 0x08 gives 8. Going through memcpy allows p at any
// alignment.
uint16_t get16(const char* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return ntohs(v);
}

uint32_t get32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}

constexpr unsigned int kHeaderSize = 20;
constexpr unsigned int kAttrHeader = 4;

}  // namespace

uint32_t stunRand() {
    return fw_random();
}

void printStunAddress4(const StunAddress4& addr) {
    uint32_t ip = addr.addr;
    std::printf("%d.%d.%d.%d:%d\n", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF,
                ip & 0xFF, addr.port);
}

// The body is a pad byte, a family byte, 2 bytes of port and 4 of IPv4 address, hence exactly 8.
// The result may be partly filled when this returns false.
bool stun_parse_attr_address(const char* body, unsigned int hdrLen, StunAtrAddress4& result) {
    if (hdrLen != 8) {
        std::printf("hdrlen wrong for Address\n");
        return false;
    }
    result.ipv4.pad = static_cast<uint8_t>(body[0]);
    result.ipv4.family = static_cast<uint8_t>(body[1]);
    if (result.ipv4.family == IPv6Family) {
        std::printf("ipv6 not supported\n");
        return false;
    }
    if (result.ipv4.family != IPv4Family) {
        std::printf("bad address family: %x\n", result.ipv4.family);
        return false;
    }
    result.ipv4.port = get16(body + 2);
    result.ipv4.addr = get32(body + 4);
    return true;
}

bool stun_parse_attr_change_request(const char* body, unsigned int hdrLen,
                                    StunAtrChangeRequest& result) {
    if (hdrLen != 4) {
        std::printf("hdr length = %u expecting %u\n", hdrLen, 4u);
        std::printf("Incorrect size for ChangRequest\n");
        return false;
    }
    result.value = get32(body);
    return true;
}

// Two pad bytes, a class and a number come before the reason text, whose length is what remains: a
// body of 16 bytes has a reason of 12. The class is the hundreds digit of the code, so 4 and 1
// mean 401.
bool stun_parse_attr_error(const char* body, unsigned int hdrLen, StunAtrError& result) {
    if (hdrLen > 4 + STUN_MAX_STRING - 1) {
        std::printf("head on Error too large\n");
        return false;
    }
    // Pad, class and number come before the reason text.
    if (hdrLen < 4) {
        std::printf("head on Error too short\n");
        return false;
    }
    result.pad = get16(body);
    result.errorClass = static_cast<uint8_t>(body[2]);
    result.number = static_cast<uint8_t>(body[3]);
    result.sizeReason = static_cast<uint16_t>(hdrLen - 4);
    std::memcpy(result.reason, body + 4, result.sizeReason);
    result.reason[result.sizeReason] = '\0';
    return true;
}

// The body is a plain list of 16-bit attribute types, so the count is half the length: 8 bytes
// hold 4 types.
bool stun_parse_attr_unknown(const char* body, unsigned int hdrLen, StunAtrUnknown& result) {
    if (hdrLen >= 2 * STUN_MAX_UNKNOWN_ATTRIBUTES + 4 || hdrLen % 4 != 0) return false;
    result.numAttributes = static_cast<uint16_t>(hdrLen / 2);
    for (unsigned int i = 0; i < result.numAttributes; i++)
        result.attrType[i] = get16(body + 2 * i);
    return true;
}

// The length must be a multiple of 4 and below STUN_MAX_STRING, which leaves a byte for the
// terminator. An empty string passes with size 0. The value may itself contain zero bytes, so
// sizeValue is its real length, not strlen.
bool stun_parse_attr_string(const char* body, unsigned int hdrLen, StunAtrString& result) {
    if (hdrLen >= STUN_MAX_STRING) {
        std::printf("String is too large\n");
        return false;
    }
    if (hdrLen % 4 != 0) {
        std::printf("Bad length string %u\n", hdrLen);
        return false;
    }
    result.sizeValue = static_cast<uint16_t>(hdrLen);
    std::memcpy(result.value, body, hdrLen);
    result.value[hdrLen] = '\0';
    return true;
}

// Takes over the 20 bytes of a SHA-1 digest; they are not compared with a computed hash here.
bool stun_parse_attr_integrity(const char* body, unsigned int hdrLen, StunAtrIntegrity& result) {
    if (hdrLen != 20) {
        std::printf("MessageIntegrity must be 20 bytes\n");
        return false;
    }
    std::memcpy(result.hash, body, 20);
    return true;
}

// Stops with false at the first thing it can't accept. msg then holds what was parsed up to there,
// so use it only after true. An attribute that occurs twice overwrites the earlier value.
bool stunParseMessage(const char* buf, unsigned int bufLen, StunMessage& msg, bool verbose) {
    if (verbose) std::printf("Received stun message: %u bytes\n", bufLen);
    std::memset(&msg, 0, sizeof msg);
    if (buf == nullptr || bufLen < kHeaderSize) {
        std::printf("Bad message\n");
        return false;
    }
    msg.msgHdr.msgType = get16(buf);
    msg.msgHdr.msgLength = get16(buf + 2);
    std::memcpy(msg.msgHdr.id, buf + 4, 16);
    // The declared length leaves out the header and must match exactly: a message of 28 bytes has
    // to declare 8. After this test it equals the number of bytes that follow the header in buf.
    if (kHeaderSize + msg.msgHdr.msgLength != bufLen) {
        std::printf("Message header length doesn't match message size: %u - %u\n",
                    static_cast<unsigned int>(msg.msgHdr.msgLength), bufLen);
        return false;
    }

    const char* body = buf + kHeaderSize;
    unsigned int size = msg.msgHdr.msgLength;
    // body and size move together: body points at the next attribute, and size counts the bytes
    // from there to the end of the message.
    while (size > 0) {
        // Type and length take 4 bytes; with 1 to 3 left they can't be read, so the log shows type
        // 0.
        if (size < kAttrHeader) {
            std::printf("claims attribute is larger than size of message (attribute type=%x)\n",
                        0u);
            return false;
        }
        uint16_t atrType = get16(body);
        unsigned int attrLen = get16(body + 2);
        // Tested before the subtractions, so size can't wrap below zero and no parser reads past
        // the message. With size 12, an attribute length of 8 just fits and 9 is refused.
        if (attrLen + kAttrHeader > size) {
            std::printf("claims attribute is larger than size of message (attribute type=%x)\n",
                        atrType);
            return false;
        }
        body += kAttrHeader;
        size -= kAttrHeader;

        // Shared by the address cases below. The flag is set before the body is parsed, so it can
        // be 1 in a message that is then refused.
        auto address = [&](uint32_t& has, StunAtrAddress4& atr, const char* fail,
                           const char* shown) {
            has = 1;
            if (!stun_parse_attr_address(body, attrLen, atr)) {
                std::printf("%s\n", fail);
                return false;
            }
            if (verbose) {
                std::printf("%s", shown);
                printStunAddress4(atr.ipv4);
            }
            return true;
        };

        switch (atrType) {
            case MappedAddress:
                if (!address(msg.hasMappedAddress, msg.mappedAddress,
                             "problem parsing MappedAaddress", "mappedAddress is "))
                    return false;
                break;
            case ResponseAddress:
                if (!address(msg.hasResponseAddress, msg.responseAddress,
                             "problem parsing ResponseAddress", "responseAddress is "))
                    return false;
                break;
            case ChangeRequest:
                msg.hasChangeRequest = 1;
                if (!stun_parse_attr_change_request(body, attrLen, msg.changeRequest)) {
                    std::printf("problem parsing ChangeRequest\n");
                    return false;
                }
                if (verbose) std::printf("ChangeRequest = %x\n", msg.changeRequest.value);
                break;
            case SourceAddress:
                if (!address(msg.hasSourceAddress, msg.sourceAddress,
                             "problem parsing SourceAddress", "sourceAddress is "))
                    return false;
                break;
            case ChangedAddress:
                if (!address(msg.hasChangedAddress, msg.changedAddress,
                             "problem parsing ChangeAddress", "changedAddress is "))
                    return false;
                break;
            case Username:
                msg.hasUsername = 1;
                if (!stun_parse_attr_string(body, attrLen, msg.username)) {
                    std::printf("problem parsing Username\n");
                    return false;
                }
                if (verbose) std::printf("Username = %s\n", msg.username.value);
                break;
            // Unlike the username, the value is not printed in verbose mode.
            case Password:
                msg.hasPassword = 1;
                if (!stun_parse_attr_string(body, attrLen, msg.password)) {
                    std::printf("problem parsing Password\n");
                    return false;
                }
                break;
            case MessageIntegrity:
                msg.hasMessageIntegrity = 1;
                if (!stun_parse_attr_integrity(body, attrLen, msg.messageIntegrity)) {
                    std::printf("problem parsing MessageIntegrity\n");
                    return false;
                }
                break;
            case ErrorCode:
                msg.hasErrorCode = 1;
                if (!stun_parse_attr_error(body, attrLen, msg.errorCode)) {
                    std::printf("problem parsing ErrorCode\n");
                    return false;
                }
                if (verbose)
                    std::printf("Error = %d %d %s\n", msg.errorCode.errorClass,
                                msg.errorCode.number, msg.errorCode.reason);
                break;
            case UnknownAttribute:
                msg.hasUnknownAttributes = 1;
                if (!stun_parse_attr_unknown(body, attrLen, msg.unknownAttributes)) {
                    std::printf("problem parsing UnknownAttribute\n");
                    return false;
                }
                break;
            case ReflectedFrom:
                if (!address(msg.hasReflectedFrom, msg.reflectedFrom,
                             "problem parsing ReflectedFrom", "reflectedFrom is "))
                    return false;
                break;
            case XorMappedAddress:
                // Servers of the later drafts send it beside MAPPED-ADDRESS (whose value is the
                // one taken); its value is checked for size only.
                if (attrLen != 8 && attrLen != 20) {
                    std::printf("hdrlen wrong for Address\n");
                    return false;
                }
                break;
            default:
                // Types up to 0x7FFF are ones a receiver has to understand, so an unknown one
                // fails the whole message. Higher types are optional and are stepped over by their
                // length.
                if (atrType <= 0x7FFF) {
                    if (verbose) std::printf("Unknown attribute: %x\n", atrType);
                    return false;
                }
                break;
        }
        body += attrLen;
        size -= attrLen;
    }
    return true;
}

// Returns the position after the written bytes, so calls can be chained. The writers don't check
// for the buffer's end; the caller must have made sure of the room.
char* stun_put16(char* buf, uint16_t data) {
    uint16_t n = htons(data);
    std::memcpy(buf, &n, 2);
    return buf + 2;
}

char* stun_put32(char* buf, uint32_t data) {
    uint32_t n = htonl(data);
    std::memcpy(buf, &n, 4);
    return buf + 4;
}

char* stun_put_bytes(char* buf, const char* data, unsigned int length) {
    std::memcpy(buf, data, length);
    return buf + length;
}

// Writes 12 bytes, a 4-byte attribute header and a body of 8. The family goes out as IPv4 whatever
// atr holds.
char* stun_encode_attr_address(char* ptr, uint16_t type, const StunAtrAddress4& atr) {
    ptr = stun_put16(ptr, type);
    ptr = stun_put16(ptr, 8);
    *ptr++ = static_cast<char>(atr.ipv4.pad);
    *ptr++ = static_cast<char>(IPv4Family);
    ptr = stun_put16(ptr, atr.ipv4.port);
    return stun_put32(ptr, atr.ipv4.addr);
}

char* stun_encode_attr_change_request(char* ptr, const StunAtrChangeRequest& atr) {
    ptr = stun_put16(ptr, ChangeRequest);
    ptr = stun_put16(ptr, 4);
    return stun_put32(ptr, atr.value);
}

namespace {
// Both the room test and the writer take the length from here, so the size tested is the size
// written. unknown_count() does the same for the type list.
unsigned int reason_size(const StunAtrError& atr) {
    return atr.sizeReason < STUN_MAX_STRING ? atr.sizeReason : STUN_MAX_STRING - 1;
}
unsigned int unknown_count(const StunAtrUnknown& atr) {
    return atr.numAttributes < STUN_MAX_UNKNOWN_ATTRIBUTES ? atr.numAttributes
                                                           : STUN_MAX_UNKNOWN_ATTRIBUTES;
}
}  // namespace

// Writes 8 + n bytes: with a reason of 12 the length field says 16 and the attribute takes 20. The
// terminator is not sent.
char* stun_encode_attr_error(char* ptr, const StunAtrError& atr) {
    unsigned int n = reason_size(atr);
    ptr = stun_put16(ptr, ErrorCode);
    ptr = stun_put16(ptr, static_cast<uint16_t>(4 + n));
    ptr = stun_put16(ptr, atr.pad);
    *ptr++ = static_cast<char>(atr.errorClass);
    *ptr++ = static_cast<char>(atr.number);
    return stun_put_bytes(ptr, atr.reason, n);
}

char* stun_encode_attr_unknown(char* ptr, const StunAtrUnknown& atr) {
    unsigned int n = unknown_count(atr);
    ptr = stun_put16(ptr, UnknownAttribute);
    ptr = stun_put16(ptr, static_cast<uint16_t>(2 * n));
    for (unsigned int i = 0; i < n; i++) ptr = stun_put16(ptr, atr.attrType[i]);
    return ptr;
}

// sizeValue must be a multiple of 4, because the value goes out without padding and the parser
// refuses other lengths. The assertion is gone when NDEBUG is defined. An oversized value is cut
// to STUN_MAX_STRING - 4 bytes.
char* stun_encode_attr_string(char* ptr, uint16_t type, const StunAtrString& atr) {
    assert(atr.sizeValue % 4 == 0 && "patr->sizeValue % 4 == 0");
    unsigned int n = atr.sizeValue < STUN_MAX_STRING ? atr.sizeValue : STUN_MAX_STRING - 4;
    ptr = stun_put16(ptr, type);
    ptr = stun_put16(ptr, static_cast<uint16_t>(n));
    return stun_put_bytes(ptr, atr.value, n);
}

char* stun_encode_attr_integrity(char* ptr, const StunAtrIntegrity& atr) {
    ptr = stun_put16(ptr, MessageIntegrity);
    ptr = stun_put16(ptr, 20);
    return stun_put_bytes(ptr, atr.hash, 20);
}

// hmac needs room for 20 bytes. The input is hashed as if filled with zeros to a multiple of 64,
// so 28 bytes count as 64 and 64 stay 64. The fill goes into a copy, leaving the caller's buffer
// untouched. A negative length or key size counts as 0.
void stun_compute_hmac(char* hmac, const char* input, int length, const char* key, int sizeKey) {
    size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    std::vector<uint8_t> text(input, input + n);
    text.resize((n + 63) / 64 * 64, 0);
    size_t k = sizeKey > 0 ? static_cast<size_t>(sizeKey) : 0;
    stun::Sha1Digest d = stun::hmac_sha1({reinterpret_cast<const uint8_t*>(key), k}, text);
    std::memcpy(hmac, d.data(), d.size());
}

// Returns the number of bytes written. bufLen must cover at least the header, which is written
// without a room test. password is the key of the integrity hash and separate from msg.password,
// which is sent as an attribute. The length and hasMessageIntegrity in msg are not read.
unsigned int stunEncodeMessage(const StunMessage& msg, char* buf, unsigned int bufLen,
                               const StunAtrString& password, bool verbose) {
    assert(bufLen >= sizeof(StunMsgHdr) && "bufLen >= sizeof(StunMsgHdr)");
    char* ptr = buf;
    char* const end = buf + bufLen;
    ptr = stun_put16(ptr, msg.msgHdr.msgType);
    // The length is known only at the end, so its place is kept and holds 0 until then.
    char* lengthp = ptr;
    ptr = stun_put16(ptr, 0);
    ptr = stun_put_bytes(ptr, reinterpret_cast<const char*>(msg.msgHdr.id), 16);

    if (verbose) std::printf("Encoding stun message: ");
    // An attribute that no longer fits the buffer ends the message there.
    auto room = [&](unsigned int n) { return static_cast<unsigned int>(end - ptr) >= n; };
    auto address = [&](uint32_t has, uint16_t type, const StunAtrAddress4& atr, const char* shown) {
        if (!has || !room(12)) return;
        if (verbose) {
            std::printf("%s", shown);
            printStunAddress4(atr.ipv4);
        }
        ptr = stun_encode_attr_address(ptr, type, atr);
    };
    address(msg.hasMappedAddress, MappedAddress, msg.mappedAddress, "mappedAddress is ");
    address(msg.hasResponseAddress, ResponseAddress, msg.responseAddress, "reponseAddress is ");
    // Each attribute is tested on its own: with 10 bytes left, an address needing 12 is left out,
    // but this one, needing 8, is still written.
    if (msg.hasChangeRequest && room(8)) {
        if (verbose) std::printf("Encoding ChangeRequest: %x\n", msg.changeRequest.value);
        ptr = stun_encode_attr_change_request(ptr, msg.changeRequest);
    }
    address(msg.hasSourceAddress, SourceAddress, msg.sourceAddress, "sourceAddress is ");
    address(msg.hasChangedAddress, ChangedAddress, msg.changedAddress, "changedAddress is ");
    // The test uses the uncut size, which is never below what the writer puts out.
    if (msg.hasUsername && room(4 + msg.username.sizeValue)) {
        if (verbose)
            std::printf(
                "Encoding Username: %.*s\n",
                static_cast<int>(msg.username.sizeValue < STUN_MAX_STRING ? msg.username.sizeValue
                                                                          : STUN_MAX_STRING - 1),
                msg.username.value);
        ptr = stun_encode_attr_string(ptr, Username, msg.username);
    }
    if (msg.hasPassword && room(4 + msg.password.sizeValue))
        ptr = stun_encode_attr_string(ptr, Password, msg.password);
    if (msg.hasErrorCode && room(8 + reason_size(msg.errorCode))) {
        if (verbose)
            std::printf("Encoding ErrorCode: class=%d number=%d reason=%.*s\n",
                        msg.errorCode.errorClass, msg.errorCode.number,
                        static_cast<int>(reason_size(msg.errorCode)), msg.errorCode.reason);
        ptr = stun_encode_attr_error(ptr, msg.errorCode);
    }
    if (msg.hasUnknownAttributes && room(4 + 2 * unknown_count(msg.unknownAttributes))) {
        if (verbose) std::printf("Encoding UnknownAttribute: ???\n");
        ptr = stun_encode_attr_unknown(ptr, msg.unknownAttributes);
    }
    address(msg.hasReflectedFrom, ReflectedFrom, msg.reflectedFrom, "reflectedFrom is ");
    if (verbose) std::printf("\n");

    // Has to stay the last attribute, because the hash covers what was written before it. 24 is
    // the 4-byte attribute header plus the 20-byte hash.
    if (password.sizeValue > 0 && room(24)) {
        // The hashed header already counts the integrity attribute, as the receiver sees it.
        stun_put16(lengthp, static_cast<uint16_t>(ptr - buf - sizeof(StunMsgHdr) + 24));
        StunAtrIntegrity integrity;
        int key = password.sizeValue < STUN_MAX_STRING ? password.sizeValue : STUN_MAX_STRING;
        // Covers the header and the attributes so far. With only a change request that is 28
        // bytes, hashed with a length field of 28 - 20 + 24 = 32.
        stun_compute_hmac(integrity.hash, buf, static_cast<int>(ptr - buf), password.value, key);
        ptr = stun_encode_attr_integrity(ptr, integrity);
    }
    // Sets the length when no integrity attribute was added; otherwise it stores the same value
    // again, 52 - 20 = 32 in that example.
    stun_put16(lengthp, static_cast<uint16_t>(ptr - buf - sizeof(StunMsgHdr)));
    return static_cast<unsigned int>(ptr - buf);
}

// Prepares a binding request for stunEncodeMessage(). msg must not be null and loses its old
// content, so username must not refer to a part of it. A username of size 0 is not sent.
void stunBuildReqSimple(StunMessage* msg, const StunAtrString& username, bool changePort,
                        bool changeIp, unsigned int id) {
    assert(msg);
    std::memset(msg, 0, sizeof *msg);
    msg->msgHdr.msgType = BindRequestMsg;
    for (int i = 0; i < 16; i += 4) {
        uint32_t r = stunRand();
        msg->msgHdr.id[i + 0] = static_cast<unsigned char>(r);
        msg->msgHdr.id[i + 1] = static_cast<unsigned char>(r >> 8);
        msg->msgHdr.id[i + 2] = static_cast<unsigned char>(r >> 16);
        msg->msgHdr.id[i + 3] = static_cast<unsigned char>(r >> 24);
    }
    // A nonzero id replaces the first byte, so that a reply, which repeats the transaction id, can
    // be matched to its request. Only the low 8 bits count: 258 is stored as 2. With 0 the
    // transaction id stays fully random.
    if (id != 0) msg->msgHdr.id[0] = static_cast<unsigned char>(id);
    // The attribute is sent even when neither change is wanted; its value is then 0.
    msg->hasChangeRequest = 1;
    msg->changeRequest.value = (changeIp ? ChangeIpFlag : 0) + (changePort ? ChangePortFlag : 0);
    if (username.sizeValue > 0) {
        msg->hasUsername = 1;
        msg->username = username;
    }
}
