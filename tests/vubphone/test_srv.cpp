// SRV answers walked into the result table: priority order, the bounded table, addresses from
// the additional section, and answers cut short or lying about their lengths.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vub/phone/srv.h"

namespace {

using Bytes = std::vector<unsigned char>;

void put16(Bytes& b, int v) {
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}

void name(Bytes& b, const std::string& dotted) {
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) dot = dotted.size();
        b.push_back(static_cast<unsigned char>(dot - start));
        b.insert(b.end(), dotted.begin() + start, dotted.begin() + dot);
        start = dot + 1;
    }
    b.push_back(0);
}

struct Srv {
    std::string target;
    int priority;
    int port;
};
struct A {
    std::string owner;
    std::string address;
};

Bytes answer(const std::vector<Srv>& srvs, const std::vector<A>& as, int dnsclass = 1) {
    Bytes b;
    put16(b, 0x1234);
    put16(b, 0x8180);
    put16(b, 1);
    put16(b, static_cast<int>(srvs.size()));
    put16(b, 0);
    put16(b, static_cast<int>(as.size()));
    name(b, "_sip._udp.example.org");
    put16(b, 33);
    put16(b, 1);
    for (const auto& s : srvs) {
        name(b, "_sip._udp.example.org");
        put16(b, 33);
        put16(b, dnsclass);
        put16(b, 0);
        put16(b, 300);
        Bytes data;
        put16(data, s.priority);
        put16(data, 5);
        put16(data, s.port);
        name(data, s.target);
        put16(b, static_cast<int>(data.size()));
        b.insert(b.end(), data.begin(), data.end());
    }
    for (const auto& a : as) {
        name(b, a.owner);
        put16(b, 1);
        put16(b, 1);
        put16(b, 0);
        put16(b, 300);
        put16(b, 4);
        in_addr ia;
        inet_aton(a.address.c_str(), &ia);
        auto* p = reinterpret_cast<unsigned char*>(&ia.s_addr);
        b.insert(b.end(), p, p + 4);
    }
    return b;
}

void feed(Bytes b) {
    srv_clear();
    cares_callback(nullptr, 0, 0, b.data(), static_cast<int>(b.size()));
    reorder_record();
}

std::string dotted(uint32_t a) {
    in_addr ia;
    ia.s_addr = a;
    return inet_ntoa(ia);
}

TEST(VubphoneSrv, OrdersByPriorityAndFillsAddresses) {
    feed(answer({{"b.example.org", 20, 5062}, {"a.example.org", 10, 5061}},
                {{"a.example.org", "192.0.2.10"}, {"b.example.org.", "192.0.2.20"}}));
    uint32_t addr = 0;
    int port = 0;
    ASSERT_EQ(get_primary_server(&addr, &port), 0);
    EXPECT_EQ(dotted(addr), "192.0.2.10");
    EXPECT_EQ(port, 5061);
    ASSERT_EQ(get_secondary_server(&addr, &port), 0);
    EXPECT_EQ(dotted(addr), "192.0.2.20");
    EXPECT_EQ(port, 5062);
}

TEST(VubphoneSrv, EqualAndZeroPrioritiesKeepAnswerOrder) {
    const std::vector<std::vector<Srv>> answers = {
        {{"first.example.org", 10, 1}, {"second.example.org", 10, 2}},
        {{"first.example.org", 0, 1}, {"second.example.org", 0, 2}},
    };
    for (const auto& srvs : answers) {
        feed(answer(srvs, {}));
        EXPECT_EQ(srv_table()[0].name, "first.example.org");
        EXPECT_EQ(srv_table()[1].name, "second.example.org");
        // No address record: the target keeps the all-ones address.
        EXPECT_EQ(srv_table()[0].address, 0xFFFFFFFFu);
    }
}

TEST(VubphoneSrv, TableHoldsSixteenTargetsAndPrefixMatchesAddress) {
    std::vector<Srv> many;
    for (int i = 0; i < 20; i++) many.push_back({"t" + std::to_string(100 + i) + ".org", 1, i + 1});
    feed(answer(many, {}));
    int used = 0;
    for (int i = 0; i < SRV_RECORD_MAX; i++) used += !srv_table()[i].name.empty();
    EXPECT_EQ(used, SRV_RECORD_MAX);
    EXPECT_EQ(srv_table()[15].name, "t115.org");

    // An address record for a name that begins with the target's name sets its address too.
    feed(answer({{"sip.example.org", 1, 5060}}, {{"sip.example.org.backup", "192.0.2.99"}}));
    EXPECT_EQ(dotted(srv_table()[0].address), "192.0.2.99");
}

TEST(VubphoneSrv, SurvivesCutAndLyingAnswers) {
    Bytes good = answer({{"a.example.org", 10, 5061}, {"b.example.org", 20, 5062}},
                        {{"a.example.org", "192.0.2.10"}});
    for (size_t n = 0; n < good.size(); n++) {
        Bytes cut(good.begin(), good.begin() + static_cast<long>(n));
        feed(cut);  // must neither crash nor read past the end (ASan)
    }
    // Record counts far above what the answer holds.
    Bytes lying = good;
    lying[7] = 0xFF;
    lying[11] = 0xFF;
    feed(lying);
    EXPECT_EQ(srv_table()[0].name, "a.example.org");
    // A class other than IN ends the walk before anything is stored.
    feed(answer({{"a.example.org", 10, 5061}}, {}, 3));
    EXPECT_TRUE(srv_table()[0].name.empty());
    uint32_t addr;
    int port;
    EXPECT_EQ(get_primary_server(&addr, &port), -1);
    // A failed query leaves the table empty.
    srv_clear();
    cares_callback(nullptr, 1, 0, nullptr, 0);
    EXPECT_TRUE(srv_table()[0].name.empty());
}

TEST(VubphoneSrv, DottedAddressTexts) {
    const std::pair<const char*, int> cases[] = {
        {"192.0.2.1", 1}, {"1.2.3.", 0}, {"1.2.3.4.5", 0}, {"1234.1.1.1", 0},
        {"a.b.c.d", 0},   {"", 0},       {"1.2.3.4x", 0},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(is_ip(text), ok) << text;
    EXPECT_EQ(dotted(getaddress("192.0.2.7")), "192.0.2.7");
    EXPECT_EQ(getaddress("no-such-host.invalid"), 0u);
}

}  // namespace
