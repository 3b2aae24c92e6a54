#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jorvat/gsm/atreply.h"

namespace {

using lines = std::vector<std::string>;

TEST(AtLineReader, TwoRepliesInOneReadAreTwoLines) {
    at_line_reader rd;
    EXPECT_EQ(rd.feed("OK\r\n+CPAS: 0\r\n"), (lines{"OK\r", "+CPAS: 0\r"}));
}

TEST(AtLineReader, AReplyInTwoReadsComesOnceWithTheNewline) {
    at_line_reader rd;
    EXPECT_TRUE(rd.feed("+CSQ: 2").empty());
    EXPECT_EQ(rd.feed("3,99\r\n"), (lines{"+CSQ: 23,99\r"}));
    EXPECT_EQ(rd.partial_size(), 0u);
}

TEST(AtLineReader, EmptyLinesArePassedOnAndAReadIsCutTo511) {
    at_line_reader rd;
    EXPECT_EQ(rd.feed("\r\n\r\nOK\r\n"), (lines{"\r", "\r", "OK\r"}));
    EXPECT_TRUE(rd.feed(std::string(256, 'x')).empty());
    auto out = rd.feed(std::string(299, 'y') + "\n");
    // 556 characters cut to 511, the newline with them: 255 + 255 + 1.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], std::string(255, 'x'));
    EXPECT_EQ(out[1], "x" + std::string(254, 'y'));
    EXPECT_EQ(out[2], "y");
    // Input longer than one read is taken as several reads.
    out = rd.feed(std::string(600, 'z') + "\n");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], std::string(255, 'z'));
    EXPECT_EQ(out[1], std::string(256 + 89 - 255, 'z'));
}

TEST(AtLineReader, KeptTextStopsAt256Characters) {
    at_line_reader rd;
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(rd.feed(std::string(100, 'a' + i)).empty());
    EXPECT_EQ(rd.partial_size(), 256u);
    auto out = rd.feed("END\r\n");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], std::string(100, 'a') + std::string(100, 'b') + std::string(55, 'c'));
    EXPECT_EQ(out[1], "cEND\r");
}

TEST(AtLineReader, NulBytesStayInsideTheLine) {
    at_line_reader rd;
    EXPECT_EQ(rd.feed(std::string("O\0K\r\n", 5)), (lines{std::string("O\0K\r", 4)}));
    EXPECT_TRUE(rd.feed("").empty());
}

struct report_case {
    const char* line;
    at_call_report report;
    const char* model;
};

class AtCallReport : public ::testing::TestWithParam<report_case> {};

TEST_P(AtCallReport, Sorts) {
    auto r = at_classify(GetParam().line);
    EXPECT_EQ(r.report, GetParam().report) << GetParam().line;
    EXPECT_EQ(r.model, GetParam().model) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AtCallReport,
    ::testing::Values(report_case{"RINGBACK\r", at_call_report::ringback, ""},
                      report_case{"RING\r", at_call_report::ring, ""},
                      report_case{"ring\r", at_call_report::ring, ""},
                      report_case{"+CRING: VOICE\r", at_call_report::ring, ""},
                      report_case{"SIMCOM_SIM800\r", at_call_report::model, "SIMCOM_SIM800\r"},
                      report_case{"+CGMM: MTK6261\r", at_call_report::model, "MTK6261\r"},
                      report_case{"+CGMM: mtk\r", at_call_report::none, ""},
                      report_case{"+CGMM", at_call_report::none, ""},
                      report_case{"+GMM: Model 237\r", at_call_report::model, "ME200"},
                      report_case{"+GMM: Model 23", at_call_report::none, ""},
                      report_case{"NO CARRIER\r", at_call_report::call_end, ""},
                      report_case{"NO ANSWER\r", at_call_report::call_end, ""},
                      report_case{"BUSY\r", at_call_report::call_end, ""},
                      report_case{"%CEND\r", at_call_report::call_end, ""},
                      report_case{"$HCEND\r", at_call_report::call_end, ""},
                      report_case{"OK\r", at_call_report::none, ""},
                      report_case{"", at_call_report::none, ""}));

struct status_case {
    const char* line;
    at_status status;
    std::optional<long> number;
    std::optional<std::string> text;
    std::optional<char> flag;
};

class AtStatus : public ::testing::TestWithParam<status_case> {};

TEST_P(AtStatus, SortsAndTakesTheFields) {
    const auto& c = GetParam();
    auto r = at_classify(c.line);
    EXPECT_EQ(r.status, c.status) << c.line;
    EXPECT_EQ(r.number, c.number) << c.line;
    EXPECT_EQ(r.text, c.text) << c.line;
    EXPECT_EQ(r.flag, c.flag) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AtStatus,
    ::testing::Values(
        status_case{"%CCNT\r", at_status::connected, {}, {}, {}},
        status_case{"$HCCNT: 1\r", at_status::connected, {}, {}, {}},
        status_case{"+CREG: 0,1\r", at_status::creg, 1, {}, {}},
        status_case{"+CREG: 2,5,\"1A2B\",\"3C4D\"\r", at_status::creg, 5, {}, {}},
        status_case{"+CREG: 1\r", at_status::creg, {}, {}, {}},  // unsolicited: no comma
        status_case{"+CREG: 0,\r", at_status::creg, 0, {}, {}},
        status_case{"+CSQ: 23,99\r", at_status::csq, {}, std::string(" 23"), {}},
        status_case{"+CSQ 23,99\r", at_status::csq, {}, {}, {}},
        status_case{"+CSQ: 23\r", at_status::csq, {}, {}, {}},
        status_case{"+CPAS: 4\r", at_status::cpas, 4, {}, {}},
        status_case{"+CPAS\r", at_status::cpas, {}, {}, {}},
        status_case{"+CPAS: 99999999999999999999\r", at_status::cpas, 999999999, {}, {}},
        status_case{"+CMT: ,24\r", at_status::sms_follows, {}, {}, {}},
        status_case{"%CMT\r", at_status::sms_follows, {}, {}, {}},
        status_case{"+CLIP: \"12345\",129\r", at_status::caller_id, {}, {}, {}},
        status_case{"CID: 1\r", at_status::caller_id, {}, {}, {}},
        status_case{"AT+IPR=38400\r", at_status::ipr_echo, 38400, {}, {}},
        status_case{"AT+IPR", at_status::ipr_echo, 0, {}, {}},
        status_case{"AT+CBAND=\"EGSM_DCS_MODE\"\r",
                    at_status::cband_echo,
                    {},
                    std::string("EGSM_DCS_MODE\"\r"),
                    {}},
        status_case{"AT+CBAND", at_status::cband_echo, {}, std::string(), {}},
        status_case{"+CLIR: 0,0\r", at_status::clir, {}, {}, '0'},
        status_case{"+CLIR: 1,2\r", at_status::clir, {}, {}, '2'},
        status_case{"+CLIR: 1", at_status::clir, {}, {}, {}},
        status_case{"+CSMINS: 0,1\r", at_status::sim_csmins, 1, {}, {}},
        status_case{"+CSMINS: 1\r", at_status::sim_csmins, {}, {}, {}},
        status_case{"+ESIMS: 0\r", at_status::sim_esims, 0, {}, {}},
        status_case{"+ESIMS:1\r", at_status::sim_esims, {}, {}, {}},
        status_case{"+EGMR: \"356938035643809\"\r",
                    at_status::imei,
                    {},
                    std::string("356938035643809"),
                    {}},
        status_case{"+EGMR: \"35693803", at_status::imei, {}, std::string("35693803"), {}},
        status_case{"+EGMR: 356938035643809\r", at_status::imei, {}, {}, {}},
        status_case{
            "+COPS: 0,0,\"CHINA MOBILE\"\r", at_status::other, {}, std::string("CHINA MOBILE"), {}},
        status_case{"+COPS: 0,0,\"CHINA", at_status::other, {}, {}, {}},
        status_case{"OK\r", at_status::other, {}, {}, {}},
        status_case{"RING\r", at_status::other, {}, {}, {}}));

TEST(AtNumber, ReadsLikeTheModuleWritesIt) {
    EXPECT_EQ(at_number(" 42,1"), 42);
    EXPECT_EQ(at_number("-3"), -3);
    EXPECT_EQ(at_number("+7"), 7);
    EXPECT_EQ(at_number("x1"), 0);
    EXPECT_EQ(at_number(""), 0);
    EXPECT_EQ(at_number("-99999999999999999999"), -999999999);
}

}  // namespace
