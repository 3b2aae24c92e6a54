#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "framework/timer.h"
#include "jorvat/gsm/atengine.h"
#include "jorvat/gsm/pdu.h"
#include "jorvat/gsm/textconv.h"
#include "platform/syscfg/syscfg.h"

namespace fs = std::filesystem;

namespace {

timer_time g_now = 0;
timer_time clock_now() {
    return g_now;
}

struct written {
    int64_t at_ms;
    std::string bytes;
};

struct pin_write {
    int64_t at_ms;
    int pin;
    int level;
    bool operator==(const pin_write&) const = default;
};

class recording_port : public gsm_at_port {
  public:
    void serial_write(std::string_view b) override {
        writes.push_back({g_now / 1000, std::string(b)});
    }
    void gpio_write(int pin, int level) override { pins.push_back({g_now / 1000, pin, level}); }
    void channel_event(const char* event, const char*) override { events.push_back(event); }
    std::vector<written> writes;
    std::vector<pin_write> pins;
    std::vector<std::string> events;
};

// An engine on a private store, with the timer clock in the test's hand.
class AtEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/jorvatgsm-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("SYSCFG_DB", (dir_ / "store.db").c_str(), 1);
        setenv("SYSCFG_DEFAULTS", (dir_ / "no-defaults").c_str(), 1);
        g_now = 1000000000;
        start_ = g_now;
        timer_set_clock(clock_now);
        gsm_set_rate(38400);
    }
    void TearDown() override {
        engine_.reset();
        timer_set_clock(nullptr);
        syscfg_close();
        fs::remove_all(dir_);
    }
    void create() {
        engine_ = gsm_init(&port_, 0);
        ASSERT_NE(engine_, nullptr);
    }
    // Milliseconds since the engine's test began.
    int64_t now_ms() const { return (g_now - start_) / 1000; }
    // Runs the loop's timers up to ms after the start, firing each at its own time.
    void run_to(int64_t ms) {
        timer_time target = start_ + ms * 1000;
        for (;;) {
            int next = timer_check_timeout();
            if (next < 0) break;
            timer_time when = g_now + int64_t{next} * 1000;
            if (when > target) break;
            g_now = when;
        }
        g_now = target;
        timer_check_timeout();
    }
    void run_for(int64_t ms) { run_to(now_ms() + ms); }
    // The commands written so far from index `from`, without their terminators.
    std::vector<std::string> commands(size_t from = 0) const {
        std::vector<std::string> out;
        for (size_t i = from; i < port_.writes.size(); ++i) {
            std::string s = port_.writes[i].bytes;
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == kCtrlZ))
                s.pop_back();
            out.push_back(s);
        }
        return out;
    }
    int64_t written_at(const std::string& command) const {
        for (const auto& w : port_.writes)
            if (w.bytes.rfind(command, 0) == 0) return (w.at_ms * 1000 - start_) / 1000;
        return -1;
    }
    size_t count(const std::string& command) const {
        size_t n = 0;
        for (const auto& c : commands())
            if (c == command) ++n;
        return n;
    }
    void post(const char* event, const char* arg = nullptr) {
        emit_event_to_gsm(engine_.get(), event, arg);
    }
    // Brings the module up: power key pressed and released, and a module line.
    void power_up() {
        run_for(5000 + 2500);
        ASSERT_EQ(engine_->state, gsm_state::idle);
    }

    fs::path dir_;
    timer_time start_ = 0;
    recording_port port_;
    std::unique_ptr<gsm_at_engine> engine_;
};

TEST_F(AtEngine, StartsWithTheRateThenTheModelAndPressesThePowerKey) {
    create();
    // Power on, power key released.
    EXPECT_EQ(port_.pins, (std::vector<pin_write>{{start_ / 1000, 15, 1}, {start_ / 1000, 5, 0}}));
    EXPECT_EQ(getsyscfg("GSM_MODULE"), "");
    run_to(8000);
    EXPECT_EQ(written_at("AT+IPR=38400\r\n"), 1000);
    EXPECT_EQ(written_at("AT+CGMM\r\n"), 2500);
    // Power key: pressed 5 s after creation, released 2.5 s later.
    ASSERT_GE(port_.pins.size(), 4u);
    EXPECT_EQ(port_.pins[2], (pin_write{start_ / 1000 + 5000, 5, 1}));
    EXPECT_EQ(port_.pins[3], (pin_write{start_ / 1000 + 7500, 5, 0}));
    EXPECT_EQ(engine_->state, gsm_state::idle);
    EXPECT_STREQ(engine_->state_name, "GSM IDLE STATE");
}

TEST_F(AtEngine, AModuleLineBeforeThePowerKeySkipsThePress) {
    create();
    run_to(2000);
    post("GSMHeartBeat");
    EXPECT_EQ(engine_->state, gsm_state::idle);
    run_to(10000);
    for (const auto& p : port_.pins) EXPECT_FALSE(p.pin == 5 && p.level == 1);
}

TEST_F(AtEngine, PinsComeFromTheStoreInAnyNotation) {
    setsyscfg("GSM_POWER", "0x10");
    setsyscfg("GSM_PW", "010");
    create();
    EXPECT_EQ(engine_->power_pin, 16);
    EXPECT_EQ(engine_->power_key_pin, 8);
    engine_.reset();
    setsyscfg("GSM_POWER", "pin7");
    create();
    EXPECT_EQ(engine_->power_pin, 15);  // not a number: the default
}

TEST_F(AtEngine, RegistrationStoresLoginOnceAndLogoutPowerCyclesAfter480s) {
    create();
    power_up();
    engine_->sim_inserted = 1;
    gsm_registration(engine_.get(), 1);
    EXPECT_EQ(getsyscfg("GSM_STATUS"), "LOGIN");
    setsyscfg("GSM_STATUS", "marker");
    gsm_registration(engine_.get(), 5);
    EXPECT_EQ(getsyscfg("GSM_STATUS"), "marker");  // stored once
    gsm_registration(engine_.get(), 2);
    EXPECT_EQ(getsyscfg("GSM_STATUS"), "LOGOUT");
    EXPECT_EQ(engine_->registration, 0);
    int64_t lost = now_ms();
    // Keep the module talking so that only the reboot timer can cycle its power.
    for (int64_t t = lost + 1000; t < lost + 480000; t += 1000) {
        run_to(t);
        post("GSMHeartBeat");
    }
    EXPECT_EQ(engine_->state, gsm_state::idle);
    run_to(lost + 480000);
    EXPECT_EQ(engine_->state, gsm_state::init);
    EXPECT_EQ(port_.pins.back(), (pin_write{(start_ / 1000) + lost + 480000, 15, 0}));
}

TEST_F(AtEngine, ARegistrationInTimeStopsThePowerCycle) {
    create();
    power_up();
    engine_->sim_inserted = 1;
    gsm_registration(engine_.get(), 0);
    int64_t lost = now_ms();
    run_to(lost + 400000);
    gsm_registration(engine_.get(), 1);
    for (int64_t t = lost + 401000; t < lost + 600000; t += 1000) {
        run_to(t);
        post("GSMHeartBeat");
    }
    EXPECT_EQ(engine_->state, gsm_state::idle);
}

TEST_F(AtEngine, WithoutSimALostRegistrationDoesNotPowerCycle) {
    create();
    power_up();
    gsm_registration(engine_.get(), 3);
    EXPECT_FALSE(timer_is_armed(engine_->reboot_timer.get()));
}

TEST_F(AtEngine, DefaultSettingsWaitFiveSecondsAfterTheSignalQuery) {
    create();
    power_up();
    gsm_mark_registered(engine_.get());
    size_t from = port_.writes.size();
    run_for(30000);
    EXPECT_EQ(engine_->settings_sent, 1);
    auto cmds = commands(from);
    auto csq_at = [&] {
        for (size_t i = from; i < port_.writes.size(); ++i)
            if (port_.writes[i].bytes == "AT+CSQ\r\n" && i + 1 < port_.writes.size() &&
                port_.writes[i + 1].bytes == "AT+CNMI=2,2,,1\r\n")
                return static_cast<int64_t>(i);
        return int64_t{-1};
    }();
    ASSERT_GE(csq_at, 0);
    EXPECT_EQ(port_.writes[csq_at + 1].at_ms - port_.writes[csq_at].at_ms, 5000);
    EXPECT_EQ(count("AT+CMGF=0"), 1u);
    EXPECT_EQ(count("AT+CLIP=1"), 1u);
    // Once per power-up.
    run_for(30000);
    EXPECT_EQ(count("AT+CNMI=2,2,,1"), 1u);
}

TEST_F(AtEngine, SmsIsTheHexPduAfterItsLengthCommand) {
    create();
    power_up();
    size_t from = port_.writes.size();
    ASSERT_EQ(send_sms_pdu(engine_.get(), "+12345", "abc"), 0);
    run_for(3000);
    std::vector<std::string> raw;
    for (size_t i = from; i < port_.writes.size(); ++i) raw.push_back(port_.writes[i].bytes);
    auto it = std::find(raw.begin(), raw.end(), "AT+CMGS=17\r");
    ASSERT_NE(it, raw.end());
    ASSERT_NE(it + 1, raw.end());
    EXPECT_EQ(*(it + 1), "00110005912143F500080006006100620063\x1A");
    EXPECT_EQ(engine_->sms_tries, 3);
    EXPECT_EQ(engine_->awaited_prefix, "AT+CMGS");
}

TEST_F(AtEngine, SmsRefusesEmptyNumberOrText) {
    create();
    EXPECT_EQ(send_sms_pdu(engine_.get(), "", "abc"), -1);
    EXPECT_EQ(send_sms_pdu(engine_.get(), "+1", ""), -1);
    EXPECT_EQ(send_sms_pdu(engine_.get(), nullptr, "abc"), -1);
}

// Sends an SMS and runs until its PDU is written; returns how many times it has been written.
size_t pdus_written(const recording_port& port) {
    size_t n = 0;
    for (const auto& w : port.writes)
        if (!w.bytes.empty() && w.bytes.back() == kCtrlZ) ++n;
    return n;
}

TEST_F(AtEngine, SmsAnsweredErrorThreeTimesIsGivenUp) {
    create();
    power_up();
    ASSERT_EQ(send_sms_pdu(engine_.get(), "+12345", "abc"), 0);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        run_for(3000);
        ASSERT_EQ(pdus_written(port_), static_cast<size_t>(attempt));
        gsm_awaited_reply(engine_.get(), "AT+CMGS=17\r");
        gsm_awaited_reply(engine_.get(), "ERROR\r");
        EXPECT_FALSE(engine_->awaited_prefix);
    }
    run_for(10000);
    EXPECT_EQ(pdus_written(port_), 3u);
    EXPECT_EQ(engine_->sms_tries, 0);
    EXPECT_FALSE(timer_is_armed(engine_->no_response_timer.get()));
}

TEST_F(AtEngine, SmsOkAfterTheEchoEndsItAtOnce) {
    create();
    power_up();
    ASSERT_EQ(send_sms_pdu(engine_.get(), "+12345", "abc"), 0);
    run_for(3000);
    // "OK" before the echo settles nothing.
    gsm_awaited_reply(engine_.get(), "OK\r");
    EXPECT_TRUE(engine_->awaited_prefix);
    gsm_awaited_reply(engine_.get(), "at+cmgs=17\r");
    EXPECT_EQ(engine_->awaited_seen, 1);
    gsm_awaited_reply(engine_.get(), "+CMGS: 4\r");
    EXPECT_TRUE(engine_->awaited_prefix);
    gsm_awaited_reply(engine_.get(), "OK\r");
    EXPECT_FALSE(engine_->awaited_prefix);
    EXPECT_FALSE(engine_->awaited_command);
    EXPECT_EQ(engine_->sms_tries, 0);
    EXPECT_FALSE(timer_is_armed(engine_->no_response_timer.get()));
    // The queue goes on at the next tick.
    gsm_push_command(engine_.get(), "AT+TEST", -1);
    run_for(10000);
    EXPECT_EQ(count("AT+TEST"), 1u);
}

// The module echoes "AT+CMGS=%d" (and prompts "> ") before the PDU that awaits the reply goes
// out: that echo counts for the PDU, so the "OK" after the PDU ends the SMS and the queue goes on.
// Lines that are not the echo, or come while nothing that waits is next, count for nothing.
TEST_F(AtEngine, AnEchoOfTheLengthCommandBeforeThePduCountsAsItsEcho) {
    const struct {
        const char* early;
        bool settled_by_ok;
    } cases[] = {{"AT+CMGS=17\r", true},
                 {"at+cmgs=17\r", true},
                 {"OK\r", false},
                 {"> \r", false},
                 {"+CMGS: 3\r", false}};
    for (const auto& c : cases) {
        create();
        power_up();
        ASSERT_EQ(send_sms_pdu(engine_.get(), "+12345", "abc"), 0);
        while (count("AT+CMGS=17") == 0) run_for(10);
        gsm_early_echo(engine_.get(), c.early);
        run_for(600);
        ASSERT_EQ(pdus_written(port_), 1u) << c.early;
        gsm_awaited_reply(engine_.get(), "> 00110005912143F500080006006100620063\x1a\r");
        gsm_awaited_reply(engine_.get(), "+CMGS: 4\r");
        gsm_awaited_reply(engine_.get(), "OK\r");
        EXPECT_EQ(!engine_->awaited_prefix, c.settled_by_ok) << c.early;
        EXPECT_EQ(timer_is_armed(engine_->no_response_timer.get()), !c.settled_by_ok) << c.early;
        engine_.reset();
        port_ = recording_port{};
    }
    // An echo while the next command awaits nothing marks nothing.
    create();
    gsm_early_echo(engine_.get(), "AT+CMGS=17\r");
    EXPECT_EQ(engine_->echo_before_send, 0);
}

TEST_F(AtEngine, AnUnansweredSmsReleasesTheQueueAfter55s) {
    create();
    power_up();
    ASSERT_EQ(send_sms_pdu(engine_.get(), "+12345", "abc"), 0);
    run_for(2000);
    ASSERT_TRUE(engine_->awaited_prefix);
    gsm_push_command(engine_.get(), "AT+AFTER", -1);
    int64_t sent = now_ms();
    run_for(50000);
    EXPECT_EQ(count("AT+AFTER"), 0u);
    run_to(sent + 57000);
    EXPECT_FALSE(engine_->awaited_prefix);
    EXPECT_EQ(engine_->sms_tries, 0);
    EXPECT_EQ(count("AT+AFTER"), 1u);
}

TEST_F(AtEngine, SimcomBandIsRepeatedEvery10sUntilStopped) {
    create();
    power_up();
    post("ATCGMM", "SIMCOM_SIM800");
    EXPECT_EQ(getsyscfg("GSM_MODULE"), "SIMCOM_SIM800");
    run_for(35000);
    size_t n = count("AT+CBAND=\"EGSM_DCS_MODE\"");
    EXPECT_GE(n, 3u);
    stop_timer(engine_->band_timer.get());  // the module's echo does this
    run_for(35000);
    EXPECT_EQ(count("AT+CBAND=\"EGSM_DCS_MODE\""), n);
}

TEST_F(AtEngine, OtherModelsGetNoBandCommand) {
    setsyscfg("GSM_BAND", "PGSM_MODE");
    create();
    power_up();
    post("ATCGMM", "ME200");
    run_for(35000);
    for (const auto& c : commands()) EXPECT_EQ(c.rfind("AT+CBAND", 0), std::string::npos);
    EXPECT_FALSE(timer_is_armed(engine_->band_timer.get()));
}

TEST_F(AtEngine, MtkModelGetsItsVendorSettings) {
    setsyscfg("GSM_IMEI", "356938035643809");
    create();
    run_to(2000);
    post("ATCGMM", "MTK2");
    EXPECT_EQ(engine_->state, gsm_state::idle);
    size_t from = port_.writes.size();
    run_for(15000);
    auto cmds = commands(from);
    std::vector<std::string> vendor;
    for (const auto& c : cmds)
        if (c.rfind("AT+E", 0) == 0) vendor.push_back(c);
    EXPECT_EQ(vendor, (std::vector<std::string>{"AT+ESIMS?", "AT+EGMR=1,7,\"356938035643809\"",
                                                "AT+EGMR=0,7", "AT+ESLT=5,0", "AT+ESLT=4,50"}));
}

TEST_F(AtEngine, AnImeiThatIsNotFifteenDigitsIsNotWritten) {
    for (const char* imei :
         {"35693803564380", "35693803564380\r", "3569380356438\";", "ABCDEFGHIJKLMNO"}) {
        setsyscfg("GSM_IMEI", imei);
        create();
        post("ATCGMM", "MTK");
        for (const auto& c : engine_->queue)
            EXPECT_EQ(c.text.rfind("AT+EGMR=1", 0), std::string::npos) << imei;
        engine_.reset();
    }
}

// GSM_IMEI holds the operator's IMEI for the module and also what the module reported: only an
// IMEI other than the module's own is written into it.
TEST_F(AtEngine, TheImeiTheModuleReportedIsNotWrittenBack) {
    const struct {
        const char* setting;   // null: unset
        const char* reported;  // null: the module has reported none yet
        bool written;
    } cases[] = {
        {"490154203237518", nullptr, true},
        {"490154203237518", "490154203237518", false},
        {"490154203237518", "353456789012345", true},
        {nullptr, "490154203237518", false},
    };
    for (const auto& c : cases) {
        if (c.setting) setsyscfg("GSM_IMEI", c.setting);
        create();
        if (c.reported) gsm_module_imei(engine_.get(), c.reported);
        post("ATCGMM", "MTK");
        size_t written = 0;
        for (const auto& q : engine_->queue)
            if (q.text.rfind("AT+EGMR=1,7,", 0) == 0) ++written;
        EXPECT_EQ(written, c.written ? 1u : 0u)
            << (c.setting ? c.setting : "(unset)") << " / " << (c.reported ? c.reported : "(none)");
        engine_.reset();
        syscfg_reset();
    }
}

TEST_F(AtEngine, TheModelIsAskedEvery30LinesWhileUnknown) {
    create();
    power_up();
    auto asked = [&] {
        size_t n = 0;
        for (const auto& c : engine_->queue)
            if (c.text == "AT+CGMM") ++n;
        return n;
    };
    engine_->queue.clear();
    post("GSMHeartBeat");
    EXPECT_EQ(asked(), 1u);
    for (int i = 0; i < 29; ++i) post("GSMHeartBeat");
    EXPECT_EQ(asked(), 1u);
    post("GSMHeartBeat");
    EXPECT_EQ(asked(), 2u);
    setsyscfg("GSM_MODULE", "SIMCOM");
    for (int i = 0; i < 60; ++i) post("GSMHeartBeat");
    EXPECT_EQ(asked(), 2u);
}

TEST_F(AtEngine, SixtySecondsWithoutALineInIdlePowerCyclesTheModule) {
    create();
    power_up();
    int64_t up = now_ms();
    run_to(up + 59000);
    EXPECT_EQ(engine_->state, gsm_state::idle);
    run_to(up + 60000);
    EXPECT_EQ(engine_->state, gsm_state::init);
    EXPECT_EQ(getsyscfg("GSM_STATUS"), "LOGOUT");
    // Off for 5 s, on for 3 s, then the power key for 2.5 s.
    size_t k = port_.pins.size();
    run_to(up + 60000 + 5000 + 3000 + 2500);
    ASSERT_EQ(port_.pins.size(), k + 3);
    int64_t base = start_ / 1000 + up + 60000;
    EXPECT_EQ(port_.pins[k - 1], (pin_write{base, 15, 0}));
    EXPECT_EQ(port_.pins[k], (pin_write{base + 5000, 15, 1}));
    EXPECT_EQ(port_.pins[k + 1], (pin_write{base + 8000, 5, 1}));
    EXPECT_EQ(port_.pins[k + 2], (pin_write{base + 10500, 5, 0}));
}

TEST_F(AtEngine, OutgoingCallDialsPollsAndHangsUp) {
    create();
    power_up();
    post("GSMDial", "112");
    EXPECT_EQ(engine_->state, gsm_state::dialing);
    EXPECT_TRUE(timer_is_armed(engine_->status_timer.get()));
    run_for(2000);
    EXPECT_EQ(count("ATD112;"), 1u);
    run_for(2000);
    EXPECT_EQ(engine_->state, gsm_state::dialing);
    engine_->call_status = 4;  // the module reported the connection
    run_for(1000);
    EXPECT_EQ(engine_->state, gsm_state::in_call);
    run_for(6000);
    EXPECT_GE(count("AT+CPAS"), 3u);
    post("GSMOutCall");
    EXPECT_EQ(engine_->state, gsm_state::idle);
    EXPECT_EQ(engine_->call_status, -1);
    EXPECT_FALSE(timer_is_armed(engine_->status_timer.get()));
    run_for(3000);
    EXPECT_EQ(count("ATH"), 1u);
}

TEST_F(AtEngine, AnIdleModuleDuringACallHangsUpAndTellsTheChannel) {
    create();
    power_up();
    post("GSMInCall");
    EXPECT_EQ(engine_->state, gsm_state::pre_in_call);
    post("GSMAnswer");
    EXPECT_EQ(engine_->state, gsm_state::in_call);
    engine_->call_status = 3;
    run_for(2000);
    EXPECT_TRUE(port_.events.empty());
    engine_->call_status = 0;  // "+CPAS: 0"
    run_for(2000);
    EXPECT_EQ(port_.events, (std::vector<std::string>{"GSMDropCall"}));
    EXPECT_EQ(engine_->state, gsm_state::idle);
    run_for(3000);
    EXPECT_EQ(count("ATA"), 1u);
    EXPECT_EQ(count("ATH"), 1u);
}

TEST_F(AtEngine, RingingEndsAsTheModuleOrTheChannelSays) {
    struct row {
        const char* event;
        size_t hangups;
    };
    for (row r : {row{"GSMReject", 1}, row{"GSMIdle", 1}, row{"GSMOutCall", 0}}) {
        create();
        power_up();
        post("GSMInCall");
        post(r.event);
        EXPECT_EQ(engine_->state, gsm_state::idle) << r.event;
        run_for(3000);
        EXPECT_EQ(count("ATH"), r.hangups) << r.event;
        engine_.reset();
        port_.writes.clear();
    }
}

TEST_F(AtEngine, EventNamesMatchWithoutCaseAndUnknownOnesAreRefused) {
    create();
    power_up();
    EXPECT_EQ(emit_event_to_gsm(engine_.get(), "gsmincall", nullptr), 0);
    EXPECT_EQ(engine_->state, gsm_state::pre_in_call);
    EXPECT_EQ(emit_event_to_gsm(engine_.get(), "GSMDial", "1"), -1);
    EXPECT_EQ(emit_event_to_gsm(engine_.get(), "", nullptr), -1);
    EXPECT_EQ(emit_event_to_gsm(engine_.get(), nullptr, nullptr), -1);
}

TEST_F(AtEngine, ClirFollowsTheAnonymousSetting) {
    setsyscfg("CALLER_ANONYMOUS", "1");
    create();
    power_up();
    gsm_mark_registered(engine_.get());
    run_for(5000 + 40000 + 20000);
    EXPECT_EQ(count("AT+CLIR=1"), 1u);
    EXPECT_EQ(count("AT+CLIR?"), 1u);
    EXPECT_EQ(timer_interval(engine_->clir_timer.get()), 30000u);
    run_for(30000);
    EXPECT_EQ(count("AT+CLIR=1"), 2u);
}

TEST_F(AtEngine, InfoPollAlternatesRegistrationAndSignal) {
    create();
    power_up();
    size_t from = port_.writes.size();
    run_for(20000);
    std::vector<std::string> polls;
    for (const auto& c : commands(from))
        if (c == "AT+CREG?" || c == "AT+CSQ") polls.push_back(c);
    ASSERT_GE(polls.size(), 3u);
    for (size_t i = 1; i < polls.size(); ++i) EXPECT_NE(polls[i], polls[i - 1]);
}

TEST_F(AtEngine, WritesCarryTheirTerminatorsAndAreCut) {
    create();
    gsm_write(engine_.get(), std::string(2000, 'A'));
    ASSERT_EQ(port_.writes.size(), 1u);
    EXPECT_EQ(port_.writes[0].bytes.size(), 1024u);
    EXPECT_EQ(port_.writes[0].bytes.substr(1022), "\r\n");
    gsm_write2(engine_.get(), std::string(2000, 'B'), kCtrlZ);
    EXPECT_EQ(port_.writes[1].bytes.size(), 1024u);
    EXPECT_EQ(port_.writes[1].bytes.back(), kCtrlZ);
    gsm_write(engine_.get(), "");
    gsm_write2(engine_.get(), "", '\r');
    EXPECT_EQ(port_.writes.size(), 2u);
}

TEST_F(AtEngine, QueueAndTableBasics) {
    create();
    EXPECT_STREQ(getcmd(engine_.get(), 0), "ATA");
    EXPECT_STREQ(getcmd(engine_.get(), 6), "AT+CPAS");
    EXPECT_EQ(getcmd(engine_.get(), 7), nullptr);
    EXPECT_EQ(getcmd(engine_.get(), -1), nullptr);
    engine_->queue.clear();
    gsm_push_command(engine_.get(), nullptr, 10);
    gsm_push_command3(engine_.get(), 99, 10);
    EXPECT_TRUE(engine_->queue.empty());
    gsm_push_command(engine_.get(), "AT", -5);
    EXPECT_EQ(engine_->queue.back().wait, 1000);
    gsm_vts(engine_.get(), '5');
    EXPECT_EQ(engine_->queue.back().text, "AT+VTS=5");
    EXPECT_EQ(engine_->queue.back().wait, 500);
}

}  // namespace

namespace {

TEST_F(AtEngine, SettingsAskForOperatorAndSimUntilBothAreKnown) {
    create();
    power_up();
    gsm_mark_registered(engine_.get());
    run_for(5000 + 50000 + 3000);
    EXPECT_EQ(count("AT+COPS?"), 1u);
    EXPECT_EQ(count("AT+ESIMS?"), 1u);
    EXPECT_TRUE(timer_is_armed(engine_->settings_timer.get()));
    setsyscfg("GSM_SIM", "INSERTED");
    run_for(50000 + 3000);
    EXPECT_EQ(count("AT+COPS?"), 2u);  // the operator is still unknown
    EXPECT_EQ(count("AT+ESIMS?"), 1u);
    setsyscfg("GSM_CUR_OPER", "CHINA MOBILE");
    run_for(50000 + 3000);
    EXPECT_EQ(count("AT+COPS?"), 2u);
    EXPECT_FALSE(timer_is_armed(engine_->settings_timer.get()));
}

TEST_F(AtEngine, TheRateCommandRepeatsEvery10sUntilItsEcho) {
    gsm_set_rate(115200);
    create();
    run_to(1000);
    EXPECT_EQ(commands(), (std::vector<std::string>{"AT+IPR=115200"}));
    run_to(25000);
    size_t n = count("AT+IPR=115200");
    EXPECT_GE(n, 3u);
    stop_timer(engine_->rate_timer.get());  // what the module's echo does
    run_to(60000);
    EXPECT_EQ(count("AT+IPR=115200"), n);
}

TEST_F(AtEngine, TheAlternativeStartWaitsThirtySecondsInInit) {
    create();
    power_up();
    gsm_mark_registered(engine_.get());
    gsm_on_init(engine_.get());
    EXPECT_EQ(engine_->state, gsm_state::init);
    EXPECT_EQ(engine_->registration, -1);
    EXPECT_TRUE(timer_is_armed(engine_->rate_timer.get()));
    run_for(29000);
    EXPECT_EQ(engine_->state, gsm_state::init);
    EXPECT_EQ(emit_event_to_gsm(engine_.get(), "GSMHeartBeat", nullptr), 0);
    EXPECT_EQ(engine_->state, gsm_state::idle);
}

}  // namespace
