// Configured host names as dotted addresses, and the REGISTER To/From host of reg-mode 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vub/phone/contacts.h"
#include "vub/phone/hostaddr.h"
#include "vub/phone/registration.h"

namespace {

TEST(VubphoneHostaddr, ResolveDomain) {
    const std::pair<std::string, std::string> cases[] = {
        {"10.1.2.3", "10.1.2.3"},
        {" 10.1.2.3:5070 ", "10.1.2.3:5070"},
        {"localhost:5062", "127.0.0.1:5062"},
        {"localhost", "127.0.0.1"},
        {"", ""},
        {"   ", ""},
        {"no-such-host.invalid:5060", ""},
        // At most 43 characters read, at most 31 given back.
        {"10.1.2.3:" + std::string(40, '7'), "10.1.2.3:" + std::string(22, '7')},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(resolve_domain(nullptr, in), out) << in;
}

TEST(VubphoneHostaddr, TrunkGatewaysAsTheCommandLineBuildsThem) {
    const auto resolve = [](const std::string& item) { return resolve_domain(nullptr, item); };
    // Patterns are cut, names resolved (with their port), addresses kept as written; 1.2.3 is no
    // pattern (two dots).
    EXPECT_EQ(parse_trunk_gws("10.0.0.x, localhost:5070 ,1.2.3,192.0.2.1:5062", resolve),
              (std::vector<std::string>{"10.0.0.", "127.0.0.1:5070", "1.2.3", "192.0.2.1:5062"}));
    // A name that is not found ends the list.
    EXPECT_EQ(parse_trunk_gws("10.1.1.X,no-such-host.invalid,10.2.2.2", resolve),
              (std::vector<std::string>{"10.1.1."}));
    const std::vector<std::string> gws = parse_trunk_gws("10.0.0.x,10.0.0.1", resolve);
    EXPECT_TRUE(trunk_gw_match(gws[0], "10.0.0.7:5060"));
    EXPECT_TRUE(trunk_gw_match(gws[1], "10.0.0.15:5060"));
    EXPECT_FALSE(trunk_gw_match(gws[1], "10.0.1.1:5060"));
}

TEST(VubphoneHostaddr, RegisterToHostWithRegMode) {
    RegAccount a;
    a.server = "10.0.0.1:5060";
    a.domain = "sip.example:5070";
    RegPhone p;
    p.proxy = "proxy.example:5060";
    int lookups = 0;
    p.resolve_host = [&lookups](const std::string& h) {
        ++lookups;
        if (h == "sip.example") return std::string("192.0.2.5");
        if (h == "proxy.example") return std::string("192.0.2.9");
        return std::string();
    };
    // Without reg-mode 1 the home domain stays a name and nothing is looked up.
    EXPECT_EQ(register_to_host(a, p), "sip.example:5070");
    EXPECT_EQ(lookups, 0);
    p.reg_mode = 1;
    EXPECT_EQ(register_to_host(a, p), "192.0.2.5");
    // Not found: the address found for the proxy; neither found: the name without its port.
    a.domain = "gone.example:5070";
    EXPECT_EQ(register_to_host(a, p), "192.0.2.9");
    p.proxy = "gone.too";
    EXPECT_EQ(register_to_host(a, p), "gone.example");
    // No home domain: the server's host.
    a.domain.clear();
    p.resolve_host = [](const std::string& h) { return h == "10.0.0.1" ? h : std::string(); };
    EXPECT_EQ(register_to_host(a, p), "10.0.0.1");
}

}  // namespace
