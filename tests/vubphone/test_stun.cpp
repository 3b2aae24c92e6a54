// STUN codec: the phone's Binding Request on the wire, answers decoded, and every malformed
// attribute refused without reading past the datagram.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "framework/stun/hmac_sha1.h"
#include "framework/stun/stun.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Header with a fixed id and the given attributes; the length field is computed unless given.
Bytes message(uint16_t type, const Bytes& attrs, int length = -1) {
    Bytes m = {static_cast<unsigned char>(type >> 8), static_cast<unsigned char>(type)};
    unsigned int len = length < 0 ? attrs.size() : static_cast<unsigned int>(length);
    m.push_back(static_cast<unsigned char>(len >> 8));
    m.push_back(static_cast<unsigned char>(len));
    for (int i = 0; i < 16; i++) m.push_back(static_cast<unsigned char>(0xA0 + i));
    m.insert(m.end(), attrs.begin(), attrs.end());
    return m;
}

Bytes attr(uint16_t type, const Bytes& value, int length = -1) {
    unsigned int len = length < 0 ? value.size() : static_cast<unsigned int>(length);
    Bytes a = {static_cast<unsigned char>(type >> 8), static_cast<unsigned char>(type),
               static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
    a.insert(a.end(), value.begin(), value.end());
    return a;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// 192.0.2.1:32853 as an IPv4 address value.
const Bytes kAddr = {0x00, 0x01, 0x80, 0x55, 0xC0, 0x00, 0x02, 0x01};

bool parse(const Bytes& m, StunMessage& out) {
    return stunParseMessage(reinterpret_cast<const char*>(m.data()),
                            static_cast<unsigned int>(m.size()), out, false);
}

TEST(VubphoneStun, PhoneBindingRequestIs28Bytes) {
    StunMessage req;
    StunAtrString none{};
    stunBuildReqSimple(&req, none, false, false, 0);
    char buf[2048];
    unsigned int n = stunEncodeMessage(req, buf, sizeof buf, none, false);
    ASSERT_EQ(n, 28u);
    const Bytes expect_head = {0x00, 0x01, 0x00, 0x08};
    EXPECT_EQ(Bytes(buf, buf + 4), expect_head);
    const Bytes change = {0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(Bytes(buf + 20, buf + 28), change);
    EXPECT_EQ(std::memcmp(buf + 4, req.msgHdr.id, 16), 0);

    StunMessage back;
    ASSERT_TRUE(stunParseMessage(buf, n, back, false));
    EXPECT_EQ(back.msgHdr.msgType, BindRequestMsg);
    EXPECT_TRUE(back.hasChangeRequest);
    EXPECT_EQ(back.changeRequest.value, 0u);
}

TEST(VubphoneStun, TransactionIdsAreUnpredictable) {
    // Ids come from the kernel-seeded generator: two requests in the same second differ, and
    // the four words of one id are not one number repeated.
    StunAtrString none{};
    StunMessage a, b;
    stunBuildReqSimple(&a, none, false, false, 0);
    stunBuildReqSimple(&b, none, false, false, 0);
    EXPECT_NE(std::memcmp(a.msgHdr.id, b.msgHdr.id, 16), 0);
    EXPECT_FALSE(std::memcmp(a.msgHdr.id, a.msgHdr.id + 4, 4) == 0 &&
                 std::memcmp(a.msgHdr.id, a.msgHdr.id + 8, 4) == 0 &&
                 std::memcmp(a.msgHdr.id, a.msgHdr.id + 12, 4) == 0);
    StunMessage c;
    stunBuildReqSimple(&c, none, true, true, 0x1234);
    EXPECT_EQ(c.msgHdr.id[0], 0x34);
    EXPECT_EQ(c.changeRequest.value, ChangeIpFlag | ChangePortFlag);
}

TEST(VubphoneStun, HmacSha1MatchesTheRfc2202Vectors) {
    struct Case {
        std::string key, text, hex;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        // A key longer than the block is hashed first; the text spans two blocks.
        {std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const Case& c : cases) {
        stun::Sha1Digest d =
            stun::hmac_sha1({reinterpret_cast<const uint8_t*>(c.key.data()), c.key.size()},
                            {reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()});
        std::string hex;
        for (uint8_t b : d) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", b);
            hex += two;
        }
        EXPECT_EQ(hex, c.hex) << c.text;
    }
}

TEST(VubphoneStun, EncodesUsernameAndIntegrityKeyedWithThePassword) {
    StunMessage req{};
    req.msgHdr.msgType = BindRequestMsg;
    for (int i = 0; i < 16; i++) req.msgHdr.id[i] = static_cast<unsigned char>(0xA0 + i);
    req.hasChangeRequest = 1;
    req.changeRequest.value = ChangePortFlag;
    req.hasUsername = 1;
    std::memcpy(req.username.value, "abcdefgh", 8);
    req.username.sizeValue = 8;
    StunAtrString pass = req.username;
    char buf[128];
    unsigned int n = stunEncodeMessage(req, buf, sizeof buf, pass, false);
    // header, CHANGE-REQUEST, USERNAME, MESSAGE-INTEGRITY
    ASSERT_EQ(n, 20u + 8 + 12 + 24);
    EXPECT_EQ(std::string(buf + 32, 8), "abcdefgh");
    // HMAC-SHA1 keyed "abcdefgh" over the first 40 bytes (length field 44) and 24 zero bytes,
    // computed with Python's hmac module.
    const Bytes expect = {0xf4, 0x73, 0x6e, 0xac, 0x53, 0xd0, 0x79, 0xef, 0x7a, 0x7c,
                          0x73, 0x01, 0x60, 0xf6, 0x6e, 0xfc, 0x85, 0xdb, 0x06, 0x57};
    EXPECT_EQ(Bytes(buf + 44, buf + 64), expect);
    StunMessage back;
    ASSERT_TRUE(stunParseMessage(buf, n, back, false));
    EXPECT_TRUE(back.hasUsername);
    EXPECT_STREQ(back.username.value, "abcdefgh");
    EXPECT_TRUE(back.hasMessageIntegrity);
    EXPECT_EQ(back.changeRequest.value, ChangePortFlag);
}

TEST(VubphoneStun, EncoderKeepsWithinTheBuffer) {
    StunMessage m{};
    m.msgHdr.msgType = BindResponseMsg;
    m.hasErrorCode = 1;
    m.errorCode.errorClass = 4;
    m.errorCode.number = 20;
    m.errorCode.sizeReason = 60000;  // more than the record holds
    m.hasUnknownAttributes = 1;
    m.unknownAttributes.numAttributes = 500;
    m.hasMappedAddress = 1;
    StunAtrString none{};
    std::vector<char> buf(2048 + 16, '\x5A');
    unsigned int n = stunEncodeMessage(m, buf.data(), 2048, none, false);
    ASSERT_LE(n, 2048u);
    for (size_t i = 2048; i < buf.size(); i++) ASSERT_EQ(buf[i], '\x5A');
    StunMessage back;
    ASSERT_TRUE(stunParseMessage(buf.data(), n, back, false));
    EXPECT_EQ(back.errorCode.sizeReason, STUN_MAX_STRING - 1);
    EXPECT_EQ(back.unknownAttributes.numAttributes, 8);

    // A buffer of only a header gets only a header.
    char small[20];
    EXPECT_EQ(stunEncodeMessage(m, small, sizeof small, none, false), 20u);
    EXPECT_EQ(small[2], 0);
    EXPECT_EQ(small[3], 0);
}

TEST(VubphoneStun, DecodesClassicBindingResponse) {
    Bytes m = message(BindResponseMsg,
                      cat({attr(MappedAddress, kAddr), attr(SourceAddress, kAddr),
                           attr(0x8022, {'a', 'b', 'c', 'd'}), attr(ChangedAddress, kAddr),
                           attr(ErrorCode, {0, 0, 4, 20, 'B', 'a', 'd', '!'})}));
    StunMessage out;
    ASSERT_TRUE(parse(m, out));
    EXPECT_EQ(out.msgHdr.msgType, BindResponseMsg);
    EXPECT_EQ(out.msgHdr.id[0], 0xA0);
    EXPECT_TRUE(out.hasMappedAddress);
    EXPECT_EQ(out.mappedAddress.ipv4.port, 32853);
    EXPECT_EQ(out.mappedAddress.ipv4.addr, 0xC0000201u);
    EXPECT_TRUE(out.hasSourceAddress && out.hasChangedAddress);
    EXPECT_EQ(out.errorCode.errorClass, 4);
    EXPECT_EQ(out.errorCode.number, 20);
    EXPECT_STREQ(out.errorCode.reason, "Bad!");

    // A server of the later drafts adds XOR-MAPPED-ADDRESS; the classic address is the one kept.
    StunMessage later;
    ASSERT_TRUE(parse(message(BindResponseMsg, cat({attr(MappedAddress, kAddr),
                                                    attr(XorMappedAddress, Bytes(8, 0x11))})),
                      later));
    EXPECT_EQ(later.mappedAddress.ipv4.addr, 0xC0000201u);
    StunMessage badXor;
    EXPECT_FALSE(parse(message(BindResponseMsg, attr(XorMappedAddress, Bytes(7, 0))), badXor));

    StunMessage empty;
    ASSERT_TRUE(parse(message(BindResponseMsg, {}), empty));
    EXPECT_FALSE(empty.hasMappedAddress);
    EXPECT_EQ(empty.mappedAddress.ipv4.addr, 0u);
}

TEST(VubphoneStun, RefusesMalformedMessages) {
    struct Case {
        const char* what;
        Bytes msg;
    };
    const Case cases[] = {
        {"shorter than a header", Bytes(19, 0x01)},
        {"length above the datagram", message(BindResponseMsg, attr(MappedAddress, kAddr), 20)},
        {"length below the datagram", message(BindResponseMsg, attr(MappedAddress, kAddr), 4)},
        {"attribute longer than the message",
         message(BindResponseMsg, attr(MappedAddress, kAddr, 200))},
        {"partial attribute header", message(BindResponseMsg, {0x00, 0x01})},
        {"address of 7 bytes", message(BindResponseMsg, attr(MappedAddress, Bytes(7, 0)))},
        {"ipv6 family", message(BindResponseMsg, attr(MappedAddress, {0, 2, 0, 1, 1, 2, 3, 4}))},
        {"family 3", message(BindResponseMsg, attr(ReflectedFrom, {0, 3, 0, 1, 1, 2, 3, 4}))},
        {"change request of 8", message(BindRequestMsg, attr(ChangeRequest, Bytes(8, 0)))},
        {"string not a multiple of 4", message(BindRequestMsg, attr(Username, Bytes(5, 'a')))},
        {"string of 256", message(BindRequestMsg, attr(Password, Bytes(256, 'a')))},
        {"integrity of 19", message(BindRequestMsg, attr(MessageIntegrity, Bytes(19, 0)))},
        {"error code of 3", message(BindResponseMsg, attr(ErrorCode, Bytes(3, 0)))},
        {"error code of 260", message(BindResponseMsg, attr(ErrorCode, Bytes(260, 'x')))},
        {"unknown attributes of 20",
         message(BindResponseMsg, attr(UnknownAttribute, Bytes(20, 0)))},
        {"unknown attributes of 6", message(BindResponseMsg, attr(UnknownAttribute, Bytes(6, 0)))},
        {"unknown mandatory type 12", message(BindResponseMsg, attr(12, Bytes(4, 0)))},
    };
    for (const auto& c : cases) {
        StunMessage out;
        // Exact-size copies so that ASan sees any read past the datagram.
        std::vector<unsigned char> exact(c.msg);
        EXPECT_FALSE(parse(exact, out)) << c.what;
    }

    // The type of the header is kept even when the length disagrees.
    StunMessage out;
    EXPECT_FALSE(parse(message(BindResponseMsg, {}, 8), out));
    EXPECT_EQ(out.msgHdr.msgType, BindResponseMsg);

    // The longest accepted values still fit their records with the NUL.
    StunMessage big;
    ASSERT_TRUE(
        parse(message(BindResponseMsg, cat({attr(ErrorCode, cat({{0, 0, 5, 0}, Bytes(255, 'r')})),
                                            attr(Username, Bytes(252, 'u'))})),
              big));
    EXPECT_EQ(std::strlen(big.errorCode.reason), 255u);
    EXPECT_EQ(std::strlen(big.username.value), 252u);
}

TEST(VubphoneStun, ModernBindingAnswerChangesNothing) {
    // RFC 5769 section 2.2: an IPv4 Binding Response with SOFTWARE, XOR-MAPPED-ADDRESS,
    // MESSAGE-INTEGRITY and FINGERPRINT. Its unpadded SOFTWARE length and the
    // comprehension-required XOR-MAPPED-ADDRESS make it no classic answer: it is refused and
    // carries no mapped address.
    const Bytes v = {0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01,
                     0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b,
                     0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
                     0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
                     0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3,
                     0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7,
                     0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};
    ASSERT_EQ(v.size(), 80u);
    StunMessage out;
    EXPECT_FALSE(parse(v, out));
    EXPECT_EQ(out.msgHdr.msgType, BindResponseMsg);
    EXPECT_FALSE(out.hasMappedAddress);
    EXPECT_EQ(out.mappedAddress.ipv4.addr, 0u);
}

}  // namespace
