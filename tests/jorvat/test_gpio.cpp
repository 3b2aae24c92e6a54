#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "jorvat/gpio.h"
#include "jorvat/led.h"
#include "platform/vpdsp/vpdsp.h"
#include "tests/vpdsp/sim_process.h"

namespace {

// jorvat's GPIO node and the control node of DSP channel 1 are vpsim's.
struct Board : ::testing::Test {
    SimProcess sim;
    int ctl = -1;
    void SetUp() override {
        ASSERT_TRUE(sim.ok());
        setenv("GPIO_DEV", sim.node("gpio").c_str(), 1);
        setenv("VPDSP_DEV", sim.node("vpdsp").c_str(), 1);
        ASSERT_GE(gpio_init(), 0);
        ctl = vpdsp_open(vpdsp_ctl_path(1).c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(ctl, 0);
        log();
    }
    void TearDown() override {
        gpio_close();
        if (ctl >= 0) vpdsp_close(ctl);
        unsetenv("GPIO_DEV");
        unsetenv("VPDSP_DEV");
    }
    // The requests vpsim took since the last call.
    std::vector<std::string> log() {
        std::vector<std::string> lines;
        sim.ctl("log", &lines);
        return lines;
    }
    int dsp_pin(int pin) { return vpdsp_gpio_get_state(ctl, pin); }
};

TEST_F(Board, LightWritesBoardPinsAsGivenAndDspPinsInverted) {
    EXPECT_EQ(LIGHT(ctl, 5, 0), 0);
    EXPECT_EQ(LIGHT(ctl, 0x8013, 0), 0);  // port 1, bit 3
    EXPECT_EQ(log(), (std::vector<std::string>{"gpio 0x00000001 0500000000000000",
                                               "vpdspctl1 0x40045647 0100080008000000"}));
    EXPECT_EQ(read_gpio(5), 0);
    EXPECT_EQ(dsp_pin(0x13), 1);
    EXPECT_EQ(LIGHT(ctl, 5, 7), 0);  // board pins take the level as given
    EXPECT_EQ(LIGHT(ctl, 0x8013, 7), 0);
    EXPECT_EQ(read_gpio(5), 7);
    EXPECT_EQ(dsp_pin(0x13), 0);
}

TEST_F(Board, ReadsSeeTheLevelsVpsimIsDriven) {
    for (int level : {1, 0, 200}) {
        ASSERT_EQ(sim.ctl("gpio 9 " + std::to_string(level)).rfind("ok", 0), 0u);
        EXPECT_EQ(read_gpio(9), level);
    }
    ASSERT_EQ(sim.ctl("pin 1 33 1").rfind("ok", 0), 0u);
    EXPECT_EQ(dsp_pin(33), 1);
    // A read presets the value's low byte to 0xFF.
    auto lines = log();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "gpio 0x00000000 09000000ff000000");
}

TEST_F(Board, DspPinRecordsCarryPortMaskAndValue) {
    struct row {
        int pin, level;
        uint8_t port;
        uint16_t mask, value;
    };
    for (const row& r : {row{0x8013, 1, 1, 0x0008, 0x0008}, row{0x8013, 0, 1, 0x0008, 0},
                         row{0x80FF, 1, 15, 0x8000, 0x8000}, row{0x8000, 1, 0, 0x0001, 0x0001}}) {
        vpdsp_pin_write w = vpdsp_pin_write_record(r.pin, r.level);
        EXPECT_EQ(w.port, r.port) << r.pin;
        EXPECT_EQ(w.mask, r.mask) << r.pin;
        EXPECT_EQ(w.value, r.value) << r.pin;
        EXPECT_EQ(w.zero, 0);
        EXPECT_EQ(w.pad, 0);
    }
    EXPECT_EQ(vpdsp_pin_config_value(0x8013), 0x131u);
    EXPECT_EQ(vpdsp_gpio_config(ctl, 0x8013 & 0xFF), 0);
    EXPECT_EQ(log(), std::vector<std::string>{"vpdspctl1 0x40045653 31010000"});
}

TEST_F(Board, AnLedIsCreatedDarkAndFollowsHookUpAndHookDown) {
    led* board = create_led(5, ctl);
    led* dsp = create_led(0x8013, ctl);
    ASSERT_NE(board, nullptr);
    ASSERT_NE(dsp, nullptr);
    EXPECT_STREQ(board->state_name, "LED OFF STATE");
    EXPECT_EQ(read_gpio(5), 1);
    EXPECT_EQ(dsp_pin(0x13), 0);
    log();
    EXPECT_EQ(ata_emit_event(board, "HookDown", nullptr), -1);  // already dark: nothing written
    EXPECT_TRUE(log().empty());
    for (led* l : {board, dsp}) ata_emit_event(l, "HookUp", nullptr);
    EXPECT_STREQ(board->state_name, "LED ON STATE");
    EXPECT_EQ(read_gpio(5), 0);
    EXPECT_EQ(dsp_pin(0x13), 1);
    for (led* l : {board, dsp}) ata_emit_event(l, "HookDown", nullptr);
    EXPECT_STREQ(dsp->state_name, "LED OFF STATE");
    EXPECT_EQ(read_gpio(5), 1);
    EXPECT_EQ(dsp_pin(0x13), 0);
    delete board;
    delete dsp;
}

TEST_F(Board, InterruptSetUpSendsItsSecondRequestsOnlyWhenEnabled) {
    int fd = gpio_irq(4, 0, 10, 20);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(log(), std::vector<std::string>{"gpio 0x00000080 0400000000000000"});
    EXPECT_EQ(gpio_irq(4, 1, 10, 20), fd);
    EXPECT_EQ(log(), (std::vector<std::string>{"gpio 0x00000080 0400000000000000",
                                               "gpio 0x00000081 040000000a000000",
                                               "gpio 0x00000083 0400000014000000"}));
}

TEST_F(Board, FailedRequestsAreReportedAndAnLedStillChangesState) {
    gpio_close();
    EXPECT_EQ(read_gpio(5), -1);
    EXPECT_EQ(write_gpio(ctl, 5, 1), -1);
    EXPECT_EQ(gpio_irq(5, 1, 0, 0), -1);
    EXPECT_EQ(vpdsp_gpio_ctl(-1, 0x13, 1), -1);
    EXPECT_EQ(vpdsp_gpio_get_state(-1, 0x13), -1);
    EXPECT_EQ(vpdsp_gpio_config(-1, 0x13), -1);
    led* l = create_led(5, ctl);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(ata_emit_event(l, "HookUp", nullptr), 0);
    EXPECT_STREQ(l->state_name, "LED ON STATE");
    delete l;
    // A port beyond the DSP's 16 is refused by the driver, and reported.
    vpdsp_pin_write w{16, 0, 1, 1, 0};
    EXPECT_LT(vpdsp_ioctl(ctl, VPDSP_REQ_PIN_WRITE, &w), 0);
}

TEST(GpioNode, WithoutItsNodeInitFailsAndGpioDevNamesTheNode) {
    setenv("GPIO_DEV", "/nonexistent/gpio", 1);
    EXPECT_STREQ(gpio_path(), "/nonexistent/gpio");
    EXPECT_EQ(gpio_init(), -1);
    setenv("GPIO_DEV", "", 1);
    EXPECT_STREQ(gpio_path(), "/dev/gpio");
    unsetenv("GPIO_DEV");
    EXPECT_STREQ(gpio_path(), "/dev/gpio");
}

}  // namespace
