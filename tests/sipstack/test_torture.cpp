// Torture messages in the manner of RFC 4475: each parses or is refused by our rules, prints
// back to a message that parses again to the same headers, and creates a transaction only when
// the headers that identify one are present and consistent.
#include <gtest/gtest.h>

#include "tests/sipstack/helpers.h"
#include "vub/sipstack/osip.h"

using namespace sipstack_test;

namespace {

enum class outcome { refused, parsed_no_transaction, parsed };

struct torture_case {
    const char* name;
    outcome expect;
};

// Every message of RFC 4475 section 3, with what the RFC asks of a parser: valid messages parse
// (and round-trip), invalid ones are refused where the fault is in the syntax; faults that the
// RFC leaves to the transaction or application layer parse here and are left to those layers
// (no transaction is made where a header that identifies one is missing or inconsistent).
const torture_case torture_cases[] = {
    // 3.1.1 Valid messages.
    {"wsinv", outcome::parsed},
    {"intmeth", outcome::parsed},  // an escaped NUL in a display name: cut there
    {"esc01", outcome::parsed},
    {"escnull", outcome::parsed},
    {"esc02", outcome::parsed},
    {"lwsdisp", outcome::parsed},
    {"longreq", outcome::parsed},
    {"dblreq", outcome::parsed},
    {"semiuri", outcome::parsed},
    {"transports", outcome::parsed},
    {"multipart", outcome::parsed},
    {"unreason", outcome::parsed_no_transaction},  // a response makes no server transaction
    {"noreason", outcome::parsed_no_transaction},
    // 3.1.2 Invalid messages.
    {"badinv01", outcome::refused},  // empty Via element
    {"clerr", outcome::refused},     // Content-Length beyond the datagram
    {"ncl", outcome::refused},       // negative Content-Length
    {"scalar02", outcome::refused},  // CSeq number of 2**65
    {"scalarlg", outcome::refused},  // the same in a response
    {"quotbal", outcome::refused},   // unterminated quoted string in To
    {"ltgtruri", outcome::refused},  // Request-URI in <>
    {"lwsruri", outcome::refused},   // blank inside the Request-URI
    {"lwsstart", outcome::parsed},   // extra blanks in the request line, not sent again
    {"trws", outcome::parsed},       // blanks after the version, not sent again
    {"escruri", outcome::parsed},    // headers in the Request-URI: the application refuses
    {"baddate", outcome::parsed},    // a Date value is kept as text
    {"regbadct", outcome::refused},  // URI headers in a Contact without <>
    {"badaddr", outcome::refused},   // blanks inside <...> of To
    {"baddn", outcome::refused},     // unquoted display name with a comma
    {"badvers", outcome::parsed},    // SIP/7.0: the agent answers 505 without a transaction
    {"mismatch01", outcome::parsed_no_transaction},  // CSeq method differs: the agent answers 400
    {"mismatch02", outcome::parsed_no_transaction},
    {"bigcode", outcome::refused},  // status code outside 100-699
    // 3.1.3 Transaction layer semantics.
    {"badbranch", outcome::parsed},  // "z9hG4bK" alone: matched as it stands
    // 3.1.4 Application layer semantics: all parse.
    {"insuf", outcome::parsed_no_transaction},  // no From, To or Call-ID
    {"unkscm", outcome::parsed},
    {"novelsc", outcome::parsed},
    {"unksm2", outcome::parsed},
    {"bext01", outcome::parsed},
    {"invut", outcome::parsed},
    {"regaut01", outcome::parsed},
    {"multi01", outcome::refused},  // two CSeq, Call-ID, From and To headers
    {"mcl01", outcome::refused},    // two Content-Length headers
    {"bcast", outcome::parsed_no_transaction},
    {"zeromf", outcome::parsed},
    {"cparam01", outcome::parsed},
    {"cparam02", outcome::parsed},
    {"regescrt", outcome::parsed},
    {"sdp01", outcome::parsed},
    // 3.3 Backward compatibility.
    {"inv2543", outcome::parsed},
};

void PrintTo(const torture_case& c, std::ostream* os) {
    *os << c.name;
}

class Torture : public ::testing::TestWithParam<torture_case> {
  protected:
    void SetUp() override { sipstack::set_parse_log(nullptr); }
    void TearDown() override { sipstack::set_parse_log(nullptr); }
};

TEST_P(Torture, ParsesPrintsAndMakesTransactionsByTheRules) {
    const torture_case& c = GetParam();
    std::string bytes = read_file(fixture_path(std::string("torture/") + c.name + ".sip"));
    ASSERT_FALSE(bytes.empty()) << c.name;
    message_ptr m = parse(bytes);
    if (c.expect == outcome::refused) {
        EXPECT_EQ(m, nullptr) << c.name;
        osip_event_t* evt = osip_parse(bytes.data(), static_cast<int>(bytes.size()));
        EXPECT_EQ(evt, nullptr);
        osip_event_free(evt);
        return;
    }
    ASSERT_NE(m, nullptr) << c.name;
    std::string first = print(m.get());
    if (m->from == nullptr || m->to == nullptr) {
        // Without From or To there is nothing to print, and no transaction either.
        EXPECT_EQ(first, "<error>");
        EXPECT_EQ(c.expect, outcome::parsed_no_transaction);
        return;
    }
    ASSERT_NE(first, "<error>") << c.name;
    message_ptr again = parse(first);
    ASSERT_NE(again, nullptr) << c.name << "\n" << first;
    std::string second = print(again.get());
    EXPECT_EQ(header_set(first), header_set(second)) << c.name;
    EXPECT_EQ(body_of(first), body_of(second)) << c.name;

    osip_t* osip = nullptr;
    ASSERT_EQ(osip_init(&osip), 0);
    osip_event_t* evt = osip_parse(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_NE(evt, nullptr);
    osip_transaction_t* tr = osip_create_transaction(osip, evt);
    EXPECT_EQ(tr != nullptr, c.expect == outcome::parsed) << c.name;
    osip_transaction_free(tr);
    osip_event_free(evt);
    osip_release(osip);
}

INSTANTIATE_TEST_SUITE_P(Rfc4475, Torture, ::testing::ValuesIn(torture_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TortureDetail, EscapesDecodeOnlyWithTwoHexDigitsAndNulStaysEscaped) {
    message_ptr m = parse(read_file(fixture_path("torture/escnull.sip")));
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->to, nullptr);
    EXPECT_STREQ(m->to->url->username, "null-%00-null");
    auto* c1 = static_cast<osip_contact_t*>(osip_list_get(&m->contacts, 0));
    auto* c2 = static_cast<osip_contact_t*>(osip_list_get(&m->contacts, 1));
    ASSERT_NE(c2, nullptr);
    EXPECT_STREQ(c1->url->username, "%00");
    EXPECT_STREQ(c2->url->username, "%00%00");
    // An answer copies From and To: they go out as they came in.
    std::string answer = print(m.get());
    EXPECT_NE(answer.find("To: <sip:null-%00-null@example.com>"), std::string::npos) << answer;
    EXPECT_NE(answer.find("<sip:%00%00@"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("%25"), std::string::npos) << answer;

    message_ptr e = parse(read_file(fixture_path("torture/esc01.sip")));
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->req_uri->username, "sips:user@example.com");
    EXPECT_STREQ(e->to->url->username, "user");
    EXPECT_STREQ(e->from->url->username, "I have spaces");
    std::string printed = print(e.get());
    EXPECT_NE(printed.find("sip:I%20have%20spaces@example.net"), std::string::npos) << printed;
}

TEST(TortureDetail, FoldedAndCompactHeadersAreRead) {
    message_ptr m = parse(read_file(fixture_path("torture/wsinv.sip")));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(osip_list_size(&m->vias), 3);
    EXPECT_EQ(osip_list_size(&m->contacts), 1);
    ASSERT_NE(m->cseq, nullptr);
    EXPECT_STREQ(m->cseq->method, "INVITE");
    ASSERT_FALSE(osip_list_eol(&m->bodies, 0));

    message_ptr t = parse(read_file(fixture_path("torture/transports.sip")));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(osip_list_size(&t->vias), 5);

    message_ptr d = parse(read_file(fixture_path("torture/dblreq.sip")));
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->sip_method, "REGISTER");
    EXPECT_TRUE(osip_list_eol(&d->bodies, 0));

    message_ptr lr = parse(read_file(fixture_path("torture/longreq.sip")));
    ASSERT_NE(lr, nullptr);
    EXPECT_EQ(osip_list_size(&lr->vias), 34);
    ASSERT_NE(lr->to, nullptr);
    EXPECT_GT(std::string(lr->to->displayname).size(), 250u);

    message_ptr mp = parse(read_file(fixture_path("torture/multipart.sip")));
    ASSERT_NE(mp, nullptr);
    EXPECT_EQ(osip_list_size(&mp->bodies), 2);
}

TEST(TortureDetail, EscapedNulCutsItsQuotedStringAndLeavesTheRestExact) {
    std::string bytes = read_file(fixture_path("torture/intmeth.sip"));
    message_ptr m = parse(bytes);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->to, nullptr);
    // The display name ends before the escaped NUL, closed by its own quote.
    EXPECT_STREQ(m->to->displayname, "\"BEL:\\\x07 NUL:\"");
    EXPECT_STREQ(m->to->url->username, "1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*");
    EXPECT_STREQ(m->sip_method, "!interesting-Method0123456789_*+`.%indeed'~");
    ASSERT_NE(m->cseq, nullptr);
    EXPECT_STREQ(m->cseq->method, m->sip_method);
    // What follows the display name on its line, and every other line, goes out as it came.
    std::string printed = print(m.get());
    EXPECT_NE(printed.find("To: \"BEL:\\\x07 NUL:\" <sip:1_unusual.URI~(to-be!sure)&isn't+it$/"
                           "crazy?,/;;*@example.com>\r\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("Call-ID: intmeth.word%ZK-!.*_+'@word`~)(><:\\/\"][?}{\r\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find(";tag=_token~1'+`*%!-.\r\n"), std::string::npos) << printed;
}

TEST(TortureDetail, NulBytesOutsideAnEscapeInAQuotedStringAreRefused) {
    const std::string head =
        "OPTIONS sip:u@example.com SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n";
    const std::string tail =
        "From: <sip:f@example.com>;tag=1\r\nCall-ID: n@h\r\nCSeq: 1 OPTIONS\r\n"
        "Content-Length: 0\r\n\r\n";
    struct nul_case {
        const char* what;
        std::string to;
        const char* displayname;  // null: refused
    };
    using namespace std::string_literals;
    const nul_case cases[] = {
        {"escaped, then more quoted-pairs", "To: \"a\\\0b\\\"c\" <sip:t@example.com>\r\n"s,
         "\"a\""},
        {"escaped first", "To: \"\\\0\" <sip:t@example.com>\r\n"s, "\"\""},
        {"bare NUL in a quoted string", "To: \"a\0b\" <sip:t@example.com>\r\n"s, nullptr},
        {"bare NUL outside quotes", "To: a\0 <sip:t@example.com>\r\n"s, nullptr},
        {"escaped NUL without closing quote", "To: \"a\\\0b <sip:t@example.com>\r\n"s, nullptr},
        {"escaped NUL outside quotes", "To: a\\\0 <sip:t@example.com>\r\n"s, nullptr},
    };
    for (const auto& c : cases) {
        message_ptr m = parse(head + c.to + tail);
        if (c.displayname == nullptr) {
            EXPECT_EQ(m, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(m, nullptr) << c.what;
        ASSERT_NE(m->to, nullptr) << c.what;
        EXPECT_STREQ(m->to->displayname, c.displayname) << c.what;
        EXPECT_STREQ(m->to->url->username, "t") << c.what;
        EXPECT_STREQ(m->call_id->number, "n") << c.what;
    }
}

}  // namespace
