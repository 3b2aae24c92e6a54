#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/syscfg/kvtext.h"

namespace {

using syscfg::parse_kv;

struct Entry {
    std::string key, value;
    int line;
    bool operator==(const Entry&) const = default;
};

struct Case {
    const char* name;
    std::string text;
    std::vector<Entry> entries;
    std::vector<int> problem_lines;
};

std::ostream& operator<<(std::ostream& o, const Entry& e) {
    return o << "{" << e.key << "=" << e.value << " @" << e.line << "}";
}

TEST(KvText, ParsesDefaultsFileLines) {
    const std::vector<Case> cases = {
        {"plain", "A=1\nB=2\n", {{"A", "1", 1}, {"B", "2", 2}}, {}},
        {"no final newline", "A=1", {{"A", "1", 1}}, {}},
        {"comments and blank lines",
         "# header\n\n   \n\t# indented comment\nA=1\n\n#B=2\n",
         {{"A", "1", 5}},
         {}},
        {"blanks around key and value",
         "  KEY \t=  some value \t\n",
         {{"KEY", "some value", 1}},
         {}},
        {"inner blanks kept", "K=a  b\n", {{"K", "a  b", 1}}, {}},
        {"crlf line ends", "A=1\r\nB=2\r\n", {{"A", "1", 1}, {"B", "2", 2}}, {}},
        {"cr line ends", "A=1\rB=2\r", {{"A", "1", 1}, {"B", "2", 2}}, {}},
        {"mixed line ends",
         "A=1\r\nB=2\rC=3\nD=4",
         {{"A", "1", 1}, {"B", "2", 2}, {"C", "3", 3}, {"D", "4", 4}},
         {}},
        {"cr lf counted as one line end", "A=1\r\n\r\nB=2\n", {{"A", "1", 1}, {"B", "2", 3}}, {}},
        {"byte order mark dropped",
         "\xEF\xBB\xBF"
         "A=1\nB=2\n",
         {{"A", "1", 1}, {"B", "2", 2}},
         {}},
        {"byte order mark before a comment", "\xEF\xBB\xBF# c\nA=1\n", {{"A", "1", 2}}, {}},
        {"byte order mark not at the start",
         "A=1\n\xEF\xBB\xBF"
         "B=2\n",
         {{"A", "1", 1}},
         {2}},
        {"value with '='", "URL=sip:a@b;x=y=z\n", {{"URL", "sip:a@b;x=y=z", 1}}, {}},
        {"'#' inside a value", "K=a#b\n", {{"K", "a#b", 1}}, {}},
        {"empty value", "K=\nL=   \n", {{"K", "", 1}, {"L", "", 2}}, {}},
        {"duplicates kept in order", "K=1\nK=2\n", {{"K", "1", 1}, {"K", "2", 2}}, {}},
        {"keys are case-sensitive", "k=1\nK=2\n", {{"k", "1", 1}, {"K", "2", 2}}, {}},
        {"line without '='", "A=1\njunk\nB=2\n", {{"A", "1", 1}, {"B", "2", 3}}, {2}},
        {"empty key", "=v\n  = v\n", {}, {1, 2}},
        {"system key refused", "@version=9\nA=1\n", {{"A", "1", 2}}, {1}},
        {"NUL inside a key", std::string("A\0B=1\nC=2\n", 10), {{"C", "2", 2}}, {1}},
        {"empty text", "", {}, {}},
        {"only newlines", "\n\n\n", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = parse_kv(c.text);
        std::vector<Entry> entries;
        for (const auto& e : got.entries) entries.push_back({e.key, e.value, e.line});
        EXPECT_EQ(entries, c.entries);
        std::vector<int> lines;
        for (const auto& p : got.problems) {
            lines.push_back(p.line);
            EXPECT_FALSE(p.message.empty());
        }
        EXPECT_EQ(lines, c.problem_lines);
    }
}

TEST(KvText, ProblemMessageNamesTheKey) {
    const auto got = parse_kv("@eth0_ip=1.2.3.4\n");
    ASSERT_EQ(got.problems.size(), 1u);
    EXPECT_NE(got.problems[0].message.find("@eth0_ip"), std::string::npos)
        << got.problems[0].message;
}

TEST(KvText, KeyChecks) {
    struct KeyCase {
        std::string key;
        bool ok;
    };
    const std::vector<KeyCase> cases = {
        {"SIP_LINE0_USER", true},
        {"a b", true},
        {"x.y-z", true},
        {"", false},
        {"a=b", false},
        {"a\nb", false},
        {"a\rb", false},
        {"@version", false},
        {std::string("a\0b", 3), false},
        {"a#b", true},
        {"#a", false},
        {" a", false},
        {"a\t", false},
        {"\xEF\xBB\xBF"
         "a",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(syscfg::key_problem(c.key).empty(), c.ok);
    }
}

TEST(KvText, ValueChecks) {
    struct ValueCase {
        std::string value;
        bool ok;
    };
    const std::vector<ValueCase> cases = {
        {"", true},     {"a b", true},      {"a=b", true},   {"#x", true},
        {"a\tb", true}, {"\xc3\xa4", true}, {" a", false},   {"a ", false},
        {"\ta", false}, {"a\nb", false},    {"a\rb", false}, {"a\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(syscfg::value_problem(c.value).empty(), c.ok);
    }
}

}  // namespace
