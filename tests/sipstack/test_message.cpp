// Message parsing, bodies and printing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sipstack/helpers.h"
#include "vub/sipstack/osip.h"

using namespace sipstack_test;

namespace {

std::vector<std::string> g_log;
void capture(const char* line) {
    g_log.emplace_back(line);
}

class Parse : public ::testing::Test {
  protected:
    void SetUp() override {
        g_log.clear();
        sipstack::set_parse_log(&capture);
    }
    void TearDown() override { sipstack::set_parse_log(nullptr); }
};

const char* const head =
    "Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1\nFrom: <sip:a@x>;tag=1\nTo: <sip:b@y>\n"
    "Call-ID: c1@x\nCSeq: 1 OPTIONS\n";

std::string request(const std::string& extra, const std::string& body = "") {
    return crlf("OPTIONS sip:b@y SIP/2.0\n" + std::string(head) + extra + "\n") + body;
}

std::string response(const std::string& status_line) {
    return crlf(status_line + "\n" + head + "\n");
}

TEST_F(Parse, StartLines) {
    struct start_case {
        std::string text;
        bool ok;
        int code;
        const char* reason;
    };
    const start_case cases[] = {
        {response("SIP/2.0 200 OK"), true, 200, "OK"},
        {response("SIP/2.0 100 "), true, 100, ""},
        {response("SIP/2.0 100"), false, 0, nullptr},
        {response("SIP/2.0 099 Low"), false, 0, nullptr},
        {response("SIP/2.0 700 High"), false, 0, nullptr},
        {response("SIP/2.0 20x OK"), false, 0, nullptr},
        {response("SIP/2.0 4294967496 Wrap"), false, 0, nullptr},
        {response("SIP/2.0 -200 Minus"), false, 0, nullptr},
        {crlf("OPTIONS sip:b@y SIP/3.0\n" + std::string(head) + "\n"), true, 0, nullptr},
        {crlf("OPTIONS sip:b@y HTTP/1.1\n" + std::string(head) + "\n"), false, 0, nullptr},
        {crlf("OPTIONS sip:b@y SIP/2\n" + std::string(head) + "\n"), false, 0, nullptr},
        {crlf("OPTIONS sip:b@y SIP/2.0x\n" + std::string(head) + "\n"), false, 0, nullptr},
        {crlf("OPTIONS sip:b@y /2.0\n" + std::string(head) + "\n"), false, 0, nullptr},
        {crlf("OPTIONS sip:b@y\n" + std::string(head) + "\n"), false, 0, nullptr},
        {crlf(" OPTIONS sip:b@y SIP/2.0\n" + std::string(head) + "\n"), false, 0, nullptr},
        {"OPTIONS sip:b@y SIP/2.0", false, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        message_ptr m = parse(c.text);
        ASSERT_EQ(m != nullptr, c.ok);
        if (!c.ok || c.reason == nullptr) continue;
        EXPECT_EQ(m->status_code, c.code);
        EXPECT_STREQ(m->reason_phrase, c.reason);
    }
    message_ptr v3 = parse(cases[8].text);
    EXPECT_STREQ(v3->sip_version, "SIP/3.0");
    // Blanks around the version are not part of it and do not go out again; extra blanks
    // around the Request-URI are passed over.
    for (const char* line : {"OPTIONS sip:b@y SIP/2.0  ", "OPTIONS  sip:b@y SIP/2.0",
                             "OPTIONS sip:b@y  SIP/2.0", "OPTIONS sip:b@y \tSIP/2.0\t"}) {
        SCOPED_TRACE(line);
        message_ptr m = parse(crlf(std::string(line) + "\n" + head + "\n"));
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->sip_version, "SIP/2.0");
        EXPECT_EQ(print(m.get()).substr(0, 26), "OPTIONS sip:b@y SIP/2.0\r\nV");
    }
    ASSERT_FALSE(g_log.empty());
    EXPECT_NE(g_log.back().find("Could not parse start line of message."), std::string::npos);
}

TEST_F(Parse, HeaderSplittingAndFolding) {
    message_ptr m = parse(request(
        "Contact: <sip:a@1.2.3.4>, \"Doe, John\" <sip:j@5.6.7.8>\nSubject: hello,\n  world\n"
        "Date: Sat, 13 Nov 2010 23:29:00 GMT\nAllow: INVITE,ACK\nX-Line-Id: 3,4\n"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(osip_list_size(&m->contacts), 2);
    auto* second = static_cast<osip_contact_t*>(osip_list_get(&m->contacts, 1));
    EXPECT_STREQ(second->displayname, "\"Doe, John\"");
    EXPECT_EQ(osip_list_size(&m->allows), 2);
    osip_header_t* h = nullptr;
    ASSERT_GE(osip_message_header_get_byname(m.get(), "subject", 0, &h), 0);
    EXPECT_STREQ(h->hvalue, "hello,    world");
    std::string text = print(m.get());
    EXPECT_NE(text.find("\r\nx-line-id: 3,4\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\ndate: Sat, 13 Nov 2010 23:29:00 GMT\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nAllow: INVITE, ACK\r\n"), std::string::npos);
}

TEST_F(Parse, ListElementsKeepWhatIsInsideAnglesAndQuotesAndShortLastOnes) {
    struct list_case {
        std::string line;
        osip_list_t osip_message_t::*list;
        int count;
        const char* first_printed;  // the first element's URI as printed, or null
    };
    const list_case cases[] = {
        {"Contact: <sip:a@h;p=1,2>, <sip:b@h>", &osip_message_t::contacts, 2, "sip:a@h;p=1%2C2"},
        {"Contact: <sip:a@h?x=a,b>", &osip_message_t::contacts, 1, "sip:a@h?x=a%2Cb"},
        {"Route: <sip:p1@h;lr>, <sip:p2@h;x=a,b;lr>, <sip:p3@h;lr>", &osip_message_t::routes, 3,
         "sip:p1@h;lr"},
        {"Record-Route: <sip:r,1@h;lr>,<sip:s@h;lr>", &osip_message_t::record_routes, 2,
         "sip:r,1@h;lr"},
        {"Route: <sip:q\"1@h;lr>, <sip:q2@h;lr>", &osip_message_t::routes, 2, "sip:q%221@h;lr"},
        {"Contact: \"Doe, J <x>\" <sip:j@h>, <sip:k@h>", &osip_message_t::contacts, 2, "sip:j@h"},
        {"Accept-Encoding: gzip,*", &osip_message_t::accept_encodings, 2, nullptr},
        {"Allow: INVITE,A", &osip_message_t::allows, 2, nullptr},
        {"Allow: INVITE, ", &osip_message_t::allows, 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        message_ptr m = parse(request(c.line + "\n"));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(osip_list_size(&(m.get()->*c.list)), c.count);
        // Printed and parsed again, the list is the same.
        message_ptr again = parse(print(m.get()));
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(osip_list_size(&(again.get()->*c.list)), c.count);
        if (c.first_printed == nullptr) continue;
        auto* first = static_cast<osip_from_t*>(osip_list_get(&(m.get()->*c.list), 0));
        char* uri = nullptr;
        ASSERT_EQ(osip_uri_to_str(first->url, &uri), 0);
        EXPECT_STREQ(uri, c.first_printed);
        osip_free(uri);
    }
    message_ptr enc = parse(request("Accept-Encoding: gzip,*\n"));
    auto* star = static_cast<osip_accept_encoding_t*>(osip_list_get(&enc->accept_encodings, 1));
    ASSERT_NE(star, nullptr);
    EXPECT_STREQ(star->element, "*");
}

TEST_F(Parse, BadHeaderBlocks) {
    const std::string cases[] = {
        request("NoColonHere\n"),
        request(": novalue\n"),
        request("Allow: INVITE,,ACK\n"),
        request("Contact: \"open <sip:a@b>, <sip:c@d>\n"),
        crlf("OPTIONS sip:b@y SIP/2.0\n" + std::string(head)),  // no empty line
        crlf("OPTIONS sip:b@y SIP/2.0\n") + "Via: SIP/2.0/UDP h\r\n",
        request("Via: garbage\n"),
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse(text), nullptr);
    }
    EXPECT_NE(g_log.back().find("error in msg_header_parse()."), std::string::npos);
}

TEST_F(Parse, ContentLengthMustBeAWholeNumberWithinTheDatagram) {
    struct length_case {
        std::string length;
        bool ok;
    };
    const length_case cases[] = {
        {"4", true},    {"3", true},   {"5", false},           {"-1", false},
        {"abc", false}, {"4x", false}, {"99999999999", false}, {"0", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        g_log.clear();
        message_ptr m =
            parse(request("Content-Type: text/plain\nContent-Length: " + c.length + "\n", "abcd"));
        EXPECT_EQ(m != nullptr, c.ok);
        if (!c.ok) {
            ASSERT_FALSE(g_log.empty());
            EXPECT_NE(g_log.back().find("error in msg_osip_body_parse()."), std::string::npos);
            osip_event_t* evt = osip_parse(
                request("Content-Type: text/plain\nContent-Length: " + c.length + "\n", "abcd")
                    .c_str());
            EXPECT_EQ(evt, nullptr);
        }
    }
    message_ptr cut = parse(request("Content-Type: text/plain\nContent-Length: 3\n", "abcd"));
    osip_body_t* b = nullptr;
    ASSERT_EQ(osip_message_get_body(cut.get(), 0, &b), 0);
    EXPECT_EQ(std::string(b->body, b->length), "abc");
}

TEST_F(Parse, BodiesAndAddedContentLength) {
    message_ptr no_length = parse(request("Content-Type: text/plain\n", "hello"));
    ASSERT_NE(no_length, nullptr);
    ASSERT_NE(no_length->content_length, nullptr);
    EXPECT_STREQ(no_length->content_length->value, "5");

    message_ptr empty = parse(request(""));
    ASSERT_NE(empty, nullptr);
    ASSERT_NE(empty->content_length, nullptr);
    EXPECT_STREQ(empty->content_length->value, "0");

    // Headers ended by LF, then an empty line of CR LF: a body beginning with a blank is no
    // folded header line.
    std::string mixed =
        "OPTIONS sip:b@y SIP/2.0\n" + std::string(head) + "Content-Type: text/plain\n\r\n indented";
    message_ptr m = parse(mixed);
    ASSERT_NE(m, nullptr);
    osip_body_t* mb = nullptr;
    ASSERT_EQ(osip_message_get_body(m.get(), 0, &mb), 0);
    EXPECT_EQ(std::string(mb->body, mb->length), " indented");

    message_ptr no_type = parse(request("Content-Length: 5\n", "hello"));
    ASSERT_NE(no_type, nullptr);
    EXPECT_TRUE(osip_list_eol(&no_type->bodies, 0));

    g_log.clear();
    message_ptr no_boundary =
        parse(request("Content-Type: multipart/mixed\n", "--x\r\n\r\na\r\n--x--\r\n"));
    ASSERT_NE(no_boundary, nullptr);
    EXPECT_TRUE(osip_list_eol(&no_boundary->bodies, 0));
    ASSERT_FALSE(g_log.empty());
}

TEST_F(Parse, RawBodyBytesSurviveParseCloneAndPrint) {
    const std::string raw("\x0a\x00\x00\xa0", 4);
    message_ptr m = parse(request("Content-Type: application/dtmf\nContent-Length: 4\n", raw));
    ASSERT_NE(m, nullptr);
    osip_body_t* b = nullptr;
    ASSERT_EQ(osip_message_get_body(m.get(), 0, &b), 0);
    ASSERT_EQ(b->length, 4u);
    EXPECT_EQ(std::string(b->body, 4), raw);
    EXPECT_EQ(b->body[4], '\0');

    osip_message_t* copy = nullptr;
    ASSERT_EQ(osip_message_clone(m.get(), &copy), 0);
    message_ptr c(copy);
    std::string text = print(c.get());
    EXPECT_EQ(text.substr(text.size() - 4), raw);
    EXPECT_NE(text.find("Content-Length:     4\r\n\r\n"), std::string::npos);

    // A copy of a message whose printed text is cached (with the raw bytes in it).
    std::string first = print(m.get());
    osip_message_t* copy2 = nullptr;
    ASSERT_EQ(osip_message_clone(m.get(), &copy2), 0);
    message_ptr c2(copy2);
    EXPECT_EQ(print(c2.get()), first);

    osip_body_t* cb = nullptr;
    ASSERT_EQ(osip_body_clone(b, &cb), 0);
    EXPECT_EQ(cb->length, 4u);
    EXPECT_EQ(std::string(cb->body, cb->length), raw);
    osip_body_free(cb);
}

TEST_F(Parse, HostileBytesNeverCrash) {
    std::string good = request("Content-Type: text/plain\nContent-Length: 5\n", "hello");
    std::vector<std::string> inputs = {"",
                                       "\r\n",
                                       "\r\n\r\n",
                                       "SIP/2.0",
                                       "SIP/2.0 200 OK\r\n\r\n",
                                       std::string("\0\0\0\0", 4),
                                       std::string(70000, 'A'),
                                       "INVITE \r\n\r\n",
                                       "A B C\r\n:\r\n\r\n",
                                       "INVITE sip:a@b SIP/2.0\r\n\r\n"};
    for (std::size_t cut = 0; cut < good.size(); cut += 7) inputs.push_back(good.substr(0, cut));
    for (std::size_t at = 0; at < good.size(); at += 11) {
        std::string nul = good;
        nul[at] = '\0';
        inputs.push_back(nul);
    }
    for (const auto& in : inputs) {
        message_ptr m = new_message();
        int r = osip_message_parse(m.get(), in.data(), in.size());
        EXPECT_TRUE(r == 0 || r == -1);
        if (r == 0 && m->from != nullptr && m->to != nullptr) print(m.get());
        osip_event_free(osip_parse(in.data(), static_cast<int>(in.size())));
    }
}

// --- printing --------------------------------------------------------------------------------

message_ptr built(const char* start) {
    message_ptr m = parse(crlf(std::string(start) + "\n" + head + "\n"));
    EXPECT_NE(m, nullptr);
    return m;
}

TEST(Print, ContentLengthField) {
    message_ptr bye = built("BYE sip:b@y SIP/2.0");
    std::string text = print(bye.get());
    EXPECT_EQ(text.substr(text.size() - 21), "Content-Length: 0\r\n\r\n");

    message_ptr invite = built("INVITE sip:b@y SIP/2.0");
    osip_message_set_body(invite.get(), std::string(160, 'v').c_str());
    text = print(invite.get());
    EXPECT_NE(text.find("\r\nContent-Length:   160\r\n\r\n" + std::string(160, 'v')),
              std::string::npos);

    message_ptr big = built("MESSAGE sip:b@y SIP/2.0");
    osip_message_set_body(big.get(), std::string(100000, 'x').c_str());
    char* out = nullptr;
    EXPECT_EQ(osip_message_to_str(big.get(), &out), -1);  // the 5-character field cannot hold it
    EXPECT_EQ(out, nullptr);
}

TEST(Print, FixedHeaderOrderAndBothAuthenticationInfoLists) {
    message_ptr m =
        parse(crlf("SIP/2.0 200 OK\nAccept: text/plain\nContent-Type: text/plain\nX-B: "
                   "1\nProxy-Authentication-Info: "
                   "rspauth=\"p\"\nAuthentication-Info: rspauth=\"a\"\nContact: <sip:c@d>\nCSeq: 1 "
                   "OPTIONS\nCall-ID: c\nTo: "
                   "<sip:b@y>\nFrom: <sip:a@x>;tag=1\nRoute: <sip:route.example>\nRecord-Route: "
                   "<sip:rr.example>\nVia: SIP/2.0/UDP v\n\nbody"));
    ASSERT_NE(m, nullptr);
    std::string text = print(m.get());
    const char* order[] = {"\r\nVia:",
                           "\r\nRecord-Route:",
                           "\r\nRoute:",
                           "\r\nFrom:",
                           "\r\nTo:",
                           "\r\nCall-ID:",
                           "\r\nCSeq:",
                           "\r\nContact:",
                           "\r\nAuthentication-Info: rspauth=\"a\"",
                           "\r\nProxy-Authentication-Info: rspauth=\"p\"",
                           "\r\nx-b: 1",
                           "\r\nContent-Type:",
                           "\r\nAccept:",
                           "\r\nContent-Length:     4"};
    std::size_t at = 0;
    for (const char* h : order) {
        std::size_t p = text.find(h, at);
        ASSERT_NE(p, std::string::npos) << h << "\n" << text;
        at = p;
    }
}

TEST(Print, RouteOmissionAndTheCache) {
    message_ptr m = built("INVITE sip:b@y SIP/2.0");
    osip_message_set_route(m.get(), "<sip:p1;lr>");
    osip_message_set_route(m.get(), "<sip:p2;lr>");
    std::string without = print(m.get(), true);
    EXPECT_EQ(without.find("Route:"), std::string::npos);
    EXPECT_EQ(print(m.get()), without);  // unchanged since: the cached text, without Route
    osip_message_force_update(m.get());
    std::string with = print(m.get());
    EXPECT_NE(with.find("Route: <sip:p1;lr>\r\nRoute: <sip:p2;lr>\r\n"), std::string::npos);
    EXPECT_EQ(osip_message_get__property(m.get()), 1);
    EXPECT_EQ(print(m.get()), with);
    osip_message_set_header(m.get(), "X-New", "1");
    EXPECT_EQ(osip_message_get__property(m.get()), 2);
    EXPECT_NE(print(m.get()).find("X-New: 1"), std::string::npos);
}

TEST(Print, StartLineRules) {
    message_ptr r42 = built("SIP/2.0 200 OK");
    r42->status_code = 42;
    char* out = nullptr;
    EXPECT_EQ(osip_message_to_str(r42.get(), &out), -1);
    message_ptr noreason = built("SIP/2.0 200 OK");
    osip_free(noreason->reason_phrase);
    noreason->reason_phrase = nullptr;
    EXPECT_EQ(osip_message_to_str(noreason.get(), &out), -1);
    message_ptr noversion = built("BYE sip:b@y SIP/2.0");
    osip_free(noversion->sip_version);
    noversion->sip_version = nullptr;
    EXPECT_EQ(print(noversion.get()).substr(0, 21), "BYE sip:b@y SIP/2.0\r\n");
    message_ptr nofrom = built("BYE sip:b@y SIP/2.0");
    osip_from_free(nofrom->from);
    nofrom->from = nullptr;
    EXPECT_EQ(osip_message_to_str(nofrom.get(), &out), -1);
}

TEST(Print, MimeVersionPartsAndMultipartBoundary) {
    message_ptr m = built("MESSAGE sip:b@y SIP/2.0");
    osip_message_set_mime_version(m.get(), "1.0");
    osip_message_set_body(m.get(), "one");
    osip_message_set_body(m.get(), "two");
    std::string body = body_of(print(m.get()));
    EXPECT_EQ(body, "--++\r\none--++\r\ntwo--++--\r\n");

    // A multipart part ends before the line end of the next delimiter: bytes stay as they
    // were, through a print and a parse again.
    const std::string binary("\x00\x01\r\n\xff", 5);
    const std::string parts = "--b1\r\ncontent-type: application/octet-stream\r\n\r\n" + binary +
                              "\r\n--b1\r\n\r\nplain\r\n--b1--\r\n";
    std::string msg = crlf(
                          "MESSAGE sip:b@y SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\n"
                          "From: <sip:a@x>;tag=1\nTo: <sip:b@y>\nCall-ID: c\nCSeq: 1 MESSAGE\n"
                          "Content-Type: multipart/mixed;boundary=b1\nContent-Length: " +
                          std::to_string(parts.size()) + "\n\n") +
                      parts;
    message_ptr bin = parse(msg);
    ASSERT_NE(bin, nullptr);
    for (osip_message_t* round : {bin.get(), parse(print(bin.get())).release()}) {
        ASSERT_NE(round, nullptr);
        ASSERT_EQ(osip_list_size(&round->bodies), 2);
        auto* b0 = static_cast<osip_body_t*>(osip_list_get(&round->bodies, 0));
        auto* b1 = static_cast<osip_body_t*>(osip_list_get(&round->bodies, 1));
        EXPECT_EQ(std::string(b0->body, b0->length), binary);
        EXPECT_EQ(std::string(b1->body, b1->length), "plain");
        if (round != bin.get()) osip_message_free(round);
    }
    EXPECT_EQ(body_of(print(bin.get())), parts);

    message_ptr mp = parse(read_file(fixture_path("torture/multipart.sip")));
    ASSERT_NE(mp, nullptr);
    std::string text = print(mp.get());
    EXPECT_NE(text.find("--7a9cbec02ceef655\r\ncontent-type: text/plain\r\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("--7a9cbec02ceef655--\r\n"), std::string::npos);
}

TEST(Print, RawBodyVariant) {
    message_ptr info = built("INFO sip:b@y SIP/2.0");
    const std::string raw("\x0a\x00\x00\xa0", 4);
    ASSERT_EQ(osip_message_set_body2(info.get(), raw.data(), 4), 0);
    osip_message_set_content_length(info.get(), "4");
    char* out = nullptr;
    size_t len = 0;
    ASSERT_EQ(osip_message_to_str2_route_len(info.get(), &out, &len, 0), 0);
    std::string text(out, len);
    osip_free(out);
    EXPECT_NE(text.find("Content-Length:     4\r\n\r\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 4), raw);
}

TEST(Body, MimePartHeaders) {
    osip_body_t* b = nullptr;
    ASSERT_EQ(osip_body_init(&b), 0);
    ASSERT_EQ(osip_body_parse_mime(b, "Content-Type: text/plain\r\nX-Part: 7\r\n\r\nhi"), 0);
    ASSERT_NE(b->content_type, nullptr);
    EXPECT_STREQ(b->content_type->subtype, "plain");
    char* out = nullptr;
    ASSERT_EQ(osip_body_to_str(b, &out), 0);
    EXPECT_STREQ(out, "content-type: text/plain\r\nX-Part: 7\r\n\r\nhi");
    osip_free(out);
    osip_body_free(b);

    const char* bad[] = {"X-Part:\r\n\r\nhi", "NoColon\r\n\r\nhi", "X: 1\r\n"};
    for (const char* text : bad) {
        osip_body_init(&b);
        EXPECT_EQ(osip_body_parse_mime(b, text), -1) << text;
        osip_body_free(b);
    }
}

}  // namespace
