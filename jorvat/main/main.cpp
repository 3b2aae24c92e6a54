// The radio and GSM trunk controller.
#include <csignal>

#include "framework/app.h"
#include "framework/log.h"
#include "jorvat/autodial.h"
#include "jorvat/gpio.h"
#include "jorvat/group.h"
#include "jorvat/ipin.h"
#include "jorvat/objs.h"
#include "jorvat/prompts.h"
#include "jorvat/reboot.h"

int main(int argc, char** argv) {
    std::signal(SIGCHLD, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    app_init(argc, argv, nullptr, "jorvat");
    read_work_modes();
    groups_init();
    audio_dev_init();
    jorvat_auto_reboot_init();
    if (gpio_init() < 0) {
        DEBUG_LOG(4, "gpio init failed!");
        return -1;
    }
    if (create_objs() < 0) {
        DEBUG_LOG(4, "create channels failed!");
        return -1;
    }
    auto_dial_register();
    ipin_callback_init();
    DEBUG_LOG(4, "jorvat running");
    return app_run();
}
