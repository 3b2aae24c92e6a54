// URI parsing, printing, escaping and parameter lists.
#include <gtest/gtest.h>

#include <string>

#include "tests/sipstack/helpers.h"
#include "vub/sipstack/uri.h"

namespace {

struct uri_deleter {
    void operator()(osip_uri_t* u) const { osip_uri_free(u); }
};
using uri_ptr = std::unique_ptr<osip_uri_t, uri_deleter>;

uri_ptr parse_uri(const char* text) {
    osip_uri_t* u = nullptr;
    osip_uri_init(&u);
    uri_ptr p(u);
    if (osip_uri_parse(u, text) != 0) return nullptr;
    return p;
}

std::string print_uri(const osip_uri_t* u) {
    char* s = nullptr;
    if (osip_uri_to_str(u, &s) != 0) return "<error>";
    std::string out = s;
    osip_free(s);
    return out;
}

std::string str(const char* s) {
    return s != nullptr ? s : "<null>";
}

struct parse_case {
    const char* text;
    const char *scheme, *user, *password, *host, *port;
    int params, headers;
    const char* printed;  // null: same as text
};

const parse_case parse_cases[] = {
    {"sip:alice:secret@atlanta.com:5070;transport=udp?subject=hi", "sip", "alice", "secret",
     "atlanta.com", "5070", 1, 1, nullptr},
    {"sip:[2001:db8::1]:5062", "sip", "<null>", "<null>", "2001:db8::1", "5062", 0, 0, nullptr},
    {"sip:[2001:db8::1]", "sip", "<null>", "<null>", "2001:db8::1", "<null>", 0, 0, nullptr},
    {"sips:bob@biloxi.com", "sips", "bob", "<null>", "biloxi.com", "<null>", 0, 0, nullptr},
    {"sip:host.example.com;lr;maddr=10.0.0.1", "sip", "<null>", "<null>", "host.example.com",
     "<null>", 2, 0, nullptr},
    {"SIP:1001@10.0.0.2", "SIP", "1001", "<null>", "10.0.0.2", "<null>", 0, 0, nullptr},
    {"sip:user;par=u%40example.net@example.com", "sip", "user;par=u@example.net", "<null>",
     "example.com", "<null>", 0, 0, "sip:user;par=u%40example.net@example.com"},
    {"sip:%61lice@a.com;p=%41", "sip", "alice", "<null>", "a.com", "<null>", 1, 0,
     "sip:alice@a.com;p=A"},
    // The last header may have an empty value.
    {"sip:a@b?h=", "sip", "a", "<null>", "b", "<null>", 0, 1, nullptr},
    {"sip:a@b?x=1&h=", "sip", "a", "<null>", "b", "<null>", 0, 2, nullptr},
    // An escaped zero byte stays escaped, in and out.
    {"sip:null-%00-null@example.com", "sip", "null-%00-null", "<null>", "example.com", "<null>", 0,
     0, nullptr},
    {"sip:%00%00@h;p=%00", "sip", "%00%00", "<null>", "h", "<null>", 1, 0, nullptr},
    {"sip:a%20%00@h", "sip", "a %00", "<null>", "h", "<null>", 0, 0, nullptr},
};

TEST(UriParse, PartsAndPrintBack) {
    for (const auto& c : parse_cases) {
        SCOPED_TRACE(c.text);
        uri_ptr u = parse_uri(c.text);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(str(u->scheme), c.scheme);
        EXPECT_EQ(str(u->username), c.user);
        EXPECT_EQ(str(u->password), c.password);
        EXPECT_EQ(str(u->host), c.host);
        EXPECT_EQ(str(u->port), c.port);
        EXPECT_EQ(osip_list_size(&u->url_params), c.params);
        EXPECT_EQ(osip_list_size(&u->url_headers), c.headers);
        EXPECT_EQ(print_uri(u.get()), c.printed != nullptr ? c.printed : c.text);
    }
}

TEST(UriParse, OtherSchemesKeepTheirTextWhole) {
    uri_ptr u = parse_uri("tel:+1-201-555-0123;phone-context=x");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(str(u->string), "+1-201-555-0123;phone-context=x");
    EXPECT_EQ(u->host, nullptr);
    EXPECT_EQ(print_uri(u.get()), "tel:+1-201-555-0123;phone-context=x");
}

TEST(UriParse, BadTextsAreRefused) {
    const char* bad[] = {
        "",
        "sip",
        "s:abc",
        "sip:",
        "sip:@host",
        "sip:user:@host",
        "sip:host:12345678",
        "sip:host:",
        "sip:user@",
        "sip:host;",
        "sip:host;a=",
        "sip:host?x",
        "sip:host?x=&y=1",
        "<sip:a@b>",
        "tel:1",
        "sip:[::1",
        "sip:a@b]c:5",
        "1sip:host",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_uri(text), nullptr);
    }
}

TEST(UriEscape, SetsAndPoundRule) {
    struct escape_case {
        const char* text;
        const char* allowed;
        const char* expected;
    };
    const escape_case cases[] = {
        {"a b", sipstack::userinfo_def, "a%20b"},
        {"a;b?c/d", sipstack::userinfo_def, "a;b?c/d"},
        {"a;b?c/d", sipstack::password_def, "a%3Bb%3Fc%2Fd"},
        {"123#", sipstack::userinfo_def, "123%23"},
        {"x\xff", "", "x%FF"},
        {"[v6]:1", sipstack::uri_param_def, "[v6]:1"},
        {"a?b", sipstack::header_param_def, "a?b"},
        {"a;b", sipstack::header_param_def, "a%3Bb"},
    };
    for (const auto& c : cases) {
        char* e = __osip_uri_escape_nonascii_and_nondef(c.text, c.allowed);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e, c.expected) << c.text;
        osip_free(e);
    }
}

TEST(UriEscape, UnescapeNeedsTwoHexDigitsAndKeepsNul) {
    struct unescape_case {
        const char* text;
        const char* expected;
    };
    const unescape_case cases[] = {
        {"%41", "A"},       {"a%4", "a%4"},         {"%", "%"},
        {"%4G", "%4G"},     {"%G4", "%G4"},         {"%00", "%00"},
        {"x%2541", "x%41"}, {"%e4%f6", "\xe4\xf6"}, {"100%", "100%"},
    };
    for (const auto& c : cases) {
        std::string buf = c.text;
        __osip_uri_unescape(buf.data());
        EXPECT_STREQ(buf.c_str(), c.expected) << c.text;
    }
}

TEST(UriParams, LookupIsCaseInsensitiveOnTheWholeName) {
    uri_ptr u = parse_uri("sip:a@b;TAG=1;ta=2;Lr");
    ASSERT_NE(u, nullptr);
    osip_uri_param_t* p = nullptr;
    ASSERT_EQ(osip_uri_param_get_byname(&u->url_params, const_cast<char*>("tag"), &p), 0);
    EXPECT_STREQ(p->gvalue, "1");
    ASSERT_EQ(osip_uri_param_get_byname(&u->url_params, const_cast<char*>("lr"), &p), 0);
    EXPECT_EQ(p->gvalue, nullptr);
    EXPECT_EQ(osip_uri_param_get_byname(&u->url_params, const_cast<char*>("t"), &p), -1);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(osip_uri_param_get_byname(&u->url_params, const_cast<char*>(""), &p), -1);
}

TEST(UriClone, CopiesEveryPart) {
    uri_ptr u = parse_uri("sip:alice:pw@host:5070;transport=udp;lr?h=v&i=w");
    ASSERT_NE(u, nullptr);
    osip_uri_t* c = nullptr;
    ASSERT_EQ(osip_uri_clone(u.get(), &c), 0);
    uri_ptr copy(c);
    EXPECT_EQ(print_uri(copy.get()), print_uri(u.get()));
    osip_uri_t* empty = nullptr;
    osip_uri_init(&empty);
    uri_ptr e(empty);
    EXPECT_EQ(osip_uri_clone(e.get(), &c), -1);
    EXPECT_EQ(c, nullptr);
}

TEST(UriPrint, RefusesUriWithoutHost) {
    osip_uri_t* u = nullptr;
    osip_uri_init(&u);
    uri_ptr p(u);
    char* s = nullptr;
    EXPECT_EQ(osip_uri_to_str(u, &s), -1);
    EXPECT_EQ(s, nullptr);
    u->string = osip_strdup("1234");
    EXPECT_EQ(osip_uri_to_str(u, &s), -1);  // no scheme for a non-SIP text
}

// Must run last in this file: the pound setting is process-wide and never cleared.
TEST(UriZPound, PoundPrintedAsItStandsOnceSwitchedOn) {
    uri_ptr u = parse_uri("sip:123%23@host");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(str(u->username), "123#");
    EXPECT_EQ(print_uri(u.get()), "sip:123%23@host");
    set_osip_pound_as_alphanum(0);
    EXPECT_EQ(osip_pound_as_alphanum, 0);
    set_osip_pound_as_alphanum(1);
    EXPECT_EQ(print_uri(u.get()), "sip:123#@host");
    // The library's own From printer reaches our URI printer.
    auto m = sipstack_test::parse(
        sipstack_test::crlf("INVITE sip:55%23@gw SIP/2.0\nVia: SIP/2.0/UDP "
                            "h;branch=z9hG4bK1\nFrom: <sip:1%23@a>;tag=1\nTo: "
                            "<sip:55%23@gw>\nCall-ID: c\nCSeq: 1 INVITE\nContent-Length: 0\n\n"));
    ASSERT_NE(m, nullptr);
    std::string text = sipstack_test::print(m.get());
    EXPECT_NE(text.find("INVITE sip:55#@gw SIP/2.0"), std::string::npos) << text;
    EXPECT_NE(text.find("From: <sip:1#@a>;tag=1"), std::string::npos) << text;
    set_osip_pound_as_alphanum(0);
    EXPECT_EQ(osip_pound_as_alphanum, 1);
}

}  // namespace
