// Options from the command line, the configuration files and the configuration store.
#include "framework/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/app.h"
#include "platform/syscfg/syscfg.h"

namespace fs = std::filesystem;

namespace {

const app_option kTable[] = {
    {"channels", 'n', "FW_T_CHANNELS", OPT_NUMBER, "specify the rtp channels"},
    {"audio", 0, "FW_T_AUDIO", OPT_TEXT, "specify the audio device"},
    {"hw-jitter", 0, "FW_T_HW_JITTER", OPT_FLAG, "using hardware jitter buffer"},
    {"enable", 'e', "FW_T_ENABLE", OPT_TEXT, "a switch given as text"},
    {"verbose", 'v', nullptr, OPT_COUNTED, "more output"},
    {"fax", 'f', nullptr, OPT_FLAG, "enable t.38 fax support"},
    {"relay-server", 0, "FW_T_RELAY", OPT_TEXT_LIST, "the relay server ip"},
    {"ports", 'p', nullptr, OPT_NUMBER_LIST, "ports"},
    {nullptr, 0, nullptr, OPT_FLAG, nullptr},
};

const app_option kTableWithConfig[] = {
    {"channels", 'n', nullptr, OPT_NUMBER, "channels"},
    {"config", 'c', nullptr, OPT_CONFIG_FILE, "configuration file"},
    {nullptr, 0, nullptr, OPT_FLAG, nullptr},
};

struct Result {
    int rc;
    std::string err;
};

Result parse(Options& o, std::vector<const char*> words) {
    words.insert(words.begin(), "qd");
    testing::internal::CaptureStderr();
    int rc = o.parse_command_line(static_cast<int>(words.size()), words.data());
    return {rc, testing::internal::GetCapturedStderr()};
}

std::string text_or_null(const char* s) {
    return s ? std::string(s) : std::string("<null>");
}

const int32_t* number_cell(const Options& o, const char* name) {
    return static_cast<const int32_t*>(o.getoptv(name));
}

// A private HOME, /etc stand-in and configuration store for each test.
class FwOptionSources : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/fwopt-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "etc");
        setenv("HOME", (dir_ / "home").c_str(), 1);
        setenv("GW_ETC_DIR", (dir_ / "etc").c_str(), 1);
        setenv("SYSCFG_DB", (dir_ / "store.db").c_str(), 1);
        setenv("SYSCFG_DEFAULTS", (dir_ / "no-defaults").c_str(), 1);
        for (const app_option* o = kTable; o->name; ++o)
            if (o->store_key) unsetsyscfg(o->store_key);
    }
    void TearDown() override {
        for (const app_option* o = kTable; o->name; ++o)
            if (o->store_key) unsetsyscfg(o->store_key);
        fs::remove_all(dir_);
    }
    void write(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    fs::path home_file() const { return dir_ / "home" / ".qdrc"; }
    fs::path etc_file() const { return dir_ / "etc" / "qd.conf"; }

    // Command line, files and store, in the order app_init reads them.
    Result load(Options& o, std::vector<const char*> words) {
        Result r = parse(o, std::move(words));
        testing::internal::CaptureStderr();
        o.read_config_files("qd");
        o.read_store([](std::string_view k) { return getsyscfg(k); });
        r.err += testing::internal::GetCapturedStderr();
        return r;
    }

    fs::path dir_;
};

// Each of the 16 combinations of sources that give "channels" a value.
TEST_F(FwOptionSources, PrecedenceOverEveryCombinationOfSources) {
    enum { CMD = 1, HOME = 2, ETC = 4, STORE = 8 };
    struct Case {
        int sources;
        const char* expected;
    } cases[] = {
        {0, "<null>"},
        {CMD, "1"},
        {HOME, "2"},
        {CMD | HOME, "1"},
        {ETC, "3"},
        {CMD | ETC, "1"},
        {HOME | ETC, "2"},
        {CMD | HOME | ETC, "1"},
        {STORE, "4"},
        {CMD | STORE, "1"},
        {HOME | STORE, "2"},
        {CMD | HOME | STORE, "1"},
        {ETC | STORE, "3"},
        {CMD | ETC | STORE, "1"},
        {HOME | ETC | STORE, "2"},
        {CMD | HOME | ETC | STORE, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sources);
        fs::remove(home_file());
        fs::remove(etc_file());
        unsetsyscfg("FW_T_CHANNELS");
        if (c.sources & HOME) write(home_file(), "channels=2\n");
        if (c.sources & ETC) write(etc_file(), "channels=3\n");
        if (c.sources & STORE) {
            ASSERT_EQ(setsyscfg("FW_T_CHANNELS", "4"), 0);
        }
        Options o(kTable);
        std::vector<const char*> words;
        if (c.sources & CMD) words = {"--channels", "1"};
        ASSERT_EQ(load(o, words).rc, 0);
        EXPECT_EQ(text_or_null(o.getopt("channels", 0, 0)), c.expected);
        const int32_t* n = number_cell(o, "channels");
        if (c.sources != 0) {
            ASSERT_NE(n, nullptr);
            EXPECT_EQ(std::to_string(*n), c.expected);
        }
    }
}

TEST_F(FwOptionSources, FlagsAndTheirOddCases) {
    struct Case {
        const char* name;
        std::vector<const char*> words;
        const char* store;  // value for the option's store key, or null
        const char* file;   // home file text, or null
        const char* text;   // what getopt gives
        int isset;
    } cases[] = {
        // A flag is set by any store value, "0" included, but never reads as "set" by value.
        {"hw-jitter", {}, "0", nullptr, "", 0},
        {"hw-jitter", {}, "1", nullptr, "", 0},
        {"hw-jitter", {"--hw-jitter"}, nullptr, nullptr, "", 0},
        {"hw-jitter", {}, nullptr, "hw-jitter\n", "", 0},
        {"hw-jitter", {}, nullptr, nullptr, "<null>", 0},
        {"enable", {}, "0", nullptr, "0", 0},
        {"enable", {}, "1", nullptr, "1", 1},
        {"enable", {}, "TRUE", nullptr, "TRUE", 1},
        {"enable", {}, "0x10", nullptr, "0x10", 1},
        // The store keeps no value with blanks at its ends; the command line carries one.
        {"enable", {"-e", "  7 days"}, nullptr, nullptr, "  7 days", 1},
        {"enable", {}, "010", nullptr, "010", 1},
        {"enable", {}, "no", nullptr, "no", 0},
        {"enable", {"-e", "0"}, "1", nullptr, "0", 0},
        {"enable", {}, "", nullptr, "<null>", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " store=" + text_or_null(c.store));
        fs::remove(home_file());
        for (const app_option* o = kTable; o->name; ++o)
            if (o->store_key) unsetsyscfg(o->store_key);
        const app_option* row = nullptr;
        for (const app_option* o = kTable; o->name; ++o)
            if (std::string(o->name) == c.name) row = o;
        ASSERT_NE(row, nullptr);
        if (c.store) {
            ASSERT_EQ(setsyscfg(row->store_key, c.store), 0);
        }
        if (c.file) write(home_file(), c.file);
        Options o(kTable);
        ASSERT_EQ(load(o, c.words).rc, 0);
        EXPECT_EQ(text_or_null(o.getopt(c.name, 0, 0)), c.text);
        testing::internal::CaptureStderr();
        EXPECT_EQ(o.isset(c.name), c.isset);
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(FwOptionSources, StoreFillsARecordThatABadFileValueLeftEmpty) {
    write(home_file(), "channels=abc\nchannels=5\n");
    ASSERT_EQ(setsyscfg("FW_T_CHANNELS", "6"), 0);
    Options o(kTable);
    Result r = load(o, {});
    // The bad value blocks the second line, is reported by name, and the store fills it.
    EXPECT_NE(r.err.find("channels"), std::string::npos) << r.err;
    EXPECT_EQ(text_or_null(o.getopt("channels", 0, 0)), "6");
}

TEST_F(FwOptionSources, BadStoreValueIsReportedWithItsKey) {
    ASSERT_EQ(setsyscfg("FW_T_CHANNELS", "four"), 0);
    Options o(kTable);
    Result r = load(o, {});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(o.getopt("channels", 0, 0), nullptr);
    EXPECT_NE(r.err.find("FW_T_CHANNELS"), std::string::npos) << r.err;
}

TEST_F(FwOptionSources, ConfigurationFileOptionReplacesTheOtherFiles) {
    write(home_file(), "channels=2\n");
    write(dir_ / "own.conf", "channels=9\n");
    Options o(kTableWithConfig);
    std::string path = (dir_ / "own.conf").string();
    ASSERT_EQ(load(o, {"--config", path.c_str()}).rc, 0);
    EXPECT_EQ(text_or_null(o.getopt("channels", 0, 0)), "9");

    Options missing(kTableWithConfig);
    ASSERT_EQ(load(missing, {"-c", "/nonexistent/file.conf"}).rc, 0);
    EXPECT_EQ(missing.getopt("channels", 0, 0), nullptr);
}

TEST_F(FwOptionSources, OverlongHomePathIsPassedOver) {
    std::string deep = (dir_ / "home").string() + "/" + std::string(120, 'h');
    fs::create_directories(deep);
    write(fs::path(deep) / ".qdrc", "channels=2\n");
    setenv("HOME", deep.c_str(), 1);
    write(etc_file(), "channels=3\n");
    Options o(kTable);
    ASSERT_EQ(load(o, {}).rc, 0);
    EXPECT_EQ(text_or_null(o.getopt("channels", 0, 0)), "3");
}

TEST(FwCommandLine, WordsAndTheirValues) {
    struct Case {
        std::vector<const char*> words;
        int rc;
        const char* channels;  // text of "channels" afterwards
        const char* message;   // expected on standard error ("" for none)
    } cases[] = {
        {{"--channels=4"}, 0, "4", ""},
        {{"--channels", "4"}, 0, "4", ""},
        {{"-n", "4"}, 0, "4", ""},
        {{"-n4"}, -1, "<null>", "option \"-n\" require an argument\n"},
        {{"-n"}, -1, "<null>", "option \"-n\" require an argument\n"},
        {{"--audio", "--channels", "2"}, -1, "<null>", "option \"audio\" require an argument\n"},
        {{"--channels"}, -1, "<null>", "option \"channels\" require an argument\n"},
        {{"--bogus", "--channels", "2"}, 0, "<null>", ""},
        {{"-x", "--channels", "2"}, 0, "<null>", ""},
        {{"--chan", "2"}, 0, "<null>", ""},
        {{"--channels=abc"}, -1, "<null>", ""},
        {{"--channels", "12x"}, -1, "<null>", ""},
        {{"--channels", "2", "--channels", "0x1f"}, 0, "0x1f", ""},
        {{"--audio", "-", "--channels", "2"}, 0, "2", ""},
        {{"-n", "-5"}, 0, "-5", ""},
        {{"--channels", "99999999999"}, -1, "<null>", ""},
        {{"--fax=1", "--channels=3"},
         0,
         "3",
         "Warning: option \"--fax\" should not have an argument\n"},
        {{"stray", "--channels=3"}, 0, "3", "Warning: no argument needed!\n"},
        {{"--", "--channels=3"}, 0, "<null>", "Warning: no argument needed!\n"},
    };
    for (const Case& c : cases) {
        std::string words;
        for (const char* w : c.words) words += std::string(w) + " ";
        SCOPED_TRACE(words);
        Options o(kTable);
        Result r = parse(o, c.words);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(text_or_null(o.getopt("channels", 0, 0)), c.channels);
        EXPECT_EQ(r.err, c.message);
    }
}

TEST(FwCommandLine, ShortLetterGroupsAndCountedFlags) {
    Options o(kTable);
    ASSERT_EQ(parse(o, {"-vfvn", "7", "-v"}).rc, 0);
    const int32_t* count = number_cell(o, "verbose");
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(*count, 3);
    EXPECT_EQ(text_or_null(o.getopt("fax", 0, 0)), "");
    EXPECT_EQ(text_or_null(o.getopt("channels", 0, 0)), "7");
    EXPECT_EQ(*number_cell(o, "channels"), 7);
    // A counted flag has a count but no text.
    EXPECT_EQ(o.getopt("verbose", 0, 0), nullptr);

    Options late(kTable);
    EXPECT_EQ(parse(late, {"-nv", "7"}).err, "option \"-n\" require an argument\n");
}

TEST(FwCommandLine, TextListsByIndex) {
    Options o(kTable);
    ASSERT_EQ(parse(o, {"--relay-server", "a,b"}).rc, 0);
    EXPECT_EQ(text_or_null(o.getopt("relay-server", 0, 0)), "a");
    EXPECT_EQ(text_or_null(o.getopt("relay-server", 1, 0)), "a");
    EXPECT_EQ(text_or_null(o.getopt("relay-server", 1, 1)), "b");
    EXPECT_EQ(o.getopt("relay-server", 1, 2), nullptr);
    EXPECT_EQ(o.getopt("relay-server", 1, -1), nullptr);
    auto arr = static_cast<const char* const*>(o.getoptv("relay-server"));
    ASSERT_NE(arr, nullptr);
    EXPECT_STREQ(arr[0], "a");
    EXPECT_STREQ(arr[1], "b");
    EXPECT_EQ(arr[2], nullptr);

    // Lists keep appending; an empty element stays in its place.
    ASSERT_EQ(parse(o, {"--relay-server= c,,d"}).rc, 0);
    EXPECT_EQ(text_or_null(o.getopt("relay-server", 1, 2)), " c");
    EXPECT_EQ(text_or_null(o.getopt("relay-server", 1, 3)), "");
    EXPECT_EQ(text_or_null(o.getopt("relay-server", 1, 4)), "d");

    // Other kinds read as a one-element list.
    ASSERT_EQ(parse(o, {"--audio", "dummy"}).rc, 0);
    EXPECT_EQ(text_or_null(o.getopt("audio", 1, 0)), "dummy");
    EXPECT_EQ(o.getopt("audio", 1, 1), nullptr);
}

TEST(FwCommandLine, NumberLists) {
    struct Case {
        const char* value;
        int rc;
        std::vector<int32_t> cell;  // {count, numbers...}; empty for none
        std::vector<std::string> texts;
    } cases[] = {
        {" 12 ,3", 0, {2, 12, 3}, {" 12 ", "3"}},
        {"0x10,010", 0, {2, 16, 8}, {"0x10", "010"}},
        {"1,,2", -1, {1, 1}, {"1", ""}},
        {"1,00000000000000000001", -1, {1, 1}, {"1", "00000000000000000001"}},
        {"0000000000000000001", 0, {1, 1}, {"0000000000000000001"}},
        {"5,x", -1, {1, 5}, {"5", "x"}},
        {"", 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Options o(kTable);
        std::string word = std::string("--ports=") + c.value;
        EXPECT_EQ(parse(o, {word.c_str()}).rc, c.rc);
        auto cell = number_cell(o, "ports");
        std::vector<int32_t> got;
        if (cell) got.assign(cell, cell + 1 + cell[0]);
        EXPECT_EQ(got, c.cell);
        std::vector<std::string> texts;
        for (int i = 0; o.getopt("ports", 1, i); ++i) texts.emplace_back(o.getopt("ports", 1, i));
        EXPECT_EQ(texts, c.texts);
    }
}

TEST(FwConfigurationFile, LineForms) {
    struct Case {
        const char* text;
        const char* name;
        const char* value;
        const char* message;
    } cases[] = {
        {"  channels = 4  \n", "channels", " 4", ""},
        {"\tchannels\t=4\r\n", "channels", "4", ""},
        {"  #channels=4\n", "channels", "<null>", ""},
        {"\n\n   \n", "channels", "<null>", ""},
        {"# set below\nchanels=4\n", "channels", "<null>", "invalid line 2\n"},
        {"channels=4\nchannels=8\n", "channels", "4", ""},
        {"audio=a=b c\n", "audio", "a=b c", ""},
        {"audio\naudio=oss\n", "audio", "oss", ""},
        {"fax\n", "fax", "", ""},
        {"fax=0\n", "fax", "", ""},
        {"audio=oss", "audio", "oss", ""},
        {"=oss\n", "audio", "<null>", "invalid line 1\n"},
        {"relay-server=r1, r2\n", "relay-server", "r1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Options o(kTable);
        std::istringstream in(c.text);
        testing::internal::CaptureStderr();
        o.read_config_stream(in);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(text_or_null(o.getopt(c.name, 0, 0)), c.value);
    }
    Options o(kTable);
    std::istringstream in("  channels = 4  \n");
    o.read_config_stream(in);
    ASSERT_NE(number_cell(o, "channels"), nullptr);
    EXPECT_EQ(*number_cell(o, "channels"), 4);
}

TEST(FwConfigurationFile, LongLinesAreReadInPieces) {
    // 1022 characters make one piece; the rest is read as a line of its own.
    std::string value(1100, 'x');
    std::string text = "audio=" + value + "\nchannels=2\n";
    Options o(kTable);
    std::istringstream in(text);
    testing::internal::CaptureStderr();
    o.read_config_stream(in);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "invalid line 2\n");
    EXPECT_EQ(text_or_null(o.getopt("audio", 0, 0)), value.substr(0, 1022 - 6));
    EXPECT_EQ(text_or_null(o.getopt("channels", 0, 0)), "2");
}

TEST(FwConfigurationFile, NoTableMeansNoValues) {
    Options o;
    const char* words[] = {"jorvat", "--channels", "2"};
    EXPECT_EQ(o.parse_command_line(3, words), 0);
    EXPECT_EQ(o.getopt("channels", 0, 0), nullptr);
    EXPECT_EQ(o.getopt(nullptr, 0, 0), nullptr);
    EXPECT_EQ(app_getopt("channels"), nullptr);
}

TEST(FwFormatTemplate, OneIndexConversionOnly) {
    struct Case {
        const char* format;
        const char* result;  // null: refused
    } cases[] = {
        {"/tmp/qd%d", "/tmp/qd3"}, {"%%/qd%d.%%", "%/qd3.%"}, {"/tmp/qd", nullptr},
        {"/tmp/qd%d%d", nullptr},  {"/tmp/qd%s", nullptr},    {"/tmp/qd%5d", nullptr},
        {"/tmp/qd%d%", nullptr},   {"%n%d", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        testing::internal::CaptureStderr();
        auto r = format_template("QDADDR", c.format, 3);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.result) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, c.result);
            EXPECT_EQ(err, "");
        } else {
            EXPECT_FALSE(r.has_value());
            EXPECT_NE(err.find("QDADDR"), std::string::npos) << err;
        }
    }
}

TEST(FwOptionNumber, WholeTextIn32Bits) {
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    } cases[] = {
        {"42", true, 42},         {"  42", true, 42},        {"0x2a", true, 42},
        {"052", true, 42},        {"-7", true, -7},          {"2147483647", true, 2147483647},
        {"2147483648", false, 0}, {"-2147483649", false, 0}, {"42 ", false, 0},
        {"", false, 0},           {"   ", false, 0},         {"0x", false, 0},
        {"09", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto n = option_number(c.text);
        EXPECT_EQ(n.has_value(), c.ok);
        if (c.ok && n) {
            EXPECT_EQ(*n, c.value);
        }
    }
}

class FwAppInit : public FwOptionSources {};

// Runs app_init in a child process and ends it with 0 when the program sees the expected values.
void load_in_child() {
    const char* words[] = {"qd", "-n", "3", nullptr};
    app_init(3, const_cast<char**>(words), kTable, "qd");
    bool ok = text_or_null(app_getopt("channels")) == "3" &&
              text_or_null(app_getopt("audio")) == "oss" &&
              text_or_null(app_getopt("relay-server", 1, 0)) == "x" &&
              app_opt_isset("enable") == 1 && std::string(app_name()) == "qd";
    std::_Exit(ok ? 0 : 1);
}

TEST_F(FwAppInit, FailedCommandLineEndsWithStatus255) {
    const char* words[] = {"qd", "--audio", "--channels", "2", nullptr};
    EXPECT_EXIT(app_init(4, const_cast<char**>(words), kTable, "qd"), testing::ExitedWithCode(255),
                "option \"audio\" require an argument");
}

TEST_F(FwAppInit, FillsTheProgramsOptionsFromAllSources) {
    write(home_file(), "audio=oss\nchannels=5\n");
    write(dir_ / "etc" / "qd.conf", "audio=vpdsp\nrelay-server=x\n");
    ASSERT_EQ(setsyscfg("FW_T_ENABLE", "1"), 0);
    EXPECT_EXIT(load_in_child(), testing::ExitedWithCode(0), "");
}

}  // namespace
