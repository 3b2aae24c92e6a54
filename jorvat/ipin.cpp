#include "jorvat/ipin.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "framework/log.h"
#include "framework/sockreg.h"
#include "jorvat/group.h"
#include "jorvat/sfcli.h"
#include "jorvat/socklink.h"
#include "platform/syscfg/syscfg.h"

int gsm_debug = 0;

const char* ipin_path() {
    const char* p = std::getenv("IPIN_FIFO");
    return p != nullptr && *p != 0 ? p : "/etc/ipin";
}

int ipin_callback_init() {
    const char* path = ipin_path();
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        DEBUG_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    // Kept open for the life of the process: the FIFO never sees its last writer go.
    int keep = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (keep < 0) DEBUG_LOG(1, "SYS ERROR: %m");
    if (register_sock(fd, SOCK_EV_READ, nullptr, ipin_info_callback) < 0) {
        DEBUG_LOG(1, "SYS ERROR: %m");
        close(fd);
        if (keep >= 0) close(keep);
        return -1;
    }
    return 0;
}

void ipin_info_callback(void*, int events, int fd) {
    if ((events & (SOCK_EV_READ | SOCK_EV_ERROR)) == 0) return;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) {
        DEBUG_LOG(1, "SYS ERROR: %m");
        if (n == 0) {
            // Without a writer kept open the FIFO would report end of file for ever.
            unregister_sock(fd, nullptr, ipin_info_callback);
            close(fd);
        }
        return;
    }
    split_lines(std::string_view(buf, static_cast<size_t>(n)), process_ipin_info);
}

void process_ipin_info(std::string_view line) {
    log_peer_text(__func__, "", line);
    if (line == "GSM_DEBUG") {
        gsm_debug = 1;
    } else if (line.starts_with("SIP_DEBUG")) {
        auto* first = static_cast<sfcli*>(find_sfcli());
        if (first != nullptr && first->ui_link != nullptr) unix_write(first->ui_link, line);
    } else if (line.starts_with("NETDOWN") || line.starts_with("UNPLUG")) {
        setsyscfg("WD_TIMER", "100");
        long ports = store_number(getsyscfg("TELPORT"), 4);
        if (ports > TELPORT_MAX) {
            DEBUG_LOG(2, "TELPORT %ld: only %ld lines are marked", ports, TELPORT_MAX);
            ports = TELPORT_MAX;
        }
        for (long k = 0; k < ports; ++k) set_syscfg("DOWN", "STATUS_LINE%ld", k);
    }
}
